/*
 * Turns JSON text into a tree of TJsonValue nodes by recursive descent and looks members up in
 * that tree. ParseJsonValue picks the kind from the first byte after white space and hands objects
 * and arrays to functions that call it again for their children, one depth further down. They all
 * share one TJsonReader, whose position moves forward as text is consumed. A false result travels
 * straight up to the outermost caller and leaves the position and a partly filled tree where
 * parsing stopped.
 */
#include "update/json.h"

#include <cstring>

#include "platform/c_locale.h"

namespace {

// Bounds the recursion, and so the stack that nested text can use. The outermost value has depth
// 0, so an array at depth 32 may still be empty, but an element in it would be at depth 33 and
// fails.
const int MAX_DEPTH = 32;

bool AtEnd(const TJsonReader& reader) {
    return reader.position >= reader.text->size();
}

// Call it only after AtEnd has returned false: at the end it would yield the string's terminating
// zero, which looks like a zero byte of the text.
char Current(const TJsonReader& reader) {
    return (*reader.text)[reader.position];
}

// Zero bytes are skipped like blanks.
void SkipWhiteSpace(TJsonReader& reader) {
    while (!AtEnd(reader)) {
        char c = Current(reader);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\0') {
            return;
        }
        ++reader.position;
    }
}

bool SkipWord(TJsonReader& reader, const char* word) {
    size_t length = std::strlen(word);
    // compare() cuts the range at the text's end, so a remainder such as "tru" is simply unequal.
    // What follows the word is not examined: after "truex" the position stands on the "x", which
    // an enclosing array or object then refuses.
    if (reader.text->compare(reader.position, length, word) != 0) {
        return false;
    }
    reader.position += length;
    return true;
}

bool ParseObject(TJsonReader& reader, TJsonValue* value, int depth) {
    value->kind = TJsonValue::OBJECT;
    ++reader.position;
    SkipWhiteSpace(reader);
    if (!AtEnd(reader) && Current(reader) == '}') {
        ++reader.position;
        return true;
    }
    for (;;) {
        SkipWhiteSpace(reader);
        std::string key;
        if (!ParseJsonString(reader, &key)) {
            return false;
        }
        SkipWhiteSpace(reader);
        if (AtEnd(reader) || Current(reader) != ':') {
            return false;
        }
        ++reader.position;
        // The member is stored before its value is parsed, so the value is built in place. The
        // reference stays valid because the nested call adds only to the child's own vectors.
        value->object.push_back(TJsonMember{std::move(key), TJsonValue()});
        if (!ParseJsonValue(reader, &value->object.back().value, depth + 1)) {
            return false;
        }
        SkipWhiteSpace(reader);
        if (AtEnd(reader)) {
            return false;
        }
        char c = Current(reader);
        ++reader.position;
        if (c == '}') {
            return true;
        }
        // After a comma the loop demands another key, so {"a":1,} fails.
        if (c != ',') {
            return false;
        }
    }
}

bool ParseArray(TJsonReader& reader, TJsonValue* value, int depth) {
    value->kind = TJsonValue::ARRAY;
    ++reader.position;
    SkipWhiteSpace(reader);
    if (!AtEnd(reader) && Current(reader) == ']') {
        ++reader.position;
        return true;
    }
    for (;;) {
        value->array.emplace_back();
        if (!ParseJsonValue(reader, &value->array.back(), depth + 1)) {
            return false;
        }
        SkipWhiteSpace(reader);
        if (AtEnd(reader) || Current(reader) != ',') {
            break;
        }
        ++reader.position;
    }
    if (AtEnd(reader) || Current(reader) != ']') {
        return false;
    }
    ++reader.position;
    return true;
}

bool ParseNumber(TJsonReader& reader, TJsonValue* value) {
    // Numbers and \u escapes are read in the C locale whatever locale the
    // process runs in. std::string keeps a terminating zero, so the reading
    // stops at the text's end.
    const char* start = reader.text->c_str() + reader.position;
    char* end = nullptr;
    double number = 0;
    // Text that begins no other kind of value ends up here, so this test is what rejects stray
    // words and punctuation.
    if (!clocale::StrToDouble(start, &number, &end) || end == start) {
        return false;
    }
    value->kind = TJsonValue::NUMBER;
    value->number = number;
    reader.position += static_cast<size_t>(end - start);
    return true;
}

// The four bytes after "\u" read exactly as strtoul in base 16 reads them.
unsigned long ParseEscapeCode(const std::string& text, size_t position) {
    char digits[5] = {};
    std::memcpy(digits, text.data() + position, 4);
    unsigned long code = 0;
    // The '?' returned here is below 128, so the caller appends it unchanged. The caller has also
    // made sure that four bytes remain.
    if (!clocale::StrToUnsignedLong(digits, 16, &code)) {
        return '?';
    }
    return code;
}

}  // namespace

// Appends without clearing `*out`, which after a failure holds the part read so far.
bool ParseJsonString(TJsonReader& reader, std::string* out) {
    const std::string& text = *reader.text;
    if (AtEnd(reader) || Current(reader) != '"') {
        return false;
    }
    ++reader.position;
    for (;;) {
        // Lists are mostly long plain strings (names and hashes): take each
        // run up to the next quote or escape whole.
        size_t special = reader.position;
        while (special < text.size() && text[special] != '"' && text[special] != '\\') {
            ++special;
        }
        if (special == text.size()) {
            return false;
        }
        out->append(text, reader.position, special - reader.position);
        reader.position = special;
        char c = text[reader.position++];
        if (c == '"') {
            return true;
        }
        if (AtEnd(reader)) {
            return false;
        }
        char escaped = text[reader.position++];
        switch (escaped) {
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
            if (text.size() - reader.position < 4) {
                return false;
            }
            unsigned long code = ParseEscapeCode(text, reader.position);
            reader.position += 4;
            // Codes above 127 are not turned into UTF-8; each, surrogate
            // halves included, becomes one '?'.
            out->push_back(code <= 127 ? static_cast<char>(code) : '?');
            break;
        }
        // Covers the escaped quote, backslash and slash; an unknown letter also stands for itself,
        // so \q gives "q".
        default: out->push_back(escaped); break;
        }
    }
}

bool ParseJsonValue(TJsonReader& reader, TJsonValue* value, int depth) {
    SkipWhiteSpace(reader);
    if (depth > MAX_DEPTH || AtEnd(reader)) {
        return false;
    }
    switch (Current(reader)) {
    case '"':
        value->kind = TJsonValue::STRING;
        return ParseJsonString(reader, &value->string);
    case '{':
        return ParseObject(reader, value, depth);
    case '[':
        return ParseArray(reader, value, depth);
    default:
        break;
    }
    if (SkipWord(reader, "true")) {
        value->kind = TJsonValue::BOOLEAN;
        value->boolean = true;
        return true;
    }
    if (SkipWord(reader, "false")) {
        value->kind = TJsonValue::BOOLEAN;
        value->boolean = false;
        return true;
    }
    // The kind is left as it was, so the node passed in must be a fresh one, whose kind is already
    // NUL.
    if (SkipWord(reader, "null")) {
        return true;
    }
    return ParseNumber(reader, value);
}

const TJsonValue* FindMember(const TJsonValue& object, const char* key) {
    if (object.kind != TJsonValue::OBJECT) {
        return nullptr;
    }
    size_t length = std::strlen(key);
    for (const auto& member : object.object) {
        // Comparing lengths first keeps a key that contains a zero byte from matching a shorter
        // name.
        if (member.key.size() == length && std::memcmp(member.key.data(), key, length) == 0) {
            return &member.value;
        }
    }
    return nullptr;
}
