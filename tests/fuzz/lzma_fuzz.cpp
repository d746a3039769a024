// Packed files from anywhere: random streams and property bytes against an
// exact size. The low 20 bits of the first four input bytes are the size the
// list would state (below 1 MiB, so that the output buffer stays small), the
// next 12 bits the size of the pieces the streaming form reads in; the rest is
// the downloaded file. A success gives exactly that many bytes; a failure
// leaves nothing behind, whatever the output held before. The streaming form
// accepts exactly the same files, with the same bytes, in bounded pieces.
#include <cstddef>
#include <cstdint>
#include <algorithm>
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
    const bool accepted = UnpackLzmaAlone(packed, length, unpackedSize, &out);
    if (accepted) {
        FUZZ_CHECK(out.size() == unpackedSize);
        std::string again;
        FUZZ_CHECK(UnpackLzmaAlone(packed, length, unpackedSize, &again));
        FUZZ_CHECK(again == out);
    } else {
        FUZZ_CHECK(out.empty());
    }

    const unsigned long piece = 1 + (stated >> 20);
    unsigned long position = 0;
    bool inputOver = false;
    const TLzmaRead read = [&](char* buffer, unsigned long capacity) -> long long {
        FUZZ_CHECK(!inputOver);
        const unsigned long count = std::min({piece, capacity, length - position});
        std::memcpy(buffer, packed + position, count);
        position += count;
        inputOver = count == 0;
        return static_cast<long long>(count);
    };
    std::string streamed;
    const TLzmaWrite write = [&](const char* bytes, unsigned long count) {
        FUZZ_CHECK(count > 0 && count <= LZMA_STREAM_BUFFER_SIZE);
        streamed.append(bytes, count);
        return true;
    };
    const TUnpackResult result = UnpackLzmaAloneStream(read, unpackedSize, write);
    FUZZ_CHECK(result == (accepted ? TUnpackResult::UNPACKED : TUnpackResult::DAMAGED));
    if (accepted) {
        FUZZ_CHECK(streamed == out);
    }
    return 0;
}
