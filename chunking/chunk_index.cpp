#include "chunking/chunk_index.h"

#include "crypto/hash_text.h"

namespace chunking {

namespace {

// Reads a decimal number without sign or leading zero from `text` at `*at`
// up to `end`; false when there is none or it exceeds `largest`.
bool ReadNumber(const std::string& text, size_t* at, size_t end, uint64_t largest, uint64_t* value) {
    const size_t start = *at;
    uint64_t number = 0;
    while (*at < end && text[*at] >= '0' && text[*at] <= '9') {
        const uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
        if (number > (largest - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
        ++*at;
    }
    const size_t digits = *at - start;
    if (digits == 0 || (digits > 1 && text[start] == '0')) {
        return false;
    }
    *value = number;
    return true;
}

bool ParseLine(const std::string& text, size_t begin, size_t end, TChunkRef* chunk) {
    if (end - begin < 64 + 4) {
        return false;
    }
    chunk->hash = text.substr(begin, 64);
    if (!update::IsHashText(chunk->hash) || text[begin + 64] != ' ') {
        return false;
    }
    size_t at = begin + 65;
    if (!ReadNumber(text, &at, end, MAX_CHUNK_SIZE, &chunk->size) || at >= end || text[at] != ' ') {
        return false;
    }
    ++at;
    if (!ReadNumber(text, &at, end, MAX_PACKED_CHUNK_SIZE, &chunk->packedsize) || at != end) {
        return false;
    }
    return chunk->size > 0 && chunk->packedsize > 0;
}

}  // namespace

uint64_t MaxChunkIndexSize(uint64_t unpackedSize) {
    constexpr uint64_t LONGEST_LINE = 64 + 1 + 6 + 1 + 6 + 1;  // hash, sizes of at most 6 digits
    return std::char_traits<char>::length(CHUNK_INDEX_HEADER) + 1 +
           LONGEST_LINE * (unpackedSize / MIN_CHUNK_SIZE + 1);
}

bool ParseChunkIndex(const std::string& text, uint64_t unpackedSize, TChunkIndex* index, std::string* error) {
    const std::string header = std::string(CHUNK_INDEX_HEADER) + "\n";
    if (text.compare(0, header.size(), header) != 0) {
        *error = "the chunk index has no header";
        return false;
    }
    index->chunks.clear();
    uint64_t total = 0;
    size_t begin = header.size();
    for (size_t line = 2; begin < text.size(); ++line) {
        const size_t end = text.find('\n', begin);
        TChunkRef chunk;
        if (end == std::string::npos || !ParseLine(text, begin, end, &chunk)) {
            *error = "line " + std::to_string(line) + " of the chunk index is malformed";
            return false;
        }
        // Only the last chunk may be short, so the count of chunks, and with
        // it what the index costs, is bounded by the file's size.
        if (!index->chunks.empty() && index->chunks.back().size < MIN_CHUNK_SIZE) {
            *error = "line " + std::to_string(line - 1) + " of the chunk index is malformed";
            return false;
        }
        chunk.offset = total;
        // Sizes are at most MAX_CHUNK_SIZE each and the count is bounded by
        // the text's length, so the sum cannot wrap; it is still checked
        // before it could pass the file.
        total += chunk.size;
        if (total > unpackedSize) {
            break;
        }
        index->chunks.push_back(std::move(chunk));
        begin = end + 1;
    }
    if (total > unpackedSize) {
        *error = "the chunk index holds more than " + std::to_string(unpackedSize) + " bytes";
        return false;
    }
    if (total < unpackedSize) {
        *error = "the chunk index holds " + std::to_string(total) + " bytes, not " + std::to_string(unpackedSize);
        return false;
    }
    return true;
}

std::string ChunkIndexText(const TChunkIndex& index) {
    std::string text = std::string(CHUNK_INDEX_HEADER) + "\n";
    text.reserve(text.size() + index.chunks.size() * 84);
    for (const TChunkRef& chunk : index.chunks) {
        text += chunk.hash + " " + std::to_string(chunk.size) + " " + std::to_string(chunk.packedsize) + "\n";
    }
    return text;
}

}  // namespace chunking
