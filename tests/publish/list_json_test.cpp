#include "tools/publish/list_json.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonString, EscapesQuoteBackslashAndControlBytesOnly) {
    struct TCase {
        std::string text;
        std::string json;
    };
    const TCase cases[] = {
        {"", "\"\""},
        {"plain/name.txt", "\"plain/name.txt\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("nul\0tab\tnl\n\x1f", 12), "\"nul\\u0000tab\\u0009nl\\u000a\\u001f\""},
        {"\xc3\xa9\xe2\x82\xac/\x7f", "\"\xc3\xa9\xe2\x82\xac/\x7f\""},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(publish::JsonString(c.text), c.json);
    }
}

// Whatever the writer produces, the launcher's reader gets back exactly.
TEST(ListText, ReadsBackThroughTheLaunchersParser) {
    update::TManifest manifest;
    manifest.version = "1.0 \"beta\" \\ \xc3\xa9";
    manifest.executable = "Brevarn";
    std::string everyControlByte;
    for (int c = 1; c < 32; ++c) {
        everyControlByte += static_cast<char>(c);
    }
    const std::string names[] = {"a", everyControlByte, "quote\"/back\\", "\xf0\x9f\x98\x80 emoji"};
    uint64_t size = 0;
    for (const std::string& name : names) {
        update::TFile file;
        file.url = "files/ab/" + std::string(64, 'a') + ".lzma";
        file.localfile = name;
        file.packedhash = std::string(64, 'a');
        file.unpackedhash = std::string(63, '0') + "f";
        file.packedsize = size;
        file.unpackedsize = (uint64_t{1} << 53) - size;  // the largest sizes a double holds exactly
        file.executable = size % 2 == 1;
        manifest.files.push_back(file);
        ++size;
    }
    for (const update::TManifest& m : {manifest, update::TManifest{}}) {
        update::TManifest parsed;
        std::string error;
        ASSERT_TRUE(update::ParseManifest(publish::ListText(m), &parsed, &error)) << error;
        EXPECT_EQ(parsed.version, m.version);
        EXPECT_EQ(parsed.executable, m.executable);
        ASSERT_EQ(parsed.files.size(), m.files.size());
        for (size_t i = 0; i < m.files.size(); ++i) {
            const update::TFile& a = parsed.files[i];
            const update::TFile& b = m.files[i];
            EXPECT_EQ(a.url, b.url);
            EXPECT_EQ(a.localfile, b.localfile);
            EXPECT_EQ(a.packedhash, b.packedhash);
            EXPECT_EQ(a.unpackedhash, b.unpackedhash);
            EXPECT_EQ(a.packedsize, b.packedsize);
            EXPECT_EQ(a.unpackedsize, b.unpackedsize);
            EXPECT_EQ(a.executable, b.executable);
        }
    }
}

}  // namespace
