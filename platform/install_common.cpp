#include "platform/install.h"

#include <cstdlib>

#include "platform/disk.h"

namespace install {

std::wstring DefaultInstallDir() {
    const char* home = std::getenv("HOME");
    return disk::Wide(home != nullptr ? home : "/tmp") + L"/Library/Application Support/Brevarn";
}

}  // namespace install
