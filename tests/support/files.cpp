/*
 * Reads and writes whole files, makes socket files and lowers the process's file size limit.
 * WriteFile reports failure by an exception, ReadFile by an empty text. MakeSocketFile and
 * TFileSizeLimit change state that the whole process shares (the working folder, the limit, the
 * SIGXFSZ handler) and put it back when they are done.
 */
#include "tests/support/files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write that fails late still shows in the check below.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    // The umask trims the mode of a new file and an existing file keeps its own, so the mode is
    // set afterwards.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        throw std::runtime_error("cannot set the mode of " + path);
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool MakeSocketFile(const std::string& path) {
    const std::filesystem::path native(path);
    const std::string name = native.filename().string();
    sockaddr_un address{};
    if (name.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    char previous[PATH_MAX];
    if (getcwd(previous, sizeof previous) == nullptr || chdir(native.parent_path().c_str()) != 0) {
        return false;
    }
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = socket >= 0 && bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (socket >= 0) {
        close(socket);
    }
    // The working folder is restored whether or not the bind worked.
    return chdir(previous) == 0 && bound;
}

TFileSizeLimit::TFileSizeLimit(rlim_t limit) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    // Only the soft limit changes; the hard one stays, so the destructor can raise the soft one
    // again without privileges.
    lowered.rlim_cur = limit;
    set_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
}

TFileSizeLimit::~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
}

}  // namespace support
