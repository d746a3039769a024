#include "update/server_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "update/layout.h"

namespace {

using update::TServerKind;

const std::string A(64, 'a');
const std::string H = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// SHA-256 of no bytes (FIPS 180-4), the packed form of an empty file.
const std::string EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ServerLayout, ChannelFolders) {
    EXPECT_EQ(update::ServerChannelFolder("site", update::PROGRAM_ROW), "site/launcher/brevarn-mac-current");
    EXPECT_EQ(update::ServerChannelFolder("/srv/www", update::GAME_DATA_ROW), "/srv/www/launcher/assets-current");
    EXPECT_EQ(update::ServerChannelFolder("site/", update::GAME_DATA_ROW), "site//launcher/assets-current");
    EXPECT_STREQ(update::PROGRAM_ROW.manifestName, "package.json");
    EXPECT_STREQ(update::GAME_DATA_ROW.manifestName, "assets.json");
}

// Every name the builders make, and the parser giving back its kind and hash.
TEST(ServerLayout, BuildsEachKindAndReadsItBack) {
    const struct {
        TServerKind kind;
        std::string hash;
        std::string built;
        std::string url;
        std::string folder;
    } rows[] = {
        {TServerKind::PACKED_FILE, EMPTY, update::PackedFileUrl(EMPTY), "files/e3/" + EMPTY + ".lzma", "c/files"},
        {TServerKind::CHUNK, H, update::ChunkUrl(H), "chunks/01/" + H, "c/chunks"},
        {TServerKind::CHUNK_INDEX, A, update::ChunkIndexUrl(A), "indexes/aa/" + A, "c/indexes"},
        {TServerKind::CHUNK_TREE, H, update::ChunkTreeUrl(H), "trees/01/" + H, "c/trees"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(row.built, row.url);
        EXPECT_EQ(update::ServerUrl(row.kind, row.hash), row.url);
        EXPECT_EQ(update::ServerFolder("c", row.kind), row.folder);
        update::TServerName name;
        ASSERT_TRUE(update::ParseServerUrl(row.url, &name));
        EXPECT_EQ(name.kind, row.kind);
        EXPECT_EQ(name.hash, row.hash);
        for (TServerKind other :
             {TServerKind::PACKED_FILE, TServerKind::CHUNK, TServerKind::CHUNK_INDEX, TServerKind::CHUNK_TREE}) {
            EXPECT_EQ(update::IsServerUrl(row.url, other), other == row.kind);
        }
    }
}

// Names that are not the publisher's: a prune must leave them alone.
TEST(ServerLayout, RefusesNamesTheBuildersDoNotMake) {
    const std::string refused[] = {
        "",
        "files/aa/" + A,                      // a packed file without ".lzma"
        "chunks/aa/" + A + ".lzma",           // a chunk with it
        "files/ab/" + A + ".lzma",            // the subfolder is not the hash's
        "chunks/AA/" + std::string(64, 'A'),  // upper case
        "indexes/aa/" + A.substr(1),          // a short hash
        "indexes/aa/" + A + "0",              // a long one
        "indexes/aa/" + A.substr(1) + "g",    // not hexadecimal
        "/chunks/aa/" + A,                    // a leading separator
        "chunks//aa" + A,                     // separators out of place
        "chunk/aa/" + A,                      // another folder
        "launcher/files/aa/" + A + ".lzma",   // below another folder
        "files/aa/" + A + ".lzma.tmp",        // a temporary beside it
        "files/index",                        // the index earlier versions kept
        "files/aa/index",
        "chunks/aa\\" + A,
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        update::TServerName name{TServerKind::CHUNK, "unchanged"};
        EXPECT_FALSE(update::ParseServerUrl(url, &name));
        EXPECT_EQ(name.kind, TServerKind::CHUNK);
        EXPECT_EQ(name.hash, "unchanged");
    }
}

}  // namespace
