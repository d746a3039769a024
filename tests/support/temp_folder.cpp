/*
 * Creates a uniquely named directory on construction and deletes its whole tree on destruction.
 */
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/disk.h"

namespace support {

TTempFolder::TTempFolder(TPlace place) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would land directly under "/".
    std::string folder = base != nullptr && *base != '\0' ? base : "/tmp";
    if (place == IN_MEMORY && std::filesystem::is_directory("/dev/shm")) {
        folder = "/dev/shm";
    }
    std::string pattern = folder + "/brevarn-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so afterwards `pattern` is the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = pattern;
}

TTempFolder::~TTempFolder() {
    // With an error_code, a failed removal doesn't throw, which would terminate the process here.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::wstring TTempFolder::wide() const { return disk::Wide(path_); }

}  // namespace support
