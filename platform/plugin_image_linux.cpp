// The image check's format part for ELF shared objects. The few header
// fields it reads are named here by their offsets in the format's 64-bit
// layout, so the check depends on nothing but the file.
#include <cstring>
#include <vector>

#include "platform/plugin_image.h"

namespace plugin {

namespace {

constexpr size_t HEADER_SIZE = 64;
constexpr unsigned char CLASS_64 = 2;
constexpr unsigned char LITTLE_ENDIAN_DATA = 1;
constexpr uint16_t TYPE_SHARED = 3;
constexpr uint32_t SEGMENT_LOAD = 1;
constexpr size_t SEGMENT_ENTRY_SIZE = 56;
// A header naming more segments than this is damage, not a library.
constexpr uint16_t MAX_SEGMENTS = 512;

#if defined(__x86_64__)
constexpr uint16_t THIS_MACHINE = 62;
#elif defined(__aarch64__)
constexpr uint16_t THIS_MACHINE = 183;
#else
#error "the image check knows no ELF machine number for this processor"
#endif

}  // namespace

bool CheckImageFormat(int descriptor, uint64_t size, std::string* reason) {
    unsigned char header[HEADER_SIZE] = {};
    if (size < HEADER_SIZE || !ReadAt(descriptor, 0, header, HEADER_SIZE)) {
        *reason = "too short to be a library";
        return false;
    }
    if (std::memcmp(header,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        header[4] != CLASS_64 || header[5] != LITTLE_ENDIAN_DATA || ReadField<uint16_t>(header + 16) != TYPE_SHARED ||
        ReadField<uint16_t>(header + 18) != THIS_MACHINE) {
        *reason = "not a library of this system";
        return false;
    }
    const uint64_t tableAt = ReadField<uint64_t>(header + 32);
    const uint16_t entrySize = ReadField<uint16_t>(header + 54);
    const uint16_t count = ReadField<uint16_t>(header + 56);
    if (entrySize != SEGMENT_ENTRY_SIZE || count == 0 || count > MAX_SEGMENTS || tableAt > size ||
        size - tableAt < uint64_t{count} * SEGMENT_ENTRY_SIZE) {
        *reason = "its table of segments is damaged or cut short";
        return false;
    }
    std::vector<unsigned char> table(size_t{count} * SEGMENT_ENTRY_SIZE);
    if (!ReadAt(descriptor, tableAt, table.data(), table.size())) {
        *reason = "cannot be read";
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        const unsigned char* entry = table.data() + size_t{i} * SEGMENT_ENTRY_SIZE;
        if (ReadField<uint32_t>(entry) != SEGMENT_LOAD) {
            continue;
        }
        const uint64_t offset = ReadField<uint64_t>(entry + 8);
        const uint64_t length = ReadField<uint64_t>(entry + 32);
        if (offset > size || size - offset < length) {
            *reason = "cut short (" + std::to_string(size) + " bytes where its parts need " +
                      std::to_string(offset + length) + ")";
            return false;
        }
    }
    return true;
}

}  // namespace plugin
