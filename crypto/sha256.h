// SHA-256 (FIPS 180-4), incremental over any number of pieces.
//
// A TSha256 hashes one message: construct, update() any number of times,
// finish() once. The compression function has two implementations with
// identical results, portable C++ and one on the x86 SHA extensions; the
// faster one that the CPU supports is chosen once per process. A context is
// used by one thread at a time; separate contexts share nothing.
#pragma once

#include <cstdint>
#include <string>

class TSha256 {
public:
    TSha256();

    // Compresses one 64-byte block into the state.
    void block(const unsigned char* block);

    // Adds `length` bytes. Whole blocks are compressed straight from `data`.
    void update(const void* data, unsigned long length);

    // Pads the message and writes the 32-byte hash to `digest`. The context
    // is not reused afterwards.
    void finish(unsigned char* digest);

private:
    uint32_t state[8];
    unsigned char buffer[64];
    uint64_t buffered;
    uint64_t total;
};

namespace update {

// SHA-256 of one buffer as 64 lowercase hexadecimal digits.
std::string Sha256Hex(const void* data, unsigned long length);

// Bytes as lowercase hexadecimal text, two digits a byte, high four bits first:
// the form in which lists state hashes and signature files hold signatures.
std::string HexText(const unsigned char* bytes, unsigned long length);

}  // namespace update
