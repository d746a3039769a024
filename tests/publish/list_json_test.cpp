#include "tools/publish/list_json.h"

#include <gtest/gtest.h>

#include "update/limits.h"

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
        file.hasChunks = size == 2;
        if (file.hasChunks) {
            file.chunks = {"files/ab/index", std::string(64, 'b'), 123456789};
        }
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
            EXPECT_EQ(a.hasChunks, b.hasChunks);
            EXPECT_EQ(a.chunks.index, b.chunks.index);
            EXPECT_EQ(a.chunks.indexhash, b.chunks.indexhash);
            EXPECT_EQ(a.chunks.indexsize, b.chunks.indexsize);
        }
    }
}

// The launcher's list limit leaves room for a large game: 200,000 files with
// long names, each entry as the publishing tool writes it.
TEST(ListText, AListOf200000FilesFitsTheLaunchersLimit) {
    update::TManifest manifest;
    manifest.version = "10.4.12";
    manifest.executable = "Brevarn";
    manifest.sequence = 123456;
    manifest.channel = "assets-current";
    for (int i = 0; i < 200000; ++i) {
        update::TFile file;
        file.url = "files/" + std::string(64, 'a') + ".lzma";
        file.localfile = "data/textures/level-" + std::to_string(i % 97) + "/" + std::string(80, 'n') +
                         std::to_string(i) + ".texture";
        file.packedhash = std::string(64, 'b');
        file.unpackedhash = std::string(64, 'c');
        file.packedsize = 1ull << 40;
        file.unpackedsize = 1ull << 41;
        file.executable = i % 2 == 0;
        manifest.files.push_back(file);
    }
    EXPECT_LT(publish::ListText(manifest).size(), update::MAX_LIST_BYTES);
}

}  // namespace
