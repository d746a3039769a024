#include "lzma/unpack.h"

#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace {

constexpr unsigned long HEADER_SIZE = 13;
constexpr size_t PROPERTIES_SIZE = 5;

// liblzma keeps its own dictionary next to the output. Matches can reach back
// no further than the bytes already produced, so a dictionary larger than the
// expected output is never used; capping it keeps a header that claims a huge
// dictionary from costing memory.
constexpr uint32_t MIN_DICTIONARY = 4096;

bool Decode(const uint8_t* data, unsigned long length, unsigned long unpackedSize, std::string* out) {
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, data, PROPERTIES_SIZE) != LZMA_OK) {
        return false;
    }
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // The extended filter decodes up to a known size and accepts the stream
    // whether or not an end marker follows at exactly that size; a marker
    // anywhere earlier is refused.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(*options, static_cast<uint64_t>(unpackedSize));
    if (options->dict_size > unpackedSize) {
        options->dict_size = unpackedSize < MIN_DICTIONARY ? MIN_DICTIONARY : static_cast<uint32_t>(unpackedSize);
    }

    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_decoder(&stream, filters);
    // The decoder copied the options; the block came from malloc through the
    // null allocator.
    free(options);
    if (ret != LZMA_OK) {
        lzma_end(&stream);
        return false;
    }
    stream.next_in = data + HEADER_SIZE;
    stream.avail_in = length - HEADER_SIZE;
    stream.next_out = reinterpret_cast<uint8_t*>(out->data());
    stream.avail_out = unpackedSize;
    // With all input present, LZMA_FINISH ends in LZMA_STREAM_END or, for a
    // truncated stream, in LZMA_BUF_ERROR once no further progress is possible.
    do {
        ret = lzma_code(&stream, LZMA_FINISH);
    } while (ret == LZMA_OK);
    const bool complete = ret == LZMA_STREAM_END && stream.total_out == unpackedSize;
    lzma_end(&stream);
    return complete;
}

}  // namespace

bool UnpackLzmaAlone(const char* data, unsigned long length, unsigned long unpackedSize, std::string* out) {
    out->clear();
    if (length < HEADER_SIZE) {
        return false;
    }
    try {
        out->resize(unpackedSize);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    if (!Decode(reinterpret_cast<const uint8_t*>(data), length, unpackedSize, out)) {
        // Release the buffer too: a failed file may have been large.
        std::string().swap(*out);
        return false;
    }
    return true;
}
