// The image check's format part for Mach-O libraries and bundles. The few
// header fields it reads are named here by their offsets in the format's
// 64-bit layout, so the check depends on nothing but the file.
#include <vector>

#include "platform/plugin_image.h"

namespace plugin {

namespace {

constexpr size_t HEADER_SIZE = 32;
constexpr uint32_t MAGIC_64 = 0xfeedfacf;
constexpr uint32_t TYPE_DYLIB = 6;
constexpr uint32_t TYPE_BUNDLE = 8;
constexpr uint32_t COMMAND_SEGMENT_64 = 0x19;
constexpr size_t SEGMENT_COMMAND_SIZE = 72;
// Load commands larger than this are damage, not a library.
constexpr uint32_t MAX_COMMANDS_SIZE = 1u << 24;

#if defined(__x86_64__)
constexpr uint32_t THIS_MACHINE = 0x01000007;
#elif defined(__aarch64__)
constexpr uint32_t THIS_MACHINE = 0x0100000c;
#else
#error "the image check knows no Mach-O processor type for this processor"
#endif

}  // namespace

bool CheckImageFormat(int descriptor, uint64_t size, std::string* reason) {
    unsigned char header[HEADER_SIZE] = {};
    // Testing size first also keeps size - HEADER_SIZE below from wrapping.
    if (size < HEADER_SIZE || !ReadAt(descriptor, 0, header, HEADER_SIZE)) {
        *reason = "too short to be a library";
        return false;
    }
    // The magic is compared in the machine's byte order, so 32-bit, byte-swapped and universal
    // files, whose magics differ, are all refused.
    const uint32_t type = ReadField<uint32_t>(header + 12);
    if (ReadField<uint32_t>(header) != MAGIC_64 || ReadField<uint32_t>(header + 4) != THIS_MACHINE ||
        (type != TYPE_DYLIB && type != TYPE_BUNDLE)) {
        *reason = "not a library of this system";
        return false;
    }
    const uint32_t count = ReadField<uint32_t>(header + 16);
    const uint32_t commandsSize = ReadField<uint32_t>(header + 20);
    // The cap comes before the allocation, so a damaged header cannot ask for more than 16 MiB.
    if (commandsSize > MAX_COMMANDS_SIZE || size - HEADER_SIZE < commandsSize) {
        *reason = "its load commands are damaged or cut short";
        return false;
    }
    std::vector<unsigned char> commands(commandsSize);
    if (!ReadAt(descriptor, HEADER_SIZE, commands.data(), commands.size())) {
        *reason = "cannot be read";
        return false;
    }
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // at never passes commands.size(), because each step is checked against what remains, so
        // this subtraction cannot wrap. Eight bytes hold the command's type and size.
        if (commands.size() - at < 8) {
            *reason = "its load commands are damaged or cut short";
            return false;
        }
        const uint32_t command = ReadField<uint32_t>(commands.data() + at);
        const uint32_t commandSize = ReadField<uint32_t>(commands.data() + at + 4);
        // A size of 0 would leave at on the same command for every remaining round, and one past
        // the end would break the subtraction above.
        if (commandSize < 8 || commandSize > commands.size() - at) {
            *reason = "its load commands are damaged or cut short";
            return false;
        }
        // The minimum of 72 bytes keeps the reads at 40 and 48, the segment's file offset and file
        // length, inside this command.
        if (command == COMMAND_SEGMENT_64 && commandSize >= SEGMENT_COMMAND_SIZE) {
            const uint64_t offset = ReadField<uint64_t>(commands.data() + at + 40);
            const uint64_t length = ReadField<uint64_t>(commands.data() + at + 48);
            // Subtracting avoids the overflow that offset + length could have. With size 1000,
            // offset 900 and length 200, only 100 bytes remain, so the segment is refused as
            // needing 1100. An offset equal to size passes with length 0.
            if (offset > size || size - offset < length) {
                *reason = "cut short (" + std::to_string(size) + " bytes where its parts need " +
                          std::to_string(offset + length) + ")";
                return false;
            }
        }
        at += commandSize;
    }
    return true;
}

}  // namespace plugin
