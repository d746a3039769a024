// Unpacking of one packed file in the LZMA-alone (.lzma) format, either in
// memory or streamed through fixed-size buffers.
//
// Any thread; no shared state.
#pragma once

#include <functional>
#include <string>

// True when `data` (5 property bytes, an 8-byte size field that is ignored,
// then the raw stream, with or without end marker) unpacks to exactly
// `unpackedSize` bytes, which are then in `*out`. On failure `*out` is empty;
// failures include fewer than 13 bytes, property bytes the decoder refuses
// (lc + lp above 4 among them), a damaged or truncated stream, a stream of
// another length, and an output buffer that cannot be allocated.
[[nodiscard]] bool UnpackLzmaAlone(const char* data, unsigned long length, unsigned long unpackedSize,
                                   std::string* out);

// Where the streaming unpacker gets packed bytes: fills at most `capacity`
// bytes at `buffer` and returns how many; 0 means the input has ended, -1
// that reading failed.
using TLzmaRead = std::function<long long(char* buffer, unsigned long capacity)>;
// Where it hands unpacked bytes, in order; false stops the unpacking.
using TLzmaWrite = std::function<bool(const char* data, unsigned long length)>;

enum class TUnpackResult {
    UNPACKED,      // exactly `unpackedSize` bytes were handed to `write`
    DAMAGED,       // everything UnpackLzmaAlone refuses
    READ_FAILED,   // `read` returned a negative count or more than it was asked for
    WRITE_FAILED,  // `write` returned false
};

// The capacity every `read` call is given and the largest piece handed to
// `write`: what the streaming unpacker holds besides liblzma's dictionary.
constexpr unsigned long LZMA_STREAM_BUFFER_SIZE = 256UL * 1024;

// UnpackLzmaAlone for files too large to hold in memory: the same bytes are
// accepted and refused, but they come from `read` and go to `write` in pieces
// of 1 to LZMA_STREAM_BUFFER_SIZE bytes, so memory is two such buffers plus a
// dictionary of at most min(the header's, `unpackedSize`) bytes, whatever the
// file's size. `read` is not called again once it returned 0 or a failure,
// nor once the stream has ended; the packed bytes after the end (some of
// which one read may already have delivered) are ignored.
// Pieces are handed to `write` before the stream is known to be good: on any
// result but UNPACKED the caller must throw away what it received (write it to
// a temporary file, for instance, and remove that). After `write` returns
// false it is not called again.
[[nodiscard]] TUnpackResult UnpackLzmaAloneStream(const TLzmaRead& read, unsigned long long unpackedSize,
                                                  const TLzmaWrite& write);
