#include "platform/install.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/disk.h"
#include "platform/install_layout.h"

namespace install {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::wstring HomeFolder() {
    const char* home = std::getenv("HOME");
    return disk::Wide(home != nullptr ? home : "/tmp");
}

std::wstring DefaultInstallDir() {
    return HomeFolder() + L"/Library/Application Support/Brevarn";
}

std::wstring LauncherPath(const std::wstring& dir) {
    return LauncherBundle(dir) + L"\\Contents\\MacOS\\" + disk::Wide(LAUNCHER_EXECUTABLE_NAME);
}

std::wstring FolderOf(const std::wstring& path) {
    size_t last = std::wstring::npos;
    for (size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(path[i])) {
            last = i;
        }
    }
    if (last == std::wstring::npos) {
        return L".";
    }
    if (last == 0) {
        return L"/";
    }
    return path.substr(0, last);
}

std::wstring BundleOf(const std::wstring& path) {
    const std::wstring bundle = FolderOf(FolderOf(FolderOf(path)));
    if (bundle.size() >= 5 && bundle.ends_with(L".app")) {
        return bundle;
    }
    return std::wstring();
}

void MakeShortcuts(const std::wstring& /*launcher*/) {}

std::vector<std::string> SplitWords(const std::wstring& arguments) {
    const std::string bytes = disk::Utf8(arguments);
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (const char byte : bytes) {
        if (byte == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (byte == ' ' && !quoted) {
            if (inWord) {
                words.push_back(word);
            }
            word.clear();
            inWord = false;
        } else {
            word.push_back(byte);
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

bool Start(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder,
           std::string* error) {
    // The child changes its working folder before execv, so a relative path
    // would name another file, or none.
    std::string nativeProgram = disk::Native(disk::Absolute(program));
    const std::string nativeFolder = disk::Native(folder);
    const auto fail = [&](const std::string& reason) {
        if (error != nullptr) {
            *error = nativeProgram + ": " + reason;
        }
        return false;
    };
    if (::access(nativeProgram.c_str(), X_OK) != 0) {
        return fail(std::strerror(errno));
    }
    // Everything the child uses is built before fork: a worker thread may
    // hold the allocator's lock at that moment, so the child may only make
    // async-signal-safe calls until execv replaces it.
    std::vector<std::string> words = SplitWords(arguments);
    std::vector<char*> argv;
    argv.reserve(words.size() + 2);
    argv.push_back(nativeProgram.data());
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // The child writes the errno of a failed chdir or execv here; a
    // successful execv closes the pipe, which the parent reads as end of file.
    // pipe2 is Linux's alone; macOS has only pipe and fcntl. Programs are
    // started from one thread, so no other start can inherit the pipe
    // between the two calls.
    int report[2];
    if (::pipe(report) != 0) {
        return fail(std::strerror(errno));
    }
    if (::fcntl(report[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(report[1], F_SETFD, FD_CLOEXEC) != 0) {
        const int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(std::strerror(code));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        struct TChildFailure {
            int step;  // 0 chdir, 1 execv
            int code;
        } failure = {0, 0};
        if (::chdir(nativeFolder.c_str()) == 0) {
            failure.step = 1;
            ::execv(nativeProgram.c_str(), argv.data());
        }
        failure.code = errno;
        (void)!::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return fail(std::strerror(forkError));
    }
    struct {
        int step;
        int code;
    } failure = {0, 0};
    ssize_t got = 0;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == 0) {
        return true;
    }
    // The child ends at once after its report; it is reaped here so that no
    // zombie stays behind.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof failure)) {
        return fail("the program could not be started");
    }
    if (failure.step == 0) {
        return fail("cannot enter " + nativeFolder + ": " + std::strerror(failure.code));
    }
    return fail(std::strerror(failure.code));
}

void StartAgainInPlace(const std::wstring& program, char** argv, const char* mark, std::string* error) {
    const std::string native = disk::Native(program);
    setenv(mark, "1", 1);
    execv(native.c_str(), argv);
    const int cause = errno;
    unsetenv(mark);
    *error = native + ": " + std::strerror(cause);
}

bool TakeMark(const char* mark) {
    const bool marked = std::getenv(mark) != nullptr;
    unsetenv(mark);
    return marked;
}

}  // namespace install
