// Signature texts from anywhere, against one fixed list and key: the hex
// reading and the big-number arithmetic must survive every text, and a
// PKCS#1 v1.5 signature is unique, so every accepted text must stand for the
// same bytes (no signature plus the modulus, no other padding, no stray
// characters inside a pair).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/rsa.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const unsigned char MODULUS[] = {FUZZ_KEY_MODULUS};
const unsigned char EXPONENT[] = {FUZZ_KEY_EXPONENT};

// The list whose signature the seed corpus holds (scripts/fuzz-seeds signs
// the same text).
const char LIST[] = "{\"version\":\"1.0\",\"files\":[]}\n";

// The bytes a text stands for under the documented reading: pairs of
// characters from the start, each read whole by strtol in base 16 and kept to
// its low 8 bits, a trailing odd character ignored. So " f", "+f" and "-1"
// are pairs as well ("-1" is ff); what must be unique is the bytes.
bool SignatureBytes(const std::string& text, std::string* bytes) {
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const char pair[3] = {text[i], text[i + 1], '\0'};
        char* end = nullptr;
        const long value = std::strtol(pair, &end, 16);
        if (end != pair + 2) {
            return false;
        }
        bytes->push_back(static_cast<char>(value & 0xff));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!update::VerifySignature(LIST, text, MODULUS, sizeof MODULUS, EXPONENT, sizeof EXPONENT)) {
        return 0;
    }
    std::string bytes;
    FUZZ_CHECK(SignatureBytes(text, &bytes));
    FUZZ_CHECK(bytes.size() == sizeof MODULUS);
    static const std::string first = bytes;
    FUZZ_CHECK(bytes == first);
    return 0;
}
