// hash_text: the one check that a text is a hash as the system writes it, the
// inverse of HexText (crypto/sha256.h): exactly a given number of lowercase
// hexadecimal digits. Lists, the publisher's store and its signature files
// are all read through it, so a hash the engine accepts is one the publisher
// could have written and back. No state; callable from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace update {

// Digits of a SHA-256 hash in HexText's form.
inline constexpr size_t HASH_TEXT_LENGTH = 64;

// True when `text` is exactly `length` lowercase hexadecimal digits.
inline bool IsHexText(const std::string& text, size_t length) {
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// True when `text` is a SHA-256 hash in HexText's form.
inline bool IsHashText(const std::string& text) {
    return IsHexText(text, HASH_TEXT_LENGTH);
}

}  // namespace update
