#include "lzma/unpack.h"

#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// More than an end marker (16 probability-coded bits of at most 11 bits each
// plus 26 direct bits, 27 bytes) and the range coder's 5 closing bytes.
constexpr unsigned long END_LOOKAHEAD = 64;

// The one place that turns the five property bytes into a decoder, for both
// forms of unpacking, so that they accept exactly the same files. False (and
// `*stream` ended) when the properties or the size are refused or the decoder
// cannot be allocated.
bool StartDecoder(const uint8_t* properties, uint64_t unpackedSize, lzma_stream* stream) {
    // Beyond LZMA_VLI_MAX liblzma has no exact size (UINT64_MAX even means
    // "unknown"); no buffer of the in-memory form can hold that much either.
    if (unpackedSize > LZMA_VLI_MAX) {
        return false;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, properties, PROPERTIES_SIZE) != LZMA_OK) {
        return false;
    }
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // The extended filter decodes up to a known size and accepts the stream
    // whether or not an end marker follows at exactly that size; a marker
    // anywhere earlier is refused.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(*options, unpackedSize);
    if (options->dict_size > unpackedSize) {
        options->dict_size = unpackedSize < MIN_DICTIONARY ? MIN_DICTIONARY : static_cast<uint32_t>(unpackedSize);
    }

    *stream = LZMA_STREAM_INIT;
    const lzma_ret ret = lzma_raw_decoder(stream, filters);
    // The decoder copied the options; the block came from malloc through the
    // null allocator.
    free(options);
    if (ret != LZMA_OK) {
        lzma_end(stream);
        return false;
    }
    return true;
}

bool Decode(const uint8_t* data, unsigned long length, unsigned long unpackedSize, std::string* out) {
    lzma_stream stream;
    if (!StartDecoder(data, unpackedSize, &stream)) {
        return false;
    }
    stream.next_in = data + HEADER_SIZE;
    stream.avail_in = length - HEADER_SIZE;
    stream.next_out = reinterpret_cast<uint8_t*>(out->data());
    stream.avail_out = unpackedSize;
    // With all input present, LZMA_FINISH ends in LZMA_STREAM_END or, for a
    // truncated stream, in LZMA_BUF_ERROR once no further progress is possible.
    lzma_ret ret;
    do {
        ret = lzma_code(&stream, LZMA_FINISH);
    } while (ret == LZMA_OK);
    const bool complete = ret == LZMA_STREAM_END && stream.total_out == unpackedSize;
    lzma_end(&stream);
    return complete;
}

// Ends the decoder on every way out of UnpackLzmaAloneStream.
struct TDecoderEnd {
    lzma_stream* stream;
    ~TDecoderEnd() { lzma_end(stream); }
};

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

TUnpackResult UnpackLzmaAloneStream(const TLzmaRead& read, unsigned long long unpackedSize, const TLzmaWrite& write) {
    // Like the in-memory form, a buffer that cannot be had refuses the file.
    const std::unique_ptr<uint8_t[]> buffers(new (std::nothrow) uint8_t[2 * LZMA_STREAM_BUFFER_SIZE]);
    if (!buffers) {
        return TUnpackResult::DAMAGED;
    }
    uint8_t* const in = buffers.get();
    uint8_t* const out = in + LZMA_STREAM_BUFFER_SIZE;

    // Appends one read's bytes to the unused input, moved to the front of the
    // buffer first; false once the input has ended or failed (`failed` tells
    // which), after which `read` is not asked again.
    const uint8_t* next = in;
    unsigned long available = 0;
    bool ended = false;
    bool failed = false;
    auto fill = [&] {
        if (next != in) {
            std::memmove(in, next, available);
            next = in;
        }
        const unsigned long room = LZMA_STREAM_BUFFER_SIZE - available;
        const long long got = read(reinterpret_cast<char*>(in) + available, room);
        if (got < 0 || static_cast<unsigned long long>(got) > room) {
            failed = true;
            return false;
        }
        if (got == 0) {
            ended = true;
            return false;
        }
        available += static_cast<unsigned long>(got);
        return true;
    };

    while (available < HEADER_SIZE) {
        if (!fill()) {
            return failed ? TUnpackResult::READ_FAILED : TUnpackResult::DAMAGED;
        }
    }
    lzma_stream stream;
    if (!StartDecoder(in, unpackedSize, &stream)) {
        return TUnpackResult::DAMAGED;
    }
    const TDecoderEnd end{&stream};
    next = in + HEADER_SIZE;
    available -= HEADER_SIZE;
    stream.next_out = out;
    stream.avail_out = LZMA_STREAM_BUFFER_SIZE;
    // LZMA_RUN while more input may come; once it has ended, LZMA_FINISH ends
    // as in the in-memory form: LZMA_STREAM_END, or LZMA_BUF_ERROR for a
    // truncated stream once no further progress is possible.
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) {
        if (stream.avail_out == 0) {
            if (!write(reinterpret_cast<const char*>(out), LZMA_STREAM_BUFFER_SIZE)) {
                return TUnpackResult::WRITE_FAILED;
            }
            stream.next_out = out;
            stream.avail_out = LZMA_STREAM_BUFFER_SIZE;
        }
        // liblzma 5.4.1 refuses a good stream when a call's input ends
        // within the range coder's last bytes after an end marker and the
        // next call brings the rest. So whenever the last unpacked byte may
        // come out of this call, the call gets the whole end of the stream:
        // more than the longest end marker plus those bytes, or all input.
        const bool lastByteInReach = unpackedSize - stream.total_out <= stream.avail_out;
        const unsigned long wanted = lastByteInReach ? END_LOOKAHEAD : 1;
        while (available < wanted && !ended) {
            if (!fill() && failed) {
                return TUnpackResult::READ_FAILED;
            }
        }
        stream.next_in = next;
        stream.avail_in = available;
        ret = lzma_code(&stream, ended ? LZMA_FINISH : LZMA_RUN);
        next = stream.next_in;
        available = static_cast<unsigned long>(stream.avail_in);
    }
    if (ret != LZMA_STREAM_END || stream.total_out != unpackedSize) {
        return TUnpackResult::DAMAGED;
    }
    const unsigned long rest = LZMA_STREAM_BUFFER_SIZE - static_cast<unsigned long>(stream.avail_out);
    if (rest > 0 && !write(reinterpret_cast<const char*>(out), rest)) {
        return TUnpackResult::WRITE_FAILED;
    }
    return TUnpackResult::UNPACKED;
}
