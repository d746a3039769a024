/*
 * Publishes synthetic content into temporary server folders, rebuilds it from an installed file
 * plus fetched chunks, and checks bytes, counts and error texts. Publish yields the parsed chunk
 * index, Rebuild passes it to chunking::RebuildFromChunks through a TFunctionSource, and TFetcher
 * reads packed chunks from the folder while recording the requests. The first test also takes a
 * second road, where the index is resolved from a tree of group indexes, and compares its fetches
 * with the direct one. The callbacks capture locals or `this`, so servers and fetchers have to
 * outlive the rebuild that uses them.
 */
#include "chunking/rebuild.h"

#include "chunking/chunk_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/synthetic_pack.h"
#include "tools/publish/chunk_store.h"
#include "tools/publish/packed_store.h"
#include "update/server_layout.h"

namespace {

namespace fs = std::filesystem;
using publish_test::ReadFile;
using publish_test::TTempFolder;
using publish_test::WriteFile;

constexpr size_t PACK_SIZE = 6 * 1024 * 1024;

// A server folder holding the chunks and the index of `content`, made by the
// publisher's own code, as a launcher would find it.
struct TServer {
    std::string folder;
    // The `index` paths in `member` and `tree` are relative to `folder`; the tests join them with
    // a slash before reading.
    update::TChunks member;
    update::TChunks tree;
    chunking::TChunkIndex index;
};

// `name` becomes both the server folder and, with ".source" added, the file that is chunked, so
// two servers in one temporary folder need different names.
TServer Publish(const TTempFolder& temp, const std::string& name, const std::string& content) {
    TServer server;
    server.folder = temp / name;
    fs::create_directories(publish::BookkeepingFolder(server.folder));
    WriteFile(temp / (name + ".source"), content);
    const std::vector<publish::TChunkSource> sources = {
        {temp / (name + ".source"), name, update::Sha256Hex(content.data(), content.size()), content.size()}};
    std::vector<publish::TChunkMembers> members;
    std::set<std::string> urls;
    publish::TChunkCounts counts;
    std::string error;
    EXPECT_TRUE(publish::ChunkContents(server.folder, sources, {0, 2, false, false}, &members, &urls, &counts, &error))
        << error;
    // The EXPECT above does not leave the function on failure, so at() matters here: an empty list
    // throws instead of being read out of bounds.
    server.member = members.at(0).index;
    server.tree = members.at(0).tree;
    EXPECT_TRUE(chunking::ParseChunkIndex(ReadFile(server.folder + "/" + server.member.index), content.size(),
                                          &server.index, &error))
        << error;
    return server;
}

using TFetchChunk = std::function<bool(const chunking::TChunkRef& chunk, std::string* packed, std::string* error)>;

// A chunk source of a fetch function; it records what the prefetch was
// told, and `keepGoing` (when set) stops the build from its progress.
struct TFunctionSource : chunking::TChunkSource {
    TFetchChunk serve;
    // Both callbacks may stay empty, and each is tested before use because calling an empty
    // std::function throws.
    std::function<void(const std::vector<chunking::TChunkRef>&)> told;
    std::function<bool(uint64_t, uint64_t)> keepGoing;

    explicit TFunctionSource(TFetchChunk function) : serve(std::move(function)) {}
    void prefetch(const std::vector<chunking::TChunkRef>& missing) override {
        if (told) {
            told(missing);
        }
    }
    bool fetch(const chunking::TChunkRef& chunk, std::string* packed, std::string* error) override {
        return serve(chunk, packed, error);
    }
    // With no `keepGoing` set the answer is true and the build goes on.
    bool progress(uint64_t rebuilt, uint64_t fetched) override { return !keepGoing || keepGoing(rebuilt, fetched); }
};

// Fetches packed chunks from a server folder, counting them and naming them.
struct TFetcher {
    std::string folder;
    size_t calls = 0;
    std::set<std::string> fetched = {};

    TFetchChunk function() {
        // The returned function keeps a pointer to this fetcher, so copies of the function all add
        // to the same counters, and the fetcher must stay where it is while they are in use.
        return [this](const chunking::TChunkRef& chunk, std::string* packed, std::string* error) {
            // Counted before the existence check, so a request that ends in 404 counts too; a
            // repeated request raises `calls` but leaves `fetched` unchanged.
            ++calls;
            fetched.insert(chunk.hash);
            const std::string path = folder + "/" + update::ChunkUrl(chunk.hash);
            if (!disk::ExistsNative(path)) {
                *error = "404";
                return false;
            }
            *packed = ReadFile(path);
            return true;
        };
    }
};

// `bytes` holds what was written up to the end or the failure, so it means a whole file only when
// `done` is true.
struct TRebuilt {
    bool done = false;
    std::string bytes;
    chunking::TRebuildCounts counts;
    std::string error;
    size_t prefetchCalls = 0;
    std::vector<std::string> missing;  // what the prefetch was told, in order
};

// `unpackedSize` is passed apart from the server so that a case can claim a size the index does
// not have.
TRebuilt Rebuild(const TServer& server, uint64_t unpackedSize, const std::string& installed, const TFetchChunk& fetch) {
    TRebuilt out;
    auto write = [&](const char* data, size_t length) {
        out.bytes.append(data, length);
        return true;
    };
    TFunctionSource source(fetch);
    source.told = [&](const std::vector<chunking::TChunkRef>& missing) {
        ++out.prefetchCalls;
        // Nothing written yet proves that the prefetch comes before the first output, which is
        // what lets a source load the chunks ahead.
        EXPECT_TRUE(out.bytes.empty()) << "told of the missing chunks after writing";
        for (const chunking::TChunkRef& chunk : missing)
            out.missing.push_back(chunk.hash);
    };
    // Only the path of the installed file is given here; the tree road below hands in a TInstalled
    // with its chunks already listed.
    out.done = chunking::RebuildFromChunks(server.index, unpackedSize, {disk::Wide(installed)}, source, write,
                                           &out.counts, &out.error);
    return out;
}

// Chunks of `index` that overlap any of `ranges` (offset, length) of the new file.
size_t Overlapping(const chunking::TChunkIndex& index, const std::vector<std::pair<size_t, size_t>>& ranges) {
    size_t count = 0;
    for (const chunking::TChunkRef& chunk : index.chunks) {
        for (const auto& [offset, length] : ranges) {
            // Half-open ranges: a chunk at 100 of size 50 meets an edit at 149, but not one at
            // 150. A length of zero is treated as one byte, so a pure deletion would still hit the
            // chunk at its place.
            if (chunk.offset < offset + std::max<size_t>(length, 1) && offset < chunk.offset + chunk.size) {
                ++count;
                // A chunk touched by several ranges counts once.
                break;
            }
        }
    }
    return count;
}

TEST(RebuildFromChunks, FetchesOnlyWhatAnEditTouches) {
    TTempFolder temp;
    std::vector<test_support::TAsset> assets;
    const std::string old = test_support::SyntheticPack(PACK_SIZE, 31, 4096, 256 * 1024, &assets);
    WriteFile(temp / "installed", old);
    // 2097152 + 777 = 2097929, so the edit does not start on a round offset.
    const size_t at = PACK_SIZE / 3 + 777;

    struct TEdit {
        const char* name;
        std::string content;
        std::vector<std::pair<size_t, size_t>> ranges;  // where the new file differs
        uint64_t fetchLimit;  // packed bytes
    };
    std::vector<TEdit> edits;
    std::string overwrite = old;
    overwrite.replace(at, 1024 * 1024, test_support::RandomBytes(1024 * 1024, 32));
    edits.push_back({"1 MiB overwritten", overwrite, {{at, 1024 * 1024}}, 2 * 1024 * 1024});
    std::string insert = old;
    // Everything behind the insertion moves by 1,000,000 bytes, so the old chunks there can be
    // reused only if they are recognised by content and not by offset.
    insert.insert(at, test_support::RandomBytes(1000000, 33));
    edits.push_back({"1,000,000 bytes inserted", insert, {{at, 1000000}}, 2 * 1024 * 1024});
    std::string flip = old;
    // XOR with a nonzero mask changes the byte whatever its old value was.
    flip[at] = static_cast<char>(flip[at] ^ 0x40);
    edits.push_back({"1 byte changed", flip, {{at, 1}}, 512 * 1024});
    std::string assetsReplaced = old;
    std::vector<std::pair<size_t, size_t>> replaced;
    for (size_t i = 0; i < 10; ++i) {
        // Picks assets 3, 10, 17 and so on to 66, wrapped around when there are fewer assets than
        // that.
        const test_support::TAsset& asset = assets[(i * 7 + 3) % assets.size()];
        // The new bytes have the asset's own size, so the offsets of the other assets stay valid
        // for the next rounds and for `replaced`.
        assetsReplaced.replace(asset.offset, asset.size, test_support::RandomBytes(asset.size, 40 + i));
        replaced.push_back({asset.offset, asset.size});
    }
    // Small assets, so a chunk beside each costs more than on a real pack.
    edits.push_back({"ten assets replaced", assetsReplaced, replaced, 3 * 1024 * 1024});

    for (const TEdit& edit : edits) {
        SCOPED_TRACE(edit.name);
        const TServer server = Publish(temp, "server", edit.content);
        // A new fetcher for each edit, so its counts belong to this rebuild alone.
        TFetcher fetcher{server.folder};
        const TRebuilt rebuilt = Rebuild(server, edit.content.size(), temp / "installed", fetcher.function());
        ASSERT_TRUE(rebuilt.done) << rebuilt.error;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on a mismatch.
        EXPECT_TRUE(rebuilt.bytes == edit.content);
        EXPECT_EQ(rebuilt.counts.fetchedChunks, fetcher.calls);
        // The prefetch is told once of exactly the chunks that are fetched,
        // each once.
        EXPECT_EQ(rebuilt.prefetchCalls, 1u);
        EXPECT_EQ(std::set<std::string>(rebuilt.missing.begin(), rebuilt.missing.end()), fetcher.fetched);
        // The set comparison above would hide a hash listed twice; equal lengths rule that out.
        EXPECT_EQ(rebuilt.missing.size(), fetcher.fetched.size());
        EXPECT_EQ(rebuilt.counts.localChunks + rebuilt.counts.fetchedChunks, server.index.chunks.size());
        // The chunks holding the changed bytes, and a chunk or two beside each
        // change until the cuts agree again.
        EXPECT_GE(rebuilt.counts.fetchedChunks, 1u);
        // For a single edit this allows four chunks beyond the overlapping ones, for the ten
        // assets 2 * 10 + 2 = 22.
        EXPECT_LE(rebuilt.counts.fetchedChunks, Overlapping(server.index, edit.ranges) + 2 * edit.ranges.size() + 2);
        EXPECT_LE(rebuilt.counts.fetchedBytes, edit.fetchLimit);

        // The tree road: only the group indexes of the groups the edit
        // touched come (one or two a place, one more where new chunks end a
        // group), and the index they make rebuilds the file exactly.
        std::string error;
        chunking::TChunkTree tree;
        ASSERT_TRUE(chunking::ParseChunkTree(ReadFile(server.folder + "/" + server.tree.index), edit.content.size(),
                                             &tree, &error))
            << error;
        // One chunk list of the installed file serves both steps below: resolving the tree against
        // it, and rebuilding from it with `chunked` set.
        chunking::TInstalled installed{disk::Wide(temp / "installed")};
        ASSERT_TRUE(chunking::ChunkFile(installed.path, &installed.chunks, &error)) << error;
        installed.chunked = true;
        // Where each group lies in the new file (a group may repeat).
        std::vector<std::vector<std::pair<size_t, size_t>>> placesOf(tree.groups.size());
        size_t offset = 0;
        // `order` names the groups in file order, so a running sum gives their offsets. Groups of
        // 100 and 50 bytes in the order 0, 1, 0 put group 0 at 0 and 150, and group 1 at 100.
        for (size_t g : tree.order) {
            placesOf[g].push_back({offset, tree.groups[g].bytes});
            offset += tree.groups[g].bytes;
        }
        // The edits widened by a chunk on either side, where cuts move.
        std::vector<std::pair<size_t, size_t>> touched;
        for (const auto& [at, length] : edit.ranges) {
            // Clamped to zero, as the unsigned subtraction would wrap for an edit close to the
            // start.
            const size_t from = at > chunking::MAX_CHUNK_SIZE ? at - chunking::MAX_CHUNK_SIZE : 0;
            // With a maximum chunk size of 4, an edit at 10 of length 3 gives from = 6 and a width
            // of 4 + 3 + 4 = 11, so the range ends at 17, four past the edit.
            touched.push_back({from, at - from + length + chunking::MAX_CHUNK_SIZE});
        }
        // A repeated group passes as soon as one of its places meets a widened edit.
        const auto overlaps = [&](size_t g) {
            for (const auto& [at, length] : placesOf[g]) {
                for (const auto& [from, width] : touched) {
                    if (at < from + width && from < at + length) {
                        return true;
                    }
                }
            }
            return false;
        };
        size_t groupsAsked = 0;
        const auto fromFolder = [&](const std::vector<const chunking::TGroupRef*>& wanted,
                                    std::vector<std::string>* texts) {
            for (const chunking::TGroupRef* group : wanted) {
                ++groupsAsked;
                // The subtraction turns the pointer back into a group number, which is valid only
                // while the pointers refer to elements of `tree.groups`; the vector must not grow
                // or be copied in between.
                EXPECT_TRUE(overlaps(static_cast<size_t>(group - tree.groups.data())))
                    << "a group no edit touched was fetched";
                // One text is appended for each wanted group, in the order of `wanted`.
                texts->push_back(ReadFile(server.folder + "/" + update::ChunkTreeUrl(group->indexhash)));
            }
        };
        chunking::TChunkIndex resolved;
        chunking::TTreeCounts treeCounts;
        ASSERT_TRUE(chunking::ResolveChunkTree(tree, installed.chunks, fromFolder, &resolved, &treeCounts, &error))
            << error;
        EXPECT_EQ(treeCounts.groupsFetched, groupsAsked);
        EXPECT_GE(groupsAsked, 1u);
        // The division drops the remainder: one edit with 20 fetched chunks allows 2 + 2 = 4
        // groups, with 7 chunks only 2.
        EXPECT_LE(groupsAsked, 2 * edit.ranges.size() + rebuilt.counts.fetchedChunks / 8);
        // A separate fetcher keeps the two roads apart, so that their sets of hashes can be
        // compared at the end.
        TFetcher treeFetcher{server.folder};
        TFunctionSource treeSource(treeFetcher.function());
        std::string treeBytes;
        chunking::TRebuildCounts treeRebuilt;
        ASSERT_TRUE(chunking::RebuildFromChunks(
            resolved, edit.content.size(), installed, treeSource,
            [&](const char* data, size_t length) {
                treeBytes.append(data, length);
                return true;
            },
            &treeRebuilt, &error))
            << error;
        EXPECT_TRUE(treeBytes == edit.content);
        EXPECT_EQ(treeFetcher.fetched, fetcher.fetched) << "the tree road fetched other chunks";
        // The next edit is published under the same name and has to start from an empty folder,
        // without the chunks of this one.
        fs::remove_all(server.folder);
    }
}

TEST(RebuildFromChunks, AnyInstalledContentWorks) {
    TTempFolder temp;
    const std::string content = test_support::SyntheticPack(1024 * 1024, 34, 4096, 128 * 1024);
    const TServer server = Publish(temp, "server", content);
    for (const std::string& installed : {std::string(), std::string("tiny"), test_support::RandomBytes(300000, 35),
                                         content}) {
        SCOPED_TRACE(installed.size());
        WriteFile(temp / "installed", installed);
        TFetcher fetcher{server.folder};
        const TRebuilt rebuilt = Rebuild(server, content.size(), temp / "installed", fetcher.function());
        ASSERT_TRUE(rebuilt.done) << rebuilt.error;
        EXPECT_TRUE(rebuilt.bytes == content);
        // All or nothing: the identical file supplies every chunk, while the empty, tiny and
        // random ones share none with the content.
        EXPECT_EQ(rebuilt.counts.fetchedChunks, installed == content ? 0u : server.index.chunks.size());
    }
}

// A file changed by another program between chunking and reading back is
// never copied: the chunk is fetched instead.
TEST(RebuildFromChunks, ALocalFileChangedUnderwayCostsAFetchNotAWrongByte) {
    TTempFolder temp;
    const std::string content = test_support::SyntheticPack(2 * 1024 * 1024, 36, 4096, 128 * 1024);
    std::string changed = content;
    // The difference at the start makes the first chunk missing locally. Without it nothing would
    // be fetched, and the file would never be rewritten by the fetch below.
    changed.replace(0, 100, std::string(100, 'x'));
    const TServer server = Publish(temp, "server", changed);
    WriteFile(temp / "installed", content);
    TFetcher fetcher{server.folder};
    auto serve = fetcher.function();
    bool spoiled = false;
    auto spoilingFetch = [&](const chunking::TChunkRef& chunk, std::string* packed, std::string* error) {
        if (!spoiled) {
            // Rewrite the installed file in place: every later chunk differs.
            std::string other = content;
            std::reverse(other.begin(), other.end());
            // Mode r+b overwrites without truncating, and the reversed content has the same
            // length, so the file's size gives no hint of the change.
            FILE* file = std::fopen((temp / "installed").c_str(), "r+b");
            std::fwrite(other.data(), 1, other.size(), file);
            // Closing flushes the buffered bytes, so the rewrite is in the file before this fetch
            // returns.
            std::fclose(file);
            spoiled = true;
        }
        return serve(chunk, packed, error);
    };
    const TRebuilt rebuilt = Rebuild(server, changed.size(), temp / "installed", spoilingFetch);
    ASSERT_TRUE(rebuilt.done) << rebuilt.error;
    EXPECT_TRUE(rebuilt.bytes == changed);
    // Even chunks that were found locally at first end up fetched, since their bytes are gone by
    // the time they are read back.
    EXPECT_EQ(rebuilt.counts.fetchedChunks, server.index.chunks.size());
}

TEST(RebuildFromChunks, RefusesWhatCannotBeTrusted) {
    TTempFolder temp;
    const std::string content = test_support::SyntheticPack(1024 * 1024, 37, 4096, 128 * 1024);
    const TServer server = Publish(temp, "server", content);
    const TServer other = Publish(temp, "other", test_support::RandomBytes(1024 * 1024, 38));
    // Shares no chunk with the content, so the first chunk of the index has to be fetched and is
    // the one the damage errors name.
    WriteFile(temp / "installed", "nothing in common");
    const std::string first = server.index.chunks[0].hash;
    TFetcher good{server.folder};
    TFetcher foreign{other.folder};
    auto serve = good.function();
    auto serveForeign = foreign.function();
    auto swapped = [&](const chunking::TChunkRef& chunk, std::string* packed, std::string* error) {
        // Right size claim, wrong content: another file's chunk in its place.
        chunking::TChunkRef wrong = other.index.chunks[0];
        (void)chunk;
        return serveForeign(wrong, packed, error);
    };
    auto padded = [&](const chunking::TChunkRef& chunk, std::string* packed, std::string* error) {
        const bool served = serve(chunk, packed, error);
        // One byte more than the server holds is enough to make the chunk damaged, although the
        // fetch itself reports success.
        packed->push_back('\0');
        return served;
    };
    auto missing = [&](const chunking::TChunkRef& chunk, std::string* packed, std::string* error) {
        // The comma expression sets the error and yields false. Only the last chunk of the index
        // fails, so the chunks before it are served normally.
        return chunk.hash == server.index.chunks.back().hash ? (*error = "404", false) : serve(chunk, packed, error);
    };
    // Returns true, so the refusal has to come from the check of the bytes and not from a failed
    // fetch.
    auto garbage = [&](const chunking::TChunkRef&, std::string* packed, std::string*) {
        *packed = "not lzma at all";
        return true;
    };
    struct TCase {
        const char* name;
        uint64_t unpackedSize;
        TFetchChunk fetch;
        std::string installed;
        // Compared as a whole text, so a reworded message in the rebuild fails the case.
        std::string error;
    };
    const std::vector<TCase> cases = {
        {"a chunk whose content differs from its hash", content.size(), swapped, temp / "installed",
         "chunk " + first + " is damaged"},
        {"a chunk larger than the index says", content.size(), padded, temp / "installed",
         "chunk " + first + " is damaged"},
        {"a chunk that is no LZMA", content.size(), garbage, temp / "installed", "chunk " + first + " is damaged"},
        {"a chunk missing on the server", content.size(), missing, temp / "installed",
         "chunk " + server.index.chunks.back().hash + " could not be fetched: 404"},
        {"an index that claims more than the file", content.size() - 1, serve, temp / "installed",
         "the chunk index holds " + std::to_string(content.size()) + " bytes, not " +
             std::to_string(content.size() - 1)},
        {"no installed file", content.size(), serve, temp / "missing", temp / "missing" + " cannot be read"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TRebuilt rebuilt = Rebuild(server, c.unpackedSize, c.installed, c.fetch);
        EXPECT_FALSE(rebuilt.done);
        EXPECT_EQ(rebuilt.error, c.error);
    }

    // A full disk or a cancel stops the build with its own text.
    chunking::TRebuildCounts counts;
    std::string error;
    // `keepGoing` stays empty here, which leaves the refusing writer as the only reason to stop.
    TFunctionSource plain(serve);
    EXPECT_FALSE(chunking::RebuildFromChunks(
        server.index, content.size(), {disk::Wide(temp / "installed")}, plain,
        [](const char*, size_t) { return false; }, &counts, &error));
    EXPECT_EQ(error, "the rebuilt file cannot be written");
    TFunctionSource stopping(serve);
    // Here the writer accepts everything and the progress callback alone ends the build.
    stopping.keepGoing = [](uint64_t, uint64_t) { return false; };
    EXPECT_FALSE(chunking::RebuildFromChunks(
        server.index, content.size(), {disk::Wide(temp / "installed")}, stopping,
        [](const char*, size_t) { return true; }, &counts, &error));
    // `error` still held the writer's text before this call, so the check also proves that it was
    // replaced.
    EXPECT_EQ(error, "the rebuild was stopped");
}

}  // namespace
