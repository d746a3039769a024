/*
 * Takes chunk indexes through the whole life of a chunk tree: BuildChunkTree splits an index into
 * groups, ParseChunkTree reads the tree's text back, and ResolveChunkTree turns it into a full
 * index again from installed chunks and fetched group indexes. An in-memory server keyed by hash
 * plays the part of the download and counts what is asked of it. The refusal tests write tree
 * bytes by hand or spoil built ones, and compare the exact error text, so that a case refused for
 * a different reason fails.
 */
#include "chunking/chunk_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/sha256.h"

namespace {

using chunking::TChunkIndex;
using chunking::TChunkRef;

// Lower-case hex, the form in which chunk hashes, group keys and group index hashes are compared
// throughout these tests.
std::string HashOf(const std::string& text) {
    return update::Sha256Hex(text.data(), text.size());
}

// An index of `count` chunks named by `seed`, of full size but the last.
TChunkIndex Index(size_t count, const std::string& seed, uint64_t last = 1000) {
    // The hashes depend on `seed` and position alone, so the same arguments give the same index
    // and the same group borders on every run. A count of 0 gives an index without chunks.
    TChunkIndex index;
    uint64_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        // With a count of 1 the first chunk is also the last and takes `last` bytes. A caller that
        // puts more chunks behind these must pass a full size for `last`, since a short chunk may
        // only end a file.
        const uint64_t size = i + 1 == count ? last : chunking::AVERAGE_CHUNK_SIZE;
        index.chunks.push_back({HashOf(seed + std::to_string(i)), size, 1000 + i, offset});
        offset += size;
    }
    return index;
}

// Since chunks lie end to end, this is both the file's size and the offset at which a further
// chunk would start.
uint64_t SizeOf(const TChunkIndex& index) {
    uint64_t size = 0;
    for (const TChunkRef& chunk : index.chunks) {
        size += chunk.size;
    }
    return size;
}

// Fetches group indexes out of a map of texts by hash, counting them.
struct TGroupServer {
    std::map<std::string, std::string> texts;
    size_t fetched = 0;

    // The returned function points back at this server, so the server must outlive it and stay
    // where it is. Texts changed after this call are still seen, because the map is read at each
    // fetch.
    chunking::TFetchGroups function() {
        return [this](const std::vector<const chunking::TGroupRef*>& wanted, std::vector<std::string>* out) {
            out->clear();
            for (const chunking::TGroupRef* group : wanted) {
                ++fetched;
                const auto found = texts.find(group->indexhash);
                // A hash that is not in the map gives an empty text instead of being skipped. Thus
                // `out` keeps one text per wanted group in the same order, and a gap cannot shift
                // later texts onto the wrong group.
                out->push_back(found == texts.end() ? std::string() : found->second);
            }
        };
    }
};

// Relies on groupTexts running parallel to tree.groups: text g is the index of group g, filed
// under the hash the tree names for it.
TGroupServer Serve(const chunking::TBuiltTree& built) {
    TGroupServer server;
    for (size_t g = 0; g < built.tree.groups.size(); ++g) {
        server.texts[built.tree.groups[g].indexhash] = built.groupTexts[g];
    }
    return server;
}

// Describes a file already on disk that is cut exactly as `index` says. Only offset, size and hash
// are passed on; the packed size is left behind.
std::vector<chunking::TChunk> Installed(const TChunkIndex& index) {
    std::vector<chunking::TChunk> chunks;
    for (const TChunkRef& chunk : index.chunks) {
        chunks.push_back({chunk.offset, chunk.size, chunk.hash});
    }
    return chunks;
}

// The packed size is not compared, because chunks resolved from an installed file were given none.
// The ASSERT leaves only this helper, not the calling test, but it does keep the loop from reading
// past the shorter list.
void ExpectSameChunks(const TChunkIndex& a, const TChunkIndex& b) {
    ASSERT_EQ(a.chunks.size(), b.chunks.size());
    for (size_t i = 0; i < a.chunks.size(); ++i) {
        EXPECT_EQ(a.chunks[i].hash, b.chunks[i].hash) << i;
        EXPECT_EQ(a.chunks[i].size, b.chunks[i].size) << i;
        EXPECT_EQ(a.chunks[i].offset, b.chunks[i].offset) << i;
    }
}

TEST(ChunkTree, ReadsWhatTheBuilderBuildsAndResolvesToTheWholeIndex) {
    // Ten repeats of one run of chunks make groups that repeat (a group ends
    // after at most MAX_GROUP_CHUNKS chunks whatever the hashes say).
    TChunkIndex repeated;
    // The last chunk is given the full size too, as a short one could not stand in the middle of
    // the repeated file.
    const TChunkIndex run = Index(chunking::MAX_GROUP_CHUNKS, "same", chunking::AVERAGE_CHUNK_SIZE);
    for (int copy = 0; copy < 3; ++copy) {
        for (const TChunkRef& chunk : run.chunks) {
            // The offset is the sum of what has been added so far, taken before this chunk goes
            // in. The offsets in `run` would start again at 0 with each copy.
            repeated.chunks.push_back({chunk.hash, chunk.size, chunk.packedsize, SizeOf(repeated)});
        }
    }
    // Besides the ordinary long file, this covers a single short chunk, groups that repeat, and an
    // empty file whose tree has no groups.
    for (const TChunkIndex& index : {Index(1, "one"), Index(3000, "many"), repeated, TChunkIndex()}) {
        SCOPED_TRACE(index.chunks.size());
        const chunking::TBuiltTree built = chunking::BuildChunkTree(index);
        chunking::TChunkTree tree;
        std::string error;
        ASSERT_TRUE(chunking::ParseChunkTree(built.text, SizeOf(index), &tree, &error)) << error;
        EXPECT_EQ(tree.order, built.tree.order);
        ASSERT_EQ(tree.groups.size(), built.tree.groups.size());
        EXPECT_LE(built.text.size(), chunking::MaxChunkTreeSize(SizeOf(index)));
        for (size_t g = 0; g < tree.groups.size(); ++g) {
            EXPECT_EQ(tree.groups[g].key, built.tree.groups[g].key);
            // The tree vouches for each group index by hash and size, which is what lets
            // ResolveChunkTree check a fetched text.
            EXPECT_EQ(tree.groups[g].indexhash, HashOf(built.groupTexts[g]));
            EXPECT_EQ(tree.groups[g].indexsize, built.groupTexts[g].size());
            EXPECT_LE(tree.groups[g].indexsize, chunking::MaxGroupIndexSize(tree.groups[g].count));
        }
        // Nothing installed: every group comes, and the whole index with it.
        TGroupServer server = Serve(built);
        TChunkIndex resolved;
        chunking::TTreeCounts counts;
        ASSERT_TRUE(chunking::ResolveChunkTree(tree, {}, server.function(), &resolved, &counts, &error)) << error;
        ExpectSameChunks(resolved, index);
        EXPECT_EQ(counts.groupsFetched, tree.groups.size());
        // Counted against the distinct groups, not against `order`: a group that occurs several
        // times in the file is fetched once.
        EXPECT_EQ(server.fetched, tree.groups.size());
        // All installed: nothing comes.
        TGroupServer none;
        // This server has no texts at all, so the index can only come from the installed chunks.
        // `resolved` still holds the previous result and must be replaced.
        ASSERT_TRUE(chunking::ResolveChunkTree(tree, Installed(index), none.function(), &resolved, &counts, &error));
        ExpectSameChunks(resolved, index);
        EXPECT_EQ(none.fetched, 0u);
        EXPECT_EQ(counts.groupsHeld, tree.groups.size());
    }
    // A group that repeats is listed once and then referred to.
    chunking::TChunkTree tree;
    std::string error;
    ASSERT_TRUE(chunking::ParseChunkTree(chunking::BuildChunkTree(repeated).text, SizeOf(repeated), &tree, &error));
    // `order` has an element for each place in the file and `groups` one for each distinct group,
    // so any repeat makes `groups` the shorter.
    EXPECT_LT(tree.groups.size(), tree.order.size());
    // 3000 chunks make about 47 groups of about 64.
    const chunking::TBuiltTree many = chunking::BuildChunkTree(Index(3000, "many"));
    // The limits are wide because the hashes decide where groups end: more than 20 groups means
    // under 150 chunks on average, fewer than 100 means over 30.
    EXPECT_GT(many.tree.groups.size(), 20u);
    EXPECT_LT(many.tree.groups.size(), 100u);
}

// A tree's and a group index's bytes, written by hand.
struct TText {
    std::string bytes;

    // Seven bits to a byte, lowest first, with the high bit set on every byte but the last. 65536
    // becomes 0x80 0x80 0x04, and 0 is a single zero byte. Like the other writers it returns the
    // object, so that an entry can be written as one chain.
    TText& number(uint64_t value) {
        while (value >= 0x80) {
            bytes.push_back(static_cast<char>((value & 0x7F) | 0x80));
            value >>= 7;
        }
        bytes.push_back(static_cast<char>(value));
        return *this;
    }
    TText& raw(const std::string& text) {
        bytes += text;
        return *this;
    }
    // Packs two hex digits into each byte, so the 64 digits take 32 bytes. `hex` must have all 64
    // digits, as std::stoi throws on an empty piece.
    TText& hash(const std::string& hex) {
        for (size_t i = 0; i < 64; i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return *this;
    }
    // Kind byte 0, then key, index hash, chunk count, bytes covered and index size. The index hash
    // is simply the hash of the key's text; ParseChunkTree sees no group index and so cannot
    // compare it with one.
    TText& group(const std::string& key, uint64_t count, uint64_t size, uint64_t indexSize) {
        bytes.push_back('\0');
        return hash(key).hash(HashOf(key)).number(count).number(size).number(indexSize);
    }
    // Kind byte 1, then the position of the entry meant, counted from 0. It must be an earlier
    // entry, which rules out cycles.
    TText& repeat(uint64_t entry) {
        bytes.push_back('\1');
        return number(entry);
    }
};

TEST(ParseChunkTree, RefusesWhatIsMalformed) {
    const std::string K1 = HashOf("k1");
    const std::string K2 = HashOf("k2");
    const std::string head = chunking::CHUNK_TREE_HEADER;
    const uint64_t S = chunking::AVERAGE_CHUNK_SIZE;
    // The largest index a group of one chunk may have, so fits + 1 is the smallest size that is
    // refused as oversize.
    const uint64_t fits = chunking::MaxGroupIndexSize(1);
    struct TCase {
        const char* name;
        std::string text;
        uint64_t size;
        std::string error;
    };
    // Entries count from 0, and bytes left over are reported as the entry after the last. A group
    // of 513 chunks is one over the limit. The short first group is reported at entry 1, since its
    // 100 bytes would be allowed if nothing followed; the sizes there do add up to S + 100.
    const std::vector<TCase> cases = {
        {"empty", "", 0, "the chunk tree has no header"},
        {"the whole index's header", "brevarn-chunks 1\n", 0, "the chunk tree has no header"},
        {"no count", head, 0, "entry 0 of the chunk tree is malformed"},
        {"an entry short", TText().raw(head).number(1).bytes, S, "entry 0 of the chunk tree is malformed"},
        {"an unknown kind", TText().raw(head).number(1).raw("\x02").bytes, S, "entry 0 of the chunk tree is malformed"},
        {"a count of 0", TText().raw(head).number(1).group(K1, 0, S, fits).bytes, S,
         "entry 0 of the chunk tree is malformed"},
        {"more chunks than a group holds", TText().raw(head).number(1).group(K1, 513, 513 * S, fits).bytes, 513 * S,
         "entry 0 of the chunk tree is malformed"},
        {"bytes its chunks cannot hold", TText().raw(head).number(1).group(K1, 1, 300000, fits).bytes, 300000,
         "entry 0 of the chunk tree is malformed"},
        {"a number not in its shortest form",
         TText().raw(head).number(1).raw(std::string(1, '\0')).hash(K1).hash(K1).raw("\x81\x00").bytes, S,
         "entry 0 of the chunk tree is malformed"},
        {"bytes after the last entry", TText().raw(head).number(1).group(K1, 1, S, fits).raw("x").bytes, S,
         "entry 1 of the chunk tree is malformed"},
        {"an oversize group index", TText().raw(head).number(1).group(K1, 1, S, fits + 1).bytes, S,
         "entry 0 of the chunk tree names an oversize group index"},
        {"a group listed twice", TText().raw(head).number(2).group(K1, 1, S, fits).group(K1, 1, S, fits).bytes, 2 * S,
         "entry 1 of the chunk tree lists group " + K1 + " again"},
        {"a reference to itself", TText().raw(head).number(2).group(K1, 1, S, fits).repeat(1).bytes, 2 * S,
         "entry 1 of the chunk tree refers to itself"},
        {"a reference to a later entry (a cycle)", TText().raw(head).number(2).repeat(1).group(K1, 1, S, fits).bytes,
         2 * S, "entry 0 of the chunk tree refers to a later entry"},
        {"sizes that fall short of the file", TText().raw(head).number(1).group(K1, 1, S, fits).bytes, S + 1,
         "the chunk tree holds 65536 bytes, not 65537"},
        {"sizes past the file", TText().raw(head).number(2).group(K1, 1, S, fits).group(K2, 1, S, fits).bytes, S + 1,
         "the chunk tree holds more than 65537 bytes"},
        {"more entries than the file has chunks", TText().raw(head).number(6).bytes, S,
         "entry 0 of the chunk tree is malformed"},
        {"a short group before the last",
         TText().raw(head).number(2).group(K1, 1, 100, fits).group(K2, 1, S, fits).bytes, S + 100,
         "entry 1 of the chunk tree is malformed"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        chunking::TChunkTree tree;
        std::string error;
        EXPECT_FALSE(chunking::ParseChunkTree(c.text, c.size, &tree, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(ParseChunkGroup, RefusesAGroupIndexThatIsNotItsGroup) {
    const TChunkIndex index = Index(3, "g", chunking::AVERAGE_CHUNK_SIZE);
    const chunking::TBuiltTree built = chunking::BuildChunkTree(index);
    // Three chunks must land in one group, or the group taken below would not stand for the whole
    // index.
    ASSERT_EQ(built.tree.groups.size(), 1u);
    const chunking::TGroupRef group = built.tree.groups[0];
    const std::string text = built.groupTexts[0];
    const std::string head = chunking::CHUNK_GROUP_HEADER;
    chunking::TGroupRef fewer = group;
    fewer.count = 2;
    chunking::TGroupRef larger = group;
    // The chunks cover 3 * 65536 = 196608 bytes, so this reference asks for 196609.
    larger.bytes += 1;
    chunking::TGroupRef other = group;
    other.key = HashOf("another group");
    std::string swapped = text;
    // Exchanging two bytes leaves the length alone, and the text still reads as three chunks with
    // the right total. What refuses it is the key, which therefore has to follow from the chunks
    // that were read.
    std::swap(swapped[head.size() + 1], swapped[head.size() + 1 + 40]);
    struct TCase {
        const char* name;
        std::string text;
        chunking::TGroupRef group;
        std::string error;
    };
    const std::vector<TCase> cases = {
        {"no header", text.substr(1), group, "the group index has no header"},
        {"cut short", text.substr(0, text.size() - 1), group, "chunk 2 of the group index is malformed"},
        {"a byte more", text + "x", group, "chunk 3 of the group index is malformed"},
        {"another count", text, fewer, "the group index holds 3 chunks, not 2"},
        {"sizes that do not add up", text, larger,
         "the group index holds 196608 bytes, not " + std::to_string(larger.bytes)},
        {"another group's key", text, other, "the group index is not group " + other.key},
        {"chunks in another order", swapped, group, "the group index is not group " + group.key},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TChunkRef> chunks;
        std::string error;
        EXPECT_FALSE(chunking::ParseChunkGroup(c.text, c.group, &chunks, &error));
        EXPECT_EQ(error, c.error);
    }
    std::vector<TChunkRef> chunks;
    std::string error;
    // The unspoiled text with its own reference is accepted, which shows that the refusals above
    // come from the one thing each case changed.
    EXPECT_TRUE(chunking::ParseChunkGroup(text, group, &chunks, &error)) << error;
}

// A group index missing or damaged on the server fails the tree with its
// own text: the launcher then takes the whole file.
TEST(ResolveChunkTree, AMissingOrBadGroupIndexFails) {
    const TChunkIndex index = Index(600, "file");
    const chunking::TBuiltTree built = chunking::BuildChunkTree(index);
    chunking::TChunkTree tree = built.tree;
    // The cases below take the text of group 1 as well as group 0, so a tree of a single group
    // must stop the test here.
    ASSERT_GT(tree.groups.size(), 2u);
    const std::string first = tree.groups[0].indexhash;
    const std::string& firstText = built.groupTexts[0];
    struct TCase {
        const char* name;
        std::function<void(TGroupServer*)> spoil;
        std::string error;
    };
    // The size is checked before the hash: an added byte is reported as a wrong length, while a
    // flipped bit keeps the length and is reported as another hash. For another group's index the
    // expected text depends on whether the two indexes happen to be equally long.
    const std::vector<TCase> cases = {
        {"missing", [&](TGroupServer* s) { s->texts.erase(first); }, "group index " + first + " could not be fetched"},
        {"a byte more", [&](TGroupServer* s) { s->texts[first] += "x"; },
         "group index " + first + " is damaged: it holds " + std::to_string(firstText.size() + 1) + " bytes, not " +
             std::to_string(firstText.size())},
        {"another group's index", [&](TGroupServer* s) { s->texts[first] = built.groupTexts[1]; },
         "group index " + first + " is damaged: " +
             (built.groupTexts[1].size() == firstText.size()
                  ? std::string("another hash")
                  : "it holds " + std::to_string(built.groupTexts[1].size()) + " bytes, not " +
                        std::to_string(firstText.size()))},
        {"a byte changed", [&](TGroupServer* s) { s->texts[first].back() ^= 1; },
         "group index " + first + " is damaged: another hash"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh server, so the damage done by one does not reach the next.
        TGroupServer server = Serve(built);
        c.spoil(&server);
        TChunkIndex resolved;
        chunking::TTreeCounts counts;
        std::string error;
        // With nothing installed every group has to be fetched, so the spoiled first group cannot
        // be passed over.
        EXPECT_FALSE(chunking::ResolveChunkTree(tree, {}, server.function(), &resolved, &counts, &error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
