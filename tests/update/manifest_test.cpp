/*
 * Checks how manifest text becomes a record, and then the JSON reader underneath it. Small
 * builders write the JSON text and the records expected from it, and each case states only what
 * differs from their defaults. Both records are flattened to text for comparison. The later tests
 * call the reader directly and also check its position, since a value read from the middle of a
 * text must leave the rest to its caller.
 */
#include "update/manifest.h"

#include "update/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <map>
#include <string>
#include <tuple>

namespace {

// Two different hashes of 64 lower-case hex digits, so that swapping the packed and the unpacked
// hash would show.
const std::string HASH_A(64, 'a');
const std::string HASH_B = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Marks a key that an entry should leave out.
const char* const OMIT = "";

// One file entry: the six required keys with valid values, each replaceable
// by raw JSON text or left out with OMIT; extra keys are appended.
std::string Entry(const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> keys = {
        {"url", "\"files/a.lzma\""},          {"localfile", "\"bin/a\""},
        {"packedhash", "\"" + HASH_A + "\""}, {"packedsize", "10"},
        {"unpackedhash", "\"" + HASH_B + "\""}, {"unpackedsize", "20"},
    };
    for (const auto& [key, value] : changes) {
        keys[key] = value;
    }
    std::string text = "{";
    for (const auto& [key, value] : keys) {
        if (value.empty()) {
            continue;
        }
        // The text is just "{" until a member has been added, so a size above 1 means that a comma
        // is due.
        text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    }
    return text + "}";
}

// `top` is placed ahead of "files" and has to bring its own trailing comma.
std::string List(const std::string& entries, const std::string& top = "") {
    return "{" + top + "\"files\":[" + entries + "]}";
}

// The whole record as one text, so that a mismatch shows every field.
std::string Describe(const update::TManifest& manifest) {
    // The sequence, the channel and the chunks are not part of this text. A mismatch there passes
    // unseen, so the tests for them compare the fields directly.
    std::string text = "version=" + manifest.version + " executable=" + manifest.executable;
    for (const update::TFile& file : manifest.files) {
        text += " {" + file.url + "|" + file.localfile + "|" + file.packedhash + "|" + file.unpackedhash + "|" +
                std::to_string(file.packedsize) + "|" + std::to_string(file.unpackedsize) + "|" +
                (file.executable ? "x" : "-") + "}";
    }
    return text;
}

// The defaults mirror those of Entry(), so File() is the record that Entry() should parse to.
// Change the two together.
update::TFile File(const std::string& url = "files/a.lzma", const std::string& localfile = "bin/a",
                   uint64_t packedsize = 10, uint64_t unpackedsize = 20, bool executable = false) {
    update::TFile file;
    file.url = url;
    file.localfile = localfile;
    file.packedhash = HASH_A;
    file.unpackedhash = HASH_B;
    file.packedsize = packedsize;
    file.unpackedsize = unpackedsize;
    file.executable = executable;
    return file;
}

update::TManifest Manifest(std::vector<update::TFile> files, const std::string& version = "",
                           const std::string& executable = "") {
    update::TManifest manifest;
    manifest.version = version;
    manifest.executable = executable;
    manifest.files = std::move(files);
    return manifest;
}

// `depth` arrays around a number, as the value of a member of the top object.
std::string Nested(int depth) {
    return List("", "\"deep\":" + std::string(depth, '[') + "7" + std::string(depth, ']') + ",");
}

struct TAccepted {
    const char* name;
    std::string text;
    update::TManifest expected;
};

// Sizes pass through a double. 12.9 becomes 12 by truncation, and 9007199254740993, which is 2^53
// + 1, has no double of its own and comes out as 9007199254740992. A required key with a value of
// the wrong kind does not refuse the entry: a size then reads 0 and a url reads empty, though a
// hash is stricter. The white-space case gives its length of 23 because it holds NUL bytes, at
// which a plain literal would end.
TEST(ParseManifest, AcceptsListsAndReadsTheirFields) {
    const TAccepted cases[] = {
        {"empty files", "{\"files\":[]}", Manifest({})},
        {"full entry",
         List(Entry({{"executable", "true"}}), "\"version\":\"1.2\",\"executable\":\"Brevarn\","),
         Manifest({File("files/a.lzma", "bin/a", 10, 20, true)}, "1.2", "Brevarn")},
        {"two entries in order", List(Entry({{"url", "\"one\""}}) + "," + Entry({{"url", "\"two\""}})),
         Manifest({File("one"), File("two")})},
        {"bytes after the top object ignored", "{\"files\":[]} ]]garbage{\"", Manifest({})},
        {"fraction truncated", List(Entry({{"packedsize", "12.9"}, {"unpackedsize", "0.99"}})),
         Manifest({File("files/a.lzma", "bin/a", 12, 0)})},
        {"strtod forms", List(Entry({{"packedsize", "+0x10"}, {"unpackedsize", "1.5e3"}})),
         Manifest({File("files/a.lzma", "bin/a", 16, 1500)})},
        {"negative zero", List(Entry({{"packedsize", "-0"}})), Manifest({File("files/a.lzma", "bin/a", 0, 20)})},
        {"large size exact", List(Entry({{"unpackedsize", "9007199254740993"}})),
         Manifest({File("files/a.lzma", "bin/a", 10, 9007199254740992ULL)})},
        {"size as string reads 0", List(Entry({{"packedsize", "\"12\""}, {"unpackedsize", "true"}})),
         Manifest({File("files/a.lzma", "bin/a", 0, 0)})},
        {"url as number reads empty", List(Entry({{"url", "5"}, {"localfile", "null"}})), Manifest({File("", "")})},
        {"executable only as boolean", List(Entry({{"executable", "\"true\""}}) + "," + Entry({{"executable", "1"}})),
         Manifest({File(), File()})},
        {"top strings of other kinds", List("", "\"version\":3,\"executable\":[\"x\"],"), Manifest({})},
        {"duplicate keys: first wins",
         "{\"version\":\"a\",\"version\":\"b\",\"files\":[" + Entry() + "],\"files\":[]}",
         Manifest({File()}, "a")},
        {"duplicate key in entry", List(Entry({{"url", "\"first\",\"url\":\"second\""}})), Manifest({File("first")})},
        {"unknown keys ignored", List(Entry({{"zzz", "{\"a\":[1,2]}"}}), "\"extra\":null,"), Manifest({File()})},
        {"white space of all kinds", std::string(" \t\r\n\0{ \0\"files\"\t:\n[ ]\r}", 23), Manifest({})},
        {"escapes", List("", "\"version\":\"\\u0041\\u00e9\\ud83d\\ude00\\\"\\\\\\/\\x\\b\\f\\n\\r\\t\","),
         Manifest({}, "A???\"\\/x\b\f\n\r\t")},
        {"escape digits read like strtoul", List("", "\"version\":\"\\u4g00\\u0x41\\u+042\\u-001\\uzzzz\","),
         Manifest({}, std::string("\x04" "AB?", 4) + std::string(1, '\0'))},
        {"raw bytes pass", List("", "\"version\":\"caf\xc3\xa9\x01\","), Manifest({}, "caf\xc3\xa9\x01")},
        {"32 enclosing containers", Nested(31), Manifest({})},
    };
    for (const TAccepted& c : cases) {
        // Starts out filled, so the parse must replace every old field and not add to the list.
        // The preset error shows that success leaves that output alone.
        update::TManifest manifest = Manifest({File("old")}, "old", "old");
        std::string error = "untouched";
        EXPECT_TRUE(update::ParseManifest(c.text, &manifest, &error)) << c.name << ": " << error;
        EXPECT_EQ(Describe(manifest), Describe(c.expected)) << c.name;
        EXPECT_EQ(error, "untouched") << c.name;
    }
}

// Unlike the sizes of an entry, a sequence that is negative or too large does not refuse the
// manifest but reads 0, the same as when it is absent. A caller cannot tell these cases apart by
// the value.
TEST(ParseManifest, ReadsSequenceAndChannelWhereTheyAreCounts) {
    const std::tuple<const char*, std::string, uint64_t, std::string> cases[] = {
        {"neither", "", 0, ""},
        {"both", "\"sequence\":42,\"channel\":\"assets-current\",", 42, "assets-current"},
        {"large", "\"sequence\":9007199254740992,", 9007199254740992ULL, ""},
        {"fraction truncated", "\"sequence\":7.9,", 7, ""},
        {"negative reads 0", "\"sequence\":-3,", 0, ""},
        {"beyond 64 bits reads 0", "\"sequence\":1e30,", 0, ""},
        {"string reads 0", "\"sequence\":\"5\",\"channel\":5,", 0, ""},
    };
    for (const auto& [name, members, sequence, channel] : cases) {
        SCOPED_TRACE(name);
        update::TManifest manifest;
        std::string error;
        ASSERT_TRUE(update::ParseManifest(List("", members), &manifest, &error)) << error;
        EXPECT_EQ(manifest.sequence, sequence);
        EXPECT_EQ(manifest.channel, channel);
    }
}

// A "chunks" member is read when well formed and otherwise ignored: the entry
// keeps its whole-file road either way, as for a launcher that knows no chunks.
TEST(ParseManifest, ReadsAWellFormedChunksMemberAndIgnoresAnyOther) {
    const std::string hash = "\"" + HASH_B + "\"";
    // An index size given as a string drops the whole chunks member, whereas a packed size given
    // as a string reads 0. Fractions are truncated here too, so 84.5 counts as 84. The hash
    // follows the same rule as the others, with lower-case digits only.
    const std::tuple<const char*, std::string, bool> cases[] = {
        {"none", "", false},
        {"well formed", "{\"index\":\"chunks/x.idx\",\"indexhash\":" + hash + ",\"indexsize\":84}", true},
        {"extra keys ignored", "{\"zzz\":1,\"index\":\"i\",\"indexhash\":" + hash + ",\"indexsize\":84.5}", true},
        {"not an object", "[1]", false},
        {"index missing", "{\"indexhash\":" + hash + ",\"indexsize\":84}", false},
        {"index empty", "{\"index\":\"\",\"indexhash\":" + hash + ",\"indexsize\":84}", false},
        {"index a number", "{\"index\":5,\"indexhash\":" + hash + ",\"indexsize\":84}", false},
        {"hash upper case", "{\"index\":\"i\",\"indexhash\":\"" + std::string(64, 'A') + "\",\"indexsize\":84}", false},
        {"size missing", "{\"index\":\"i\",\"indexhash\":" + hash + "}", false},
        {"size 0", "{\"index\":\"i\",\"indexhash\":" + hash + ",\"indexsize\":0}", false},
        {"size negative", "{\"index\":\"i\",\"indexhash\":" + hash + ",\"indexsize\":-84}", false},
        {"size a string", "{\"index\":\"i\",\"indexhash\":" + hash + ",\"indexsize\":\"84\"}", false},
    };
    for (const auto& [name, member, read] : cases) {
        SCOPED_TRACE(name);
        update::TManifest manifest;
        std::string error;
        const std::string entry = std::string(member).empty() ? Entry() : Entry({{"chunks", member}});
        ASSERT_TRUE(update::ParseManifest(List(entry), &manifest, &error)) << error;
        ASSERT_EQ(manifest.files.size(), 1u);
        const update::TFile& file = manifest.files[0];
        // Holds for every row, because a bad chunks member must change nothing else in the entry.
        EXPECT_EQ(Describe(manifest), Describe(Manifest({File()})));
        EXPECT_EQ(file.hasChunks, read);
        // The expected index depends on the row's name: the row called "well formed" uses
        // "chunks/x.idx" and the other accepted one uses "i". Renaming that row breaks this check.
        EXPECT_EQ(file.chunks.index, read ? std::string(name) == "well formed" ? "chunks/x.idx" : "i" : "");
        EXPECT_EQ(file.chunks.indexhash, read ? HASH_B : "");
        EXPECT_EQ(file.chunks.indexsize, read ? 84u : 0u);
    }
}

// A failed parse may still have changed the manifest, depending on how far it got. Text that is
// not JSON leaves it as it was. Once the text has parsed, the old content is gone and version and
// executable are filled in, even if there is no file list. Entries are then added in order up to
// the first incomplete one, so a bad second entry leaves the first in place.
struct TRefused {
    const char* name;
    std::string text;
    const char* error;
    update::TManifest left;  // what *manifest holds afterwards
};

const char* const NOT_JSON = "the manifest is not JSON";
const char* const NO_FILES = "the manifest has no files";
const char* const INCOMPLETE = "a file entry of the manifest is incomplete";

TEST(ParseManifest, RefusesBrokenListsWithTheirText) {
    const update::TManifest before = Manifest({File("old")}, "old", "old");
    // "nan" and "inf" get through the JSON reader, since it takes numbers as strtod does, and are
    // refused only as sizes, hence INCOMPLETE and not NOT_JSON. The sign is judged before
    // truncation: -0.5 is refused although it would truncate to 0, while -0 is accepted in the
    // test above. 2^64 is the first value that no longer fits in 64 bits. For "truex" the reader
    // takes "true", and the object then finds an x where a comma or brace must stand.
    const TRefused cases[] = {
        {"empty text", "", NOT_JSON, before},
        {"only white space", " \n", NOT_JSON, before},
        {"top-level array", "[" + Entry() + "]", NOT_JSON, before},
        {"top-level string", "\"files\"", NOT_JSON, before},
        {"byte-order mark", "\xef\xbb\xbf{\"files\":[]}", NOT_JSON, before},
        {"33 enclosing containers", Nested(32), NOT_JSON, before},
        {"unclosed string", "{\"files\":[],\"version\":\"abc", NOT_JSON, before},
        {"unclosed object", "{\"files\":[]", NOT_JSON, before},
        {"unclosed array", "{\"files\":[1,2", NOT_JSON, before},
        {"comma before brace", "{\"files\":[],}", NOT_JSON, before},
        {"comma before bracket", "{\"files\":[1,]}", NOT_JSON, before},
        {"unquoted key", "{files:[]}", NOT_JSON, before},
        {"missing colon", "{\"files\" []}", NOT_JSON, before},
        {"missing comma", "{\"files\":[] \"version\":\"1\"}", NOT_JSON, before},
        {"word cut short", "{\"files\":[],\"x\":tru}", NOT_JSON, before},
        {"word run on", "{\"files\":[],\"x\":truex}", NOT_JSON, before},
        {"lone minus", "{\"files\":[],\"x\":-}", NOT_JSON, before},
        {"escape cut short", "{\"files\":[],\"x\":\"\\u12", NOT_JSON, before},
        {"backslash at end", "{\"files\":[],\"x\":\"\\", NOT_JSON, before},
        {"no files key", "{\"version\":\"1\",\"executable\":\"g\"}", NO_FILES, Manifest({}, "1", "g")},
        {"files as object", "{\"files\":{}}", NO_FILES, Manifest({})},
        {"files as string", "{\"version\":\"2\",\"files\":\"[]\"}", NO_FILES, Manifest({}, "2")},
        {"files key in other case", "{\"Files\":[]}", NO_FILES, Manifest({})},
        {"entry not an object", List("[]"), INCOMPLETE, Manifest({})},
        {"entry upper-case hash", List(Entry({{"packedhash", "\"" + std::string(64, 'A') + "\""}})), INCOMPLETE,
         Manifest({})},
        {"entry 63-digit hash", List(Entry({{"unpackedhash", "\"" + std::string(63, 'a') + "\""}})), INCOMPLETE,
         Manifest({})},
        {"entry 65-digit hash", List(Entry({{"packedhash", "\"" + std::string(65, 'a') + "\""}})), INCOMPLETE,
         Manifest({})},
        {"entry hash with g", List(Entry({{"unpackedhash", "\"" + std::string(63, 'a') + "g\""}})), INCOMPLETE,
         Manifest({})},
        {"entry hash as number", List(Entry({{"packedhash", "1"}})), INCOMPLETE, Manifest({})},
        {"entry size -1", List(Entry({{"packedsize", "-1"}})), INCOMPLETE, Manifest({})},
        {"entry size -0.5", List(Entry({{"unpackedsize", "-0.5"}})), INCOMPLETE, Manifest({})},
        {"entry size NaN", List(Entry({{"unpackedsize", "nan"}})), INCOMPLETE, Manifest({})},
        {"entry size 2^64", List(Entry({{"packedsize", "18446744073709551616"}})), INCOMPLETE, Manifest({})},
        {"entry size infinite", List(Entry({{"packedsize", "inf"}})), INCOMPLETE, Manifest({})},
        {"second entry incomplete", List(Entry() + "," + Entry({{"url", OMIT}})) , INCOMPLETE,
         Manifest({File()})},
    };
    for (const TRefused& c : cases) {
        // Each case gets a fresh copy, because some refusals alter the manifest.
        update::TManifest manifest = before;
        std::string error;
        EXPECT_FALSE(update::ParseManifest(c.text, &manifest, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(Describe(manifest), Describe(c.left)) << c.name;
    }
}

// Absence is what refuses the entry here. A url or localfile that is present as a number or null
// is accepted and reads as empty.
TEST(ParseManifest, EveryRequiredKeyIsNeeded) {
    for (const char* key : {"url", "localfile", "packedhash", "packedsize", "unpackedhash", "unpackedsize"}) {
        update::TManifest manifest;
        std::string error;
        EXPECT_FALSE(update::ParseManifest(List(Entry({{key, OMIT}})), &manifest, &error)) << key;
        EXPECT_EQ(error, INCOMPLETE) << key;
    }
}

// Under a locale with a decimal comma, strtod stops at the point: "1.5e3" would read as 1 and
// leave ".5e3" behind, which breaks the JSON around it.
TEST(ParseManifest, ReadsNumbersTheSameUnderACommaLocale) {
    // With a null name, setlocale only reports the current locale. The text it returns may be
    // overwritten by the next call, so it is copied before the locale changes.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // A failed call returns null and leaves the locale as it was, so skipping here needs no
    // restore.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
    }
    update::TManifest manifest;
    std::string error;
    bool parsed = update::ParseManifest(List(Entry({{"packedsize", "1.5e3"}, {"unpackedsize", "20.75"}})),
                                        &manifest, &error);
    TJsonValue value;
    // The comma after the number is the decimal mark of this locale. It must stay unread, so the
    // reader has to stop at position 4.
    const std::string text = "0.25,";
    TJsonReader reader{&text, 0};
    bool read = ParseJsonValue(reader, &value, 0);
    // Restored before any assertion, since a failing ASSERT returns from the test at once and
    // would leave the comma locale set for the tests after it. That is why the results are kept in
    // variables until here.
    std::setlocale(LC_ALL, previous.c_str());

    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(Describe(manifest), Describe(Manifest({File("files/a.lzma", "bin/a", 1500, 20)})));
    ASSERT_TRUE(read);
    EXPECT_EQ(value.number, 0.25);
    EXPECT_EQ(reader.position, 4u);
}

// For a row with `ok` false the kind, number and position are placeholders that are not compared.
struct TValueCase {
    std::string text;
    bool ok;
    TJsonValue::TKind kind;
    double number;
    size_t position;  // where the reader stands after a successful read
};

TEST(ParseJsonValue, ReadsScalarsWithStrtodSyntaxAndWordsAlone) {
    // Words match by their letters alone, so "truex" and "nullnull" are read up to position 4 and
    // the rest is the caller's to judge. Numbers end where strtod ends: "1e" gives 1 at position
    // 1, because an exponent without digits is not taken, and "0x1p4" is 1 times 2^4, so 16.
    // strtod also skips a leading \v, which counts towards the position.
    const TValueCase cases[] = {
        {"true", true, TJsonValue::BOOLEAN, 0, 4},
        {"truex", true, TJsonValue::BOOLEAN, 0, 4},
        {" false]", true, TJsonValue::BOOLEAN, 0, 6},
        {"nullnull", true, TJsonValue::NUL, 0, 4},
        {"42,", true, TJsonValue::NUMBER, 42, 2},
        {"-2.5e-1}", true, TJsonValue::NUMBER, -0.25, 7},
        {"+7", true, TJsonValue::NUMBER, 7, 2},
        {"0x1p4", true, TJsonValue::NUMBER, 16, 5},
        {"1e", true, TJsonValue::NUMBER, 1, 1},
        {".5", true, TJsonValue::NUMBER, 0.5, 2},
        {"\v3", true, TJsonValue::NUMBER, 3, 2},
        {"infinity", true, TJsonValue::NUMBER, HUGE_VAL, 8},
        {"", false, TJsonValue::NUL, 0, 0},
        {"-", false, TJsonValue::NUL, 0, 0},
        {"nul", false, TJsonValue::NUL, 0, 0},
        {"x", false, TJsonValue::NUL, 0, 0},
    };
    for (const TValueCase& c : cases) {
        TJsonValue value;
        TJsonReader reader{&c.text, 0};
        ASSERT_EQ(ParseJsonValue(reader, &value, 0), c.ok) << c.text;
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(value.kind, c.kind) << c.text;
        // The expected flag comes from the text itself: it must be true for the rows that hold
        // "true" and stay false for the rest, the numbers included.
        EXPECT_EQ(value.boolean, c.text.find("true") != std::string::npos) << c.text;
        EXPECT_EQ(value.number, c.number) << c.text;
        EXPECT_EQ(reader.position, c.position) << c.text;
    }
    TJsonValue value;
    // Kept out of the table because NaN is not equal to itself, so the comparison of numbers there
    // would fail.
    const std::string nan = "nan";
    TJsonReader reader{&nan, 0};
    ASSERT_TRUE(ParseJsonValue(reader, &value, 0));
    EXPECT_TRUE(std::isnan(value.number));
}

TEST(ParseJsonValue, BuildsTheTreeInTextOrder) {
    const std::string text = "{\"b\":[1,\"s\",{}],\"a\":null,\"b\":false} tail";
    TJsonValue root;
    TJsonReader reader{&text, 0};
    ASSERT_TRUE(ParseJsonValue(reader, &root, 0));
    // The reader stops right behind the closing brace, leaving the 5 characters of " tail" unread.
    EXPECT_EQ(reader.position, text.size() - 5);
    ASSERT_EQ(root.kind, TJsonValue::OBJECT);
    // Repeated keys are all kept, in text order. Picking the first one is left to FindMember,
    // which is why "b" below is the array and not false.
    ASSERT_EQ(root.object.size(), 3u);
    EXPECT_EQ(root.object[0].key, "b");
    EXPECT_EQ(root.object[1].key, "a");
    EXPECT_EQ(root.object[2].key, "b");

    const TJsonValue* b = FindMember(root, "b");
    // The result points into the tree itself and is no copy, so it is good only while the tree
    // lives and its member list is unchanged.
    ASSERT_EQ(b, &root.object[0].value);
    ASSERT_EQ(b->kind, TJsonValue::ARRAY);
    ASSERT_EQ(b->array.size(), 3u);
    EXPECT_EQ(b->array[0].number, 1);
    EXPECT_EQ(b->array[1].string, "s");
    EXPECT_EQ(b->array[2].kind, TJsonValue::OBJECT);
    EXPECT_TRUE(b->array[2].object.empty());

    // A member whose value is null is still found, as a value of kind NUL, while an absent key
    // gives a null pointer. Callers can tell the two apart.
    EXPECT_EQ(FindMember(root, "a")->kind, TJsonValue::NUL);
    EXPECT_EQ(FindMember(root, ""), nullptr);
    EXPECT_EQ(FindMember(root, "bb"), nullptr);
    // Looking up a key in an array yields nullptr, so a caller need not check the kind first.
    EXPECT_EQ(FindMember(*b, "b"), nullptr);
}

TEST(FindMember, ComparesKeysByLengthAndBytes) {
    TJsonValue object;
    object.kind = TJsonValue::OBJECT;
    // Placed first on purpose: a comparison that ended at the NUL byte would take this key for "a"
    // and return it. The number 1 marks the member that should be found.
    object.object.push_back({std::string("a\0b", 3), TJsonValue()});
    object.object.push_back({"a", TJsonValue()});
    object.object.back().value.number = 1;
    ASSERT_NE(FindMember(object, "a"), nullptr);
    EXPECT_EQ(FindMember(object, "a")->number, 1);

    // Its member list is filled but its kind is still the default, which is not OBJECT. The kind
    // alone decides, so nothing is found.
    TJsonValue notObject;
    notObject.object = object.object;
    EXPECT_EQ(FindMember(notObject, "a"), nullptr);
}

TEST(ParseJsonString, AppendsAndStopsAfterTheClosingQuote) {
    const std::string text = "\"a\\\"b\"rest";
    TJsonReader reader{&text, 0};
    // Starts with a character in it because the string is appended to and not replaced. A caller
    // that reuses a buffer has to empty it first.
    std::string out = "x";
    ASSERT_TRUE(ParseJsonString(reader, &out));
    EXPECT_EQ(out, "xa\"b");
    // Six characters are consumed: both quotes, the a, the two of the escape and the b.
    EXPECT_EQ(reader.position, 6u);

    // The reader must stand on the opening quote. A closing quote further on does not make up for
    // a missing one.
    const std::string bare = "abc\"";
    TJsonReader bareReader{&bare, 0};
    EXPECT_FALSE(ParseJsonString(bareReader, &out));
}

}  // namespace
