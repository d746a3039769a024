/*
 * Turns a chunk index into a compact binary tree of content-cut groups, reads such trees and group
 * indexes back strictly, and rebuilds a full index from a tree plus the chunks of an installed
 * file. Building and resolving both cut with GroupRanges and name groups with GroupKey, so equal
 * runs of chunks get equal keys on either side without any exchange. ParseChunkTree comes first
 * and bounds what may be fetched; ResolveChunkTree then fetches the groups not held, passes each
 * text through ParseChunkGroup and lays all groups out in file order. Nothing is kept between
 * calls.
 */
#include "chunking/chunk_tree.h"

#include <map>
#include <set>

#include "crypto/hash_text.h"
#include "crypto/sha256.h"

namespace chunking {

namespace {

constexpr size_t HASH_BYTES = 32;
// The first byte of a tree entry, which decides how the rest of it is read; ParseChunkTree rejects
// other values.
constexpr unsigned char GROUP_ENTRY = 0x00;
constexpr unsigned char REPEAT_ENTRY = 0x01;
// A LEB128 number of 64 bits takes at most ten bytes.
constexpr uint64_t MAX_NUMBER_BYTES = 10;

// Writes seven bits a byte, lowest first, with the top bit set on every byte but the last. 300
// becomes 0xAC 0x02: 300 & 0x7F is 0x2C, plus 0x80, then 300 >> 7 is 2. Zero still takes one byte.
void PutNumber(uint64_t value, std::string* out) {
    while (value >= 0x80) {
        out->push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

// The length PutNumber would write, so the two loops must stay in step: 127 takes one byte, 128
// takes two. The size limits below are built on it.
uint64_t NumberBytes(uint64_t value) {
    uint64_t bytes = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++bytes;
    }
    return bytes;
}

// Right only for 0-9 and a-f; an uppercase digit would give a wrong value, not an error.
int HexDigit(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// The 32 bytes of a hash text (which IsHashText accepted).
void PutHash(const std::string& hash, std::string* out) {
    for (size_t i = 0; i < HASH_BYTES; ++i) {
        out->push_back(static_cast<char>(HexDigit(hash[2 * i]) * 16 + HexDigit(hash[2 * i + 1])));
    }
}

// Reads binary text from `at` on, never past its end.
struct TReader {
    // A reference, so the text must outlive the reader. `at` must start within the text, or the
    // subtraction in hash() would wrap.
    const std::string& text;
    size_t at = 0;

    // Reads one LEB128 number and fails when it is cut off, too long, not in its shortest form or
    // above `largest`. A failed read may leave `at` advanced, so callers give up instead of trying
    // again.
    bool number(uint64_t largest, uint64_t* value) {
        uint64_t result = 0;
        for (uint64_t i = 0; i < MAX_NUMBER_BYTES && at < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[at++]);
            const uint64_t bits = byte & 0x7F;
            // Nine bytes carry 63 bits, so the tenth may add just bit 63; anything more would be
            // lost in the shift.
            if (i == 9 && bits > 1) {
                return false;
            }
            // For 0xAC 0x02 this gives 0x2C, then 0x2C | 2 << 7, which is 300.
            result |= bits << (7 * i);
            if ((byte & 0x80) == 0) {
                // The shortest form only: one text for one number.
                if (i > 0 && bits == 0) {
                    // 0x80 0x00 would be a second spelling of 0. A single 0x00 has i == 0 and
                    // passes.
                    return false;
                }
                *value = result;
                return result <= largest;
            }
        }
        // The text ended inside the number, or its tenth byte still announced another.
        return false;
    }

    bool hash(std::string* value) {
        if (text.size() - at < HASH_BYTES) {
            return false;
        }
        *value = update::HexText(reinterpret_cast<const unsigned char*>(text.data() + at), HASH_BYTES);
        at += HASH_BYTES;
        return true;
    }

    bool byte(unsigned char* value) {
        if (at >= text.size()) {
            return false;
        }
        *value = static_cast<unsigned char>(text[at++]);
        return true;
    }
};

// Looks at the last byte of the hash, its last two digits: one ending in "40" or "c0" ends a
// group, one ending in "20" does not, since 0x20 & 0x3F is not zero.
bool EndsGroup(const std::string& hash) {
    return (static_cast<unsigned>(HexDigit(hash[62]) * 16 + HexDigit(hash[63])) & GROUP_END_MASK) == 0;
}

// Whether a group of `count` chunks can hold `bytes`: each chunk holds 1 to
// MAX_CHUNK_SIZE bytes, and all but the file's last at least MIN_CHUNK_SIZE.
bool BytesFit(uint64_t count, uint64_t bytes) {
    // `count` must be at least 1, or count - 1 wraps. Three chunks need two full minimums plus one
    // byte, and hold at most three maximums.
    return bytes >= (count - 1) * MIN_CHUNK_SIZE + 1 && bytes <= count * MAX_CHUNK_SIZE;
}

std::string Entry(size_t n) {
    return "entry " + std::to_string(n) + " of the chunk tree ";
}

std::string GroupText(const std::vector<TChunkRef>& chunks, size_t begin, size_t end) {
    std::string text = CHUNK_GROUP_HEADER;
    PutNumber(end - begin, &text);
    for (size_t i = begin; i < end; ++i) {
        PutHash(chunks[i].hash, &text);
        PutNumber(chunks[i].size, &text);
        PutNumber(chunks[i].packedsize, &text);
    }
    return text;
}

}  // namespace

// A cut depends only on the hashes since the previous cut, so after an edit the ranges fall back
// in step at the next hash that ends a group. The ranges are never empty and cover the chunks
// without gaps.
std::vector<std::pair<size_t, size_t>> GroupRanges(const std::vector<TChunkRef>& chunks) {
    std::vector<std::pair<size_t, size_t>> ranges;
    size_t begin = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // i + 1 - begin counts chunk i itself. With 1000 chunks and no hash that ends a group, the
        // ranges are [0, 512) and [512, 1000).
        if (EndsGroup(chunks[i].hash) || i + 1 - begin == MAX_GROUP_CHUNKS || i + 1 == chunks.size()) {
            ranges.emplace_back(begin, i + 1);
            begin = i + 1;
        }
    }
    return ranges;
}

// Packed sizes stay out of the key, because an installed file's chunks do not tell them; with them
// in, no installed group could be matched. Changing what is hashed here changes every key.
std::string GroupKey(const std::vector<TChunkRef>& chunks, size_t begin, size_t end) {
    std::string bytes;
    bytes.reserve((end - begin) * (HASH_BYTES + 3));
    for (size_t i = begin; i < end; ++i) {
        PutHash(chunks[i].hash, &bytes);
        PutNumber(chunks[i].size, &bytes);
    }
    return update::Sha256Hex(bytes.data(), bytes.size());
}

// An upper limit: smaller sizes have shorter numbers. ParseChunkTree holds each entry's index size
// against it, so it must never fall below what GroupText can write.
uint64_t MaxGroupIndexSize(uint64_t count) {
    return std::char_traits<char>::length(CHUNK_GROUP_HEADER) + NumberBytes(MAX_GROUP_CHUNKS) +
           count * (HASH_BYTES + NumberBytes(MAX_CHUNK_SIZE) + NumberBytes(MAX_PACKED_CHUNK_SIZE));
}

uint64_t MaxChunkTreeSize(uint64_t unpackedSize) {
    // Every chunk a group of its own, each entry as long as one can be.
    const uint64_t entries = unpackedSize / MIN_CHUNK_SIZE + 1;
    // Measured on a group entry: kind byte, key, index hash and three numbers. A repeat entry is a
    // kind byte and one number, far shorter.
    const uint64_t longest = 1 + 2 * HASH_BYTES + NumberBytes(MAX_GROUP_CHUNKS) +
                             NumberBytes(MAX_GROUP_CHUNKS * MAX_CHUNK_SIZE) +
                             NumberBytes(MaxGroupIndexSize(MAX_GROUP_CHUNKS));
    return std::char_traits<char>::length(CHUNK_TREE_HEADER) + MAX_NUMBER_BYTES + entries * longest;
}

TBuiltTree BuildChunkTree(const TChunkIndex& index) {
    TBuiltTree built;
    built.text = CHUNK_TREE_HEADER;
    const std::vector<std::pair<size_t, size_t>> ranges = GroupRanges(index.chunks);
    PutNumber(ranges.size(), &built.text);
    // Entry numbers and indexes into `groups` drift apart once a group repeats. Groups A A B B
    // give entries 0, repeat of 0, 2, repeat of 2, but the order 0 0 1 1.
    std::map<std::string, size_t> firstEntry;  // key -> entry number
    for (size_t n = 0; n < ranges.size(); ++n) {
        const auto [begin, end] = ranges[n];
        TGroupRef group;
        group.key = GroupKey(index.chunks, begin, end);
        const auto [known, added] = firstEntry.emplace(group.key, n);
        if (!added) {
            built.text.push_back(static_cast<char>(REPEAT_ENTRY));
            PutNumber(known->second, &built.text);
            // Goes through `order` to turn the entry number into a group index: in A A B B, entry
            // 3 repeats entry 2, and order[2] is 1.
            built.tree.order.push_back(built.tree.order[known->second]);
            continue;
        }
        std::string text = GroupText(index.chunks, begin, end);
        group.indexhash = update::Sha256Hex(text.data(), text.size());
        group.count = end - begin;
        for (size_t i = begin; i < end; ++i) {
            group.bytes += index.chunks[i].size;
        }
        group.indexsize = text.size();
        built.text.push_back(static_cast<char>(GROUP_ENTRY));
        PutHash(group.key, &built.text);
        PutHash(group.indexhash, &built.text);
        PutNumber(group.count, &built.text);
        PutNumber(group.bytes, &built.text);
        PutNumber(group.indexsize, &built.text);
        // Takes the index before the group is appended. `groups` and `groupTexts` grow together,
        // so one index serves both.
        built.tree.order.push_back(built.tree.groups.size());
        built.tree.groups.push_back(std::move(group));
        built.groupTexts.push_back(std::move(text));
    }
    return built;
}

bool ParseChunkTree(const std::string& text, uint64_t unpackedSize, TChunkTree* tree, std::string* error) {
    const std::string header = CHUNK_TREE_HEADER;
    if (text.compare(0, header.size(), header) != 0) {
        *error = "the chunk tree has no header";
        return false;
    }
    tree->groups.clear();
    tree->order.clear();
    // The comparison above proved that the text is at least as long as the header, so the reader
    // starts within it.
    TReader reader{text, header.size()};
    uint64_t entries = 0;
    // Every entry holds a chunk at least, and only the file's last chunk may
    // be short: the count is bounded by the file's size.
    if (!reader.number(unpackedSize / MIN_CHUNK_SIZE + 1, &entries)) {
        *error = Entry(0) + "is malformed";
        return false;
    }
    // Catches a key listed twice as a full entry; a repeat has to use the short form, which keeps
    // `groups` distinct.
    std::map<std::string, size_t> groupOf;  // key -> index into groups
    uint64_t total = 0;
    bool shortSeen = false;  // an entry whose chunks hold less than their minimum
    for (uint64_t n = 0; n < entries; ++n) {
        unsigned char kind = 0;
        // `shortSeen` is about the entry before this one. Testing it here lets a short group stand
        // last and rejects whatever follows it.
        if (!reader.byte(&kind) || shortSeen) {
            *error = Entry(n) + "is malformed";
            return false;
        }
        size_t place = 0;
        if (kind == REPEAT_ENTRY) {
            uint64_t earlier = 0;
            // No limit is needed on the read, since the two comparisons below leave only numbers
            // under n.
            if (!reader.number(UINT64_MAX, &earlier)) {
                *error = Entry(n) + "is malformed";
                return false;
            }
            if (earlier == n) {
                *error = Entry(n) + "refers to itself";
                return false;
            }
            if (earlier > n) {
                *error = Entry(n) + "refers to a later entry";
                return false;
            }
            // `order` holds exactly n places at this point, so an earlier entry's number is always
            // a valid index, also when that entry is itself a repeat.
            place = tree->order[earlier];
        } else if (kind == GROUP_ENTRY) {
            TGroupRef group;
            // The order of the tests matters: the count is known to be nonzero before BytesFit
            // subtracts from it. An index size of zero is refused because an empty text means a
            // failed fetch in ResolveChunkTree.
            if (!reader.hash(&group.key) || !reader.hash(&group.indexhash) ||
                !reader.number(MAX_GROUP_CHUNKS, &group.count) || group.count == 0 ||
                !reader.number(MAX_GROUP_CHUNKS * MAX_CHUNK_SIZE, &group.bytes) ||
                !BytesFit(group.count, group.bytes) || !reader.number(UINT64_MAX, &group.indexsize) ||
                group.indexsize == 0) {
                *error = Entry(n) + "is malformed";
                return false;
            }
            // Bounds the fetch by the chunk count, before anything is downloaded.
            if (group.indexsize > MaxGroupIndexSize(group.count)) {
                *error = Entry(n) + "names an oversize group index";
                return false;
            }
            if (groupOf.count(group.key)) {
                *error = Entry(n) + "lists group " + group.key + " again";
                return false;
            }
            place = tree->groups.size();
            groupOf.emplace(group.key, place);
            tree->groups.push_back(std::move(group));
        } else {
            *error = Entry(n) + "is malformed";
            return false;
        }
        const TGroupRef& group = tree->groups[place];
        // Falling below the minimum for its count means that the group has a short chunk, which
        // only the end of the file may have. Repeats are tested too.
        shortSeen = group.bytes < group.count * MIN_CHUNK_SIZE;
        tree->order.push_back(place);
        total += group.bytes;
        // Tested at each entry, so a few bytes of repeats cannot pile up far more than the file
        // holds.
        if (total > unpackedSize) {
            *error = "the chunk tree holds more than " + std::to_string(unpackedSize) + " bytes";
            return false;
        }
    }
    // Bytes are left over; the error names the entry after the last.
    if (reader.at != text.size()) {
        *error = Entry(entries) + "is malformed";
        return false;
    }
    if (total != unpackedSize) {
        *error = "the chunk tree holds " + std::to_string(total) + " bytes, not " + std::to_string(unpackedSize);
        return false;
    }
    return true;
}

// Checks the text against the count, bytes and key that the tree gave, so a group cannot disagree
// with its entry. The offsets start at 0 for the group, not the file.
bool ParseChunkGroup(const std::string& text, const TGroupRef& group, std::vector<TChunkRef>* chunks,
                     std::string* error) {
    const std::string header = CHUNK_GROUP_HEADER;
    if (text.compare(0, header.size(), header) != 0) {
        *error = "the group index has no header";
        return false;
    }
    TReader reader{text, header.size()};
    uint64_t count = 0;
    if (!reader.number(MAX_GROUP_CHUNKS, &count)) {
        *error = "chunk 0 of the group index is malformed";
        return false;
    }
    if (count != group.count) {
        *error = "the group index holds " + std::to_string(count) + " chunks, not " + std::to_string(group.count);
        return false;
    }
    chunks->clear();
    uint64_t total = 0;
    for (uint64_t n = 0; n < count; ++n) {
        TChunkRef chunk;
        // Only a group's last chunk may be short.
        if (!reader.hash(&chunk.hash) || !reader.number(MAX_CHUNK_SIZE, &chunk.size) || chunk.size == 0 ||
            !reader.number(MAX_PACKED_CHUNK_SIZE, &chunk.packedsize) || chunk.packedsize == 0 ||
            (!chunks->empty() && chunks->back().size < MIN_CHUNK_SIZE)) {
            *error = "chunk " + std::to_string(n) + " of the group index is malformed";
            return false;
        }
        chunk.offset = total;
        total += chunk.size;
        chunks->push_back(std::move(chunk));
    }
    if (reader.at != text.size()) {
        *error = "chunk " + std::to_string(count) + " of the group index is malformed";
        return false;
    }
    if (total != group.bytes) {
        *error = "the group index holds " + std::to_string(total) + " bytes, not " + std::to_string(group.bytes);
        return false;
    }
    // The index hash only proves that this is the text the tree named. The key ties it to the
    // chunks, so that a launcher that fetches the group and one that already holds it end with the
    // same bytes.
    if (GroupKey(*chunks, 0, chunks->size()) != group.key) {
        *error = "the group index is not group " + group.key;
        return false;
    }
    return true;
}

// Needs no fetch: the installed chunks are cut and keyed like the tree's own. The packed size of 0
// is a filler that neither GroupRanges nor GroupKey reads.
std::vector<size_t> MissingGroups(const TChunkTree& tree, const std::vector<TChunk>& installed) {
    std::vector<TChunkRef> own;
    own.reserve(installed.size());
    for (const TChunk& chunk : installed) {
        own.push_back({chunk.hash, chunk.size, 0, chunk.offset});
    }
    std::set<std::string> held;
    for (const auto& [begin, end] : GroupRanges(own)) {
        held.insert(GroupKey(own, begin, end));
    }
    std::vector<size_t> missing;
    for (size_t g = 0; g < tree.groups.size(); ++g) {
        if (!held.count(tree.groups[g].key)) {
            missing.push_back(g);
        }
    }
    return missing;
}

bool ResolveChunkTree(const TChunkTree& tree, const std::vector<TChunk>& installed, const TFetchGroups& fetch,
                      TChunkIndex* index, TTreeCounts* counts, std::string* error) {
    *counts = TTreeCounts();
    std::vector<TChunkRef> own;
    own.reserve(installed.size());
    for (const TChunk& chunk : installed) {
        own.push_back({chunk.hash, chunk.size, MAX_PACKED_CHUNK_SIZE, chunk.offset});
    }
    std::map<std::string, std::pair<size_t, size_t>> held;  // key -> range of `own`
    for (const auto& range : GroupRanges(own)) {
        // emplace keeps the first range of a repeated key; any of them would do, as equal keys
        // mean equal hashes and sizes.
        held.emplace(GroupKey(own, range.first, range.second), range);
    }
    std::vector<std::vector<TChunkRef>> chunksOf(tree.groups.size());
    // Points into `tree.groups`, which stays unchanged during the call. `wantedGroup` runs
    // parallel to it and says which slot of `chunksOf` each text fills.
    std::vector<const TGroupRef*> wanted;
    std::vector<size_t> wantedGroup;
    for (size_t g = 0; g < tree.groups.size(); ++g) {
        const auto found = held.find(tree.groups[g].key);
        if (found == held.end()) {
            wanted.push_back(&tree.groups[g]);
            wantedGroup.push_back(g);
            continue;
        }
        ++counts->groupsHeld;
        const auto [begin, end] = found->second;
        chunksOf[g].assign(own.begin() + static_cast<ptrdiff_t>(begin), own.begin() + static_cast<ptrdiff_t>(end));
    }
    std::vector<std::string> texts;
    // With every group held, `fetch` is not called at all.
    if (!wanted.empty()) {
        fetch(wanted, &texts);
    }
    // A fetch that returned too few texts leaves empty ones here, which are reported below as not
    // fetched.
    texts.resize(wanted.size());
    for (size_t w = 0; w < wanted.size(); ++w) {
        const TGroupRef& group = *wanted[w];
        const std::string& text = texts[w];
        // Counted before the checks, so a damaged text still shows in the cost.
        counts->fetchedBytes += text.size();
        if (text.empty()) {
            *error = "group index " + group.indexhash + " could not be fetched";
            return false;
        }
        ++counts->groupsFetched;
        std::string reason;
        // The cheap size test comes first, and the text is parsed only once its hash matches.
        if (text.size() != group.indexsize) {
            reason = "it holds " + std::to_string(text.size()) + " bytes, not " + std::to_string(group.indexsize);
        } else if (update::Sha256Hex(text.data(), text.size()) != group.indexhash) {
            reason = "another hash";
        }
        if (!reason.empty() || !ParseChunkGroup(text, group, &chunksOf[wantedGroup[w]], &reason)) {
            *error = "group index " + group.indexhash + " is damaged: " + reason;
            return false;
        }
    }
    // Reached only when every group is in place, so a failure above leaves `*index` as it was.
    index->chunks.clear();
    uint64_t offset = 0;
    // Offsets are counted afresh, as a group may stand in several places: for the order 0 1 0 with
    // groups of 100 and 50 bytes, the groups start at 0, 100 and 150.
    for (size_t place : tree.order) {
        for (const TChunkRef& chunk : chunksOf[place]) {
            index->chunks.push_back({chunk.hash, chunk.size, chunk.packedsize, offset});
            offset += chunk.size;
        }
    }
    return true;
}

}  // namespace chunking
