// Packed files from anywhere: random streams and property bytes against an
// exact size. The first four input bytes are the size the list would state
// (below 1 MiB, so that the output buffer stays small), the rest is the
// downloaded file. A success gives exactly that many bytes; a failure leaves
// nothing behind, whatever the output held before.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lzma/unpack.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    uint32_t stated = 0;
    std::memcpy(&stated, data, 4);
    const unsigned long unpackedSize = stated % (1u << 20);
    const char* packed = reinterpret_cast<const char*>(data + 4);
    const unsigned long length = static_cast<unsigned long>(size - 4);

    std::string out = "left over from before";
    if (UnpackLzmaAlone(packed, length, unpackedSize, &out)) {
        FUZZ_CHECK(out.size() == unpackedSize);
        std::string again;
        FUZZ_CHECK(UnpackLzmaAlone(packed, length, unpackedSize, &again));
        FUZZ_CHECK(again == out);
    } else {
        FUZZ_CHECK(out.empty());
    }
    return 0;
}
