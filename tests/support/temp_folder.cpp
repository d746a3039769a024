/*
 * Makes uniquely named folders with mkdtemp and ties their removal to an object's lifetime; an
 * empty path carries failure from the function to the constructor.
 */
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/disk.h"

namespace support {

std::string MakeTempFolder(TTempFolder::TPlace place) {
    const char* base = std::getenv("TMPDIR");
    std::string folder = base != nullptr && *base != '\0' ? base : "/tmp";
    if (place == TTempFolder::IN_MEMORY && std::filesystem::is_directory("/dev/shm")) {
        folder = "/dev/shm";
    }
    std::string pattern = folder + "/brevarn-test-XXXXXX";
    // mkdtemp overwrites the six X's in place, so `pattern` then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
        return std::string();
    }
    return pattern;
}

TTempFolder::TTempFolder(TPlace place) : path_(MakeTempFolder(place)) {
    if (path_.empty()) {
        throw std::runtime_error("no temporary folder can be made");
    }
}

TTempFolder::~TTempFolder() {
    std::error_code ignored;
    // With an error_code a failed removal is not thrown, which in a destructor would terminate the
    // program.
    std::filesystem::remove_all(path_, ignored);
}

std::wstring TTempFolder::wide() const { return disk::Wide(path_); }

}  // namespace support
