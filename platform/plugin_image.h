// The part of plugin::CheckImage that depends on the system's library
// format: one file per system (plugin_image_linux.cpp for ELF,
// plugin_image_macos.cpp for Mach-O), chosen in CMake. Internal to
// platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace plugin {

// Reads exactly `length` bytes at `offset` of the open file; false when the
// file ends first or a read fails.
[[nodiscard]] bool ReadAt(int descriptor, uint64_t offset, unsigned char* bytes, size_t length);

// A field of a header read in the machine's byte order (both formats are
// little-endian on the machines the launcher runs on).
template <typename T>
T ReadField(const unsigned char* bytes) {
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Whether the regular file open as `descriptor`, `size` bytes long, holds a
// library of this system and machine whose mapped parts all lie within
// `size`. On failure `*reason` holds a few words ("cut short (...)").
[[nodiscard]] bool CheckImageFormat(int descriptor, uint64_t size, std::string* reason);

}  // namespace plugin
