// Header lines from anywhere, as libcurl hands them to the download: any
// bytes are read without a fault; letter case never matters; a status line
// starts a new response with no length, no challenge and no content coding; a
// line of any other kind than the four the download reads changes nothing.
// Each line taken as an entity tag passes as a strong one only when it can
// go back on the wire: quoted, without a control byte, space or inner quote.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_check.h"
#include "update/transfer.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The state a response in progress may be in before the lines arrive.
    unsigned long long length = 12345, lowerLength = 12345, upperLength = 12345;
    bool challenge = true, lowerChallenge = true, upperChallenge = true;
    bool encoded = true, lowerEncoded = true, upperEncoded = true;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        end = end == std::string::npos ? input.size() : end + 1;
        const std::string line = input.substr(start, end - start);
        start = end;

        const unsigned long long lengthBefore = length;
        const bool challengeBefore = challenge;
        const bool encodedBefore = encoded;
        update::ReadHeaderLine(line, &length, &challenge, &encoded);
        update::ReadHeaderLine(Lower(line), &lowerLength, &lowerChallenge, &lowerEncoded);
        update::ReadHeaderLine(Upper(line), &upperLength, &upperChallenge, &upperEncoded);
        FUZZ_CHECK(length == lowerLength && length == upperLength);
        FUZZ_CHECK(challenge == lowerChallenge && challenge == upperChallenge);
        FUZZ_CHECK(encoded == lowerEncoded && encoded == upperEncoded);

        const bool strong = update::IsStrongEntityTag(line);
        FUZZ_CHECK(strong == update::IsStrongEntityTag(Lower(line)));
        if (strong) {
            FUZZ_CHECK(line.size() >= 2 && line.size() <= update::MAX_TAG_LENGTH);
            FUZZ_CHECK(line.front() == '"' && line.back() == '"');
            for (size_t i = 1; i + 1 < line.size(); ++i) {
                const auto byte = static_cast<unsigned char>(line[i]);
                FUZZ_CHECK(byte > 0x20 && byte != 0x7f && byte != '"');
            }
        }

        const std::string lowered = Lower(line);
        if (lowered.starts_with("http/")) {
            FUZZ_CHECK(length == 0 && !challenge && !encoded);
        } else if (!lowered.starts_with("content-length:") && !lowered.starts_with("cf-mitigated:") &&
                   !lowered.starts_with("content-encoding:")) {
            FUZZ_CHECK(length == lengthBefore && challenge == challengeBefore && encoded == encodedBefore);
        } else if (lowered.starts_with("content-encoding:")) {
            // Once set within a response, a later header never clears it.
            FUZZ_CHECK(encoded || !encodedBefore);
        }
    }
    return 0;
}
