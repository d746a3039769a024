// Unpacking of one packed file in the LZMA-alone (.lzma) format, in memory.
//
// Any thread; no shared state.
#pragma once

#include <string>

// True when `data` (5 property bytes, an 8-byte size field that is ignored,
// then the raw stream, with or without end marker) unpacks to exactly
// `unpackedSize` bytes, which are then in `*out`. On failure `*out` is empty;
// failures include fewer than 13 bytes, property bytes the decoder refuses
// (lc + lp above 4 among them), a damaged or truncated stream, a stream of
// another length, and an output buffer that cannot be allocated.
[[nodiscard]] bool UnpackLzmaAlone(const char* data, unsigned long length, unsigned long unpackedSize,
                                   std::string* out);
