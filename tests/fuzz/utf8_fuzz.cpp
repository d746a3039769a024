// The two text conversions under every path: any bytes decode, and whatever
// is decoded encodes to text that decodes back to the same characters. Valid
// UTF-8 survives the round trip byte for byte; code points taken from the
// input as 32-bit values survive it where they are valid.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/disk.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool ValidCodePoint(uint32_t value) {
    return value < 0x110000 && !(value >= 0xD800 && value <= 0xDFFF);
}

// What Utf8 promises to keep: valid code points as they are, others as U+FFFD.
std::wstring Valid(const std::wstring& text) {
    std::wstring result = text;
    for (wchar_t& c : result) {
        if (!ValidCodePoint(static_cast<uint32_t>(c))) {
            c = 0xFFFD;
        }
    }
    return result;
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool StrictUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        const uint32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (value < shortest || !ValidCodePoint(value)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::wstring decoded = disk::Wide(bytes);
    FUZZ_CHECK(decoded.size() <= bytes.size());
    const std::string encoded = disk::Utf8(decoded);
    FUZZ_CHECK(StrictUtf8(encoded));
    FUZZ_CHECK(disk::Wide(encoded) == Valid(decoded));
    if (StrictUtf8(bytes)) {
        FUZZ_CHECK(encoded == bytes);
    }

    std::wstring points(size / 4, L'\0');
    for (size_t i = 0; i < points.size(); ++i) {
        uint32_t value = 0;
        std::memcpy(&value, data + 4 * i, 4);
        points[i] = static_cast<wchar_t>(value);
    }
    const std::string pointsText = disk::Utf8(points);
    FUZZ_CHECK(StrictUtf8(pointsText));
    FUZZ_CHECK(disk::Wide(pointsText) == Valid(points));
    return 0;
}
