// The small JSON reader under the update lists.
//
// The reader builds a tree in memory and is deliberately lenient in a few
// places (strtod number syntax in the C locale, control bytes in strings,
// \u escapes above 127 read as '?'); it reports no position. Nesting is
// limited to 32 enclosing arrays and objects. Any thread; no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct TJsonMember;

struct TJsonValue {
    enum TKind { NUL = 0, BOOLEAN = 1, NUMBER = 2, STRING = 3, ARRAY = 4, OBJECT = 5 };
    TKind kind = NUL;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<TJsonValue> array;
    // A named record rather than std::pair: a pair may not be named with the
    // value type while that type is still incomplete.
    std::vector<TJsonMember> object;
};

// One member of an object, in text order; keys may repeat.
struct TJsonMember {
    std::string key;
    TJsonValue value;
};

struct TJsonReader {
    const std::string* text = nullptr;
    size_t position = 0;
};

// Reads one value at the reader's position into `*value` and moves past it.
// The top-level call passes depth 0.
[[nodiscard]] bool ParseJsonValue(TJsonReader& reader, TJsonValue* value, int depth);

// Reads one string literal at the position, appending its bytes to `*out`.
[[nodiscard]] bool ParseJsonString(TJsonReader& reader, std::string* out);

// The value of the first member whose key equals `key` byte for byte; null
// when there is none or the node is no object.
const TJsonValue* FindMember(const TJsonValue& object, const char* key);
