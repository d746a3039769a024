/*
 * Cuts bytes into chunks at places chosen by their content and, for files, hashes each chunk.
 * TChunker::scan carries the chunk's length and rolling hash from call to call, so a chunk may
 * span several buffers, and clears both at a cut. ChunkSizes drives it over memory and ChunkFile
 * over a file read piece by piece. Both read pending() before a scan, since a cut resets it, and
 * after the last byte take whatever is still pending as the final chunk.
 */
#include "chunking/chunker.h"

#include <cstdio>
#include <memory>

#include "crypto/sha256.h"
#include "platform/disk.h"

namespace chunking {

// The extern declaration in the header gives this const array external linkage; without it the
// array would be local to this file. Lookups use an unsigned char as the index, so they stay
// within the 256 entries.
const uint64_t GEAR[256] = {
    0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL,
    0x1b39896a51a8749bULL, 0x53cb9f0c747ea2eaULL, 0x2c829abe1f4532e1ULL, 0xc584133ac916ab3cULL,
    0x3ee5789041c98ac3ULL, 0xf3b8488c368cb0a6ULL, 0x657eecdd3cb13d09ULL, 0xc2d326e0055bdef6ULL,
    0x8621a03fe0bbdb7bULL, 0x8e1f7555983aa92fULL, 0xb54e0f1600cc4d19ULL, 0x84bb3f97971d80abULL,
    0x7d29825c75521255ULL, 0xc3cf17102b7f7f86ULL, 0x3466e9a083914f64ULL, 0xd81a8d2b5a4485acULL,
    0xdb01602b100b9ed7ULL, 0xa9038a921825f10dULL, 0xedf5f1d90dca2f6aULL, 0x54496ad67bd2634cULL,
    0xdd7c01d4f5407269ULL, 0x935e82f1db4c4f7bULL, 0x69b82ebc92233300ULL, 0x40d29eb57de1d510ULL,
    0xa2f09dabb45c6316ULL, 0xee521d7a0f4d3872ULL, 0xf16952ee72f3454fULL, 0x377d35dea8e40225ULL,
    0x0c7de8064963bab0ULL, 0x05582d37111ac529ULL, 0xd254741f599dc6f7ULL, 0x69630f7593d108c3ULL,
    0x417ef96181daa383ULL, 0x3c3c41a3b43343a1ULL, 0x6e19905dcbe531dfULL, 0x4fa9fa7324851729ULL,
    0x84eb4454a792922aULL, 0x134f7096918175ceULL, 0x07dc930b302278a8ULL, 0x12c015a97019e937ULL,
    0xcc06c31652ebf438ULL, 0xecee65630a691e37ULL, 0x3e84ecb1763e79adULL, 0x690ed476743aae49ULL,
    0x774615d7b1a1f2e1ULL, 0x22b353f04f4f52daULL, 0xe3ddd86ba71a5eb1ULL, 0xdf268adeb6513356ULL,
    0x2098eb73d4367d77ULL, 0x03d6845323ce3c71ULL, 0xc952c5620043c714ULL, 0x9b196bca844f1705ULL,
    0x30260345dd9e0ec1ULL, 0xcf448a5882bb9698ULL, 0xf4a578dccbc87656ULL, 0xbfdeaed9a17b3c8fULL,
    0xed79402d1d5c5d7bULL, 0x55f070ab1cbbf170ULL, 0x3e00a34929a88f1dULL, 0xe255b237b8bb18fbULL,
    0x2a7b67af6c6ad50eULL, 0x466d5e7f3e46f143ULL, 0x42375cb399a4fc72ULL, 0x8c8a1f148a8bb259ULL,
    0x32fcab5daed5bdfcULL, 0x9e60398c8d8553c0ULL, 0xee89cceb8c4064c0ULL, 0xdb0215941d86a66fULL,
    0x5ccde78203c367a8ULL, 0xf1bcbc6a1ec11786ULL, 0xef054fceee954551ULL, 0xdf82012d0555c6dfULL,
    0x292566ff72403c08ULL, 0xc4dd302a1bfa1137ULL, 0xd85f219db5c554e1ULL, 0x6a27ff807441bcd2ULL,
    0x96a573e9b48216e8ULL, 0x46a9fdac40bf0048ULL, 0x3dd12464a0ee15b4ULL, 0x451e521296a7eea1ULL,
    0x56e4398a98f8a0fdULL, 0x7b7dc2160e3335a7ULL, 0xc679ee0bebcb1ccaULL, 0x928d6f2d7453424eULL,
    0x1b38994205234c6dULL, 0x8086d193a6f2b568ULL, 0x21c6e26639ac2c65ULL, 0xd9dccac414d23c6fULL,
    0x91cd642057e00235ULL, 0x77fc607dc6589373ULL, 0x05b8abe26dd3aee7ULL, 0x12f6436ac376cc66ULL,
    0x64952424897b2307ULL, 0xee8c2baf6343e5c3ULL, 0xdc4c613d9eba2304ULL, 0x3505b7796bd1a506ULL,
    0x8176daf800a05f50ULL, 0x8bd8ff7a0385cdbcULL, 0x1a764a3cd78101daULL, 0xbe4d15bf6ca266acULL,
    0xa85e1f38bb2dc749ULL, 0x56759a968493cd8cULL, 0xf3a9bce7336bd182ULL, 0x365b15013741519bULL,
    0x1f7a44a6b109ac94ULL, 0x3521d628813cb177ULL, 0x6a77afab0f7c9370ULL, 0x179642d8cde95015ULL,
    0x5ef102a8fb354461ULL, 0xf51c504764ed82f2ULL, 0xc58427f041ce6808ULL, 0xfad8fc45c9643c37ULL,
    0xcf8682f9a70fa9c0ULL, 0x7e1b3b75a4005729ULL, 0x992dd867927b52d8ULL, 0x7fbd5db142f6791fULL,
    0x370595aacab4adaeULL, 0xb1392dbdc5ab61d6ULL, 0x9fea7dfc79d452d9ULL, 0x40b12b120085641cULL,
    0xa192afe3157c85d0ULL, 0xc847729f4e08f3a3ULL, 0x6f1384a306c41fc2ULL, 0x12d05c4045a39c19ULL,
    0x9899202fd20f0841ULL, 0xe9c7191857e774b8ULL, 0x4eead809af5b0cc3ULL, 0xe809acafa23864a4ULL,
    0x4da1edaba1d0f7bdULL, 0x846eb9673349f8e4ULL, 0x87bae55b86039fe8ULL, 0x7f367b8bd953eff2ULL,
    0x3884700f650d04e1ULL, 0xbfe4b2ab46980cadULL, 0xc5fc89075299106cULL, 0x37b2fa361adea7cdULL,
    0x7d75d813f04895b4ULL, 0x702f5b393f62c0e0ULL, 0x0a3fc775f4ecf37fULL, 0xe4b23787a352437fULL,
    0xf83fa245c34d6363ULL, 0xb99bcf040786cf50ULL, 0x38b6ea0a0e6c9d8aULL, 0x093fdc76776e37e1ULL,
    0x1a75e6f76ba7eee8ULL, 0x442cdcfee9660c62ULL, 0x22d58d35116b5e0bULL, 0x87d4a5180f6a3645ULL,
    0x589fb216bd82131bULL, 0x91d031cad319aec0ULL, 0xabecf76a553d320bULL, 0xb8686cb347612dcfULL,
    0xfcab66337c0a77f5ULL, 0xac318214381ec437ULL, 0x6eb7f0fca24494aeULL, 0xcf42861dcdc895a9ULL,
    0x4abad7a1586d7a91ULL, 0xc21b318dc2f49745ULL, 0xd49474dc2acbd1f0ULL, 0xb1d4873747c1c8e1ULL,
    0x5434dc8c7d015bf6ULL, 0xe1c486287511b6a9ULL, 0xa8616df62e89a193ULL, 0x31ce6319498d8347ULL,
    0xafd0b486123d6faaULL, 0xe6495f5d102301ebULL, 0x0dc51ced17a43c52ULL, 0x8bcbcde81355ef2dULL,
    0x2412af73fdee7cfcULL, 0xc8d589e486e29eedULL, 0x23390e8664517f89ULL, 0x251ade58e8a6849dULL,
    0xf8555dbd2e8f9cb0ULL, 0xcb417c3eef54f7c3ULL, 0x8028f8e1aac3a919ULL, 0x10e31052acf748a0ULL,
    0x2d886c073b1e1b78ULL, 0x972974d90df9faeeULL, 0xbc1b7b38796893baULL, 0x1958ed432070e652ULL,
    0xca5f297197a12dccULL, 0xe025a27375704f28ULL, 0x418010a570a924fbULL, 0x9828e2941bfc419cULL,
    0x4fbacd2f52b85c1fULL, 0x33dd5b756211cc67ULL, 0x23c8dfdd1db57ff0ULL, 0x32f81801a1a8e901ULL,
    0x26884eac5ada36daULL, 0xcaa82f9bb42e37d4ULL, 0x19fb1a7491d6a7d1ULL, 0x5aa0243aa357f38eULL,
    0xb31d917809e447f0ULL, 0x3f9c197225215be0ULL, 0xdc3c315a1e33c095ULL, 0x3dd399ad533e80acULL,
    0x566f32cce8301d95ULL, 0xc880188083d9ba21ULL, 0xb9cc357f3b0e7d2eULL, 0x0237d2123a8a8d6cULL,
    0xbf636e9aa7cbf6bdULL, 0xd7bd4284c4e2a6a7ULL, 0xda2ebb47d50577a9ULL, 0x90ba1c11b539087dULL,
    0x44993d31552b4f57ULL, 0x32c2d6f80a8a8898ULL, 0x450583ed7fb54b19ULL, 0xec2b0b09e50ef3efULL,
    0xd918a0b6e2efd65cULL, 0xe37a868d9785f572ULL, 0x7d1a6118f2b0f37aULL, 0x9e2e3cc13b343439ULL,
    0xefd82c11212e37e8ULL, 0xaf89c05cd4fc75edULL, 0x55bc16bb9697108eULL, 0x6c4701fa5db69beeULL,
    0x9237338441daf445ULL, 0x248cf0831e81a5fcULL, 0xacc13557e77de273ULL, 0x520970c25e06513aULL,
    0x657329cb02987cabULL, 0xa9b0b3366a4e55a8ULL, 0xc4d06ca2f39acdd4ULL, 0x5dce37d68170cde1ULL,
    0x5f1e44e77e1854c9ULL, 0x6883d452d55df899ULL, 0x05c5bd62f1067032ULL, 0xe680b683ce60fab0ULL,
    0x5dc9da3f286d18b1ULL, 0x94b4bf3ab85ed6d8ULL, 0xce65f449e3acc5a3ULL, 0x34b0209642cea639ULL,
    0xc14c3c771d904827ULL, 0x6addcee2bd9cdee5ULL, 0xe24eed137ffbb613ULL, 0x75dd58ef79963d1bULL,
    0xfdb83ecf6cc24920ULL, 0x7a1d0057c57169fbULL, 0x339200f4feb62d07ULL, 0xd33f4d4ac88469f4ULL,
    0x8226f234e68dfee4ULL, 0x320def4f2a105536ULL, 0x7786f3b13aefc159ULL, 0xb28225ac9df63ee2ULL,
    0x781b9d0376cc6044ULL, 0x05bd0115226c6ab6ULL, 0xd302230207bdfdabULL, 0xdb898abd8e0d2933ULL,
    0x9e79a397ba00b9ccULL, 0x89df84a5f0003ee8ULL, 0x011f04f2a75fb9beULL, 0x5a5832bb47bcf19eULL,
};

namespace {

// Bytes before the minimum that must be hashed so that the hash at the
// minimum equals the hash of every byte of the chunk: bit 63 sees 64 bytes.
constexpr uint64_t HASH_WINDOW = 64;

// Read size of ChunkFile: large enough for few system calls, small enough
// to keep memory flat.
constexpr size_t READ_PIECE = 1024 * 1024;

}  // namespace

// Works through up to four stages: skip, hash without testing, test with the rarer mask, test with
// the likelier mask. The stages are chosen by `position_`, not by the place in `data`, so a call
// resumes wherever the last one stopped. With a `length` above 0 at least one byte is taken, which
// is what lets the callers' loops end.
size_t TChunker::scan(const unsigned char* data, size_t length, bool* boundary) {
    *boundary = false;
    size_t i = 0;
    // The skip ends at 16384 - 64 = 16320 bytes. At position 16000 with 1000 bytes at hand, 320
    // are passed over unhashed; at position 0 the same 1000 bytes are all skipped and the call
    // returns. The condition also keeps the unsigned subtraction from wrapping.
    if (position_ < MIN_CHUNK_SIZE - HASH_WINDOW) {
        const uint64_t skip = MIN_CHUNK_SIZE - HASH_WINDOW - position_;
        i = skip < length ? static_cast<size_t>(skip) : length;
        position_ += i;
    }
    // The bytes before the minimum only feed the hash: no cut there.
    while (i < length && position_ + 1 < MIN_CHUNK_SIZE) {
        // Each step shifts older bytes one bit left, so a byte has left the 64-bit value after 64
        // more steps; unsigned overflow is what drops it. This loop hashes 63 bytes, and the next
        // byte, the 64th, completes the window at the first length where a cut is allowed.
        hash_ = (hash_ << 1) + GEAR[data[i]];
        ++i;
        ++position_;
    }
    // `position_ + 1` is the length including the byte about to be taken, so this mask decides
    // lengths 16384 to 65535 and the other one starts at 65536.
    while (i < length && position_ + 1 < AVERAGE_CHUNK_SIZE) {
        hash_ = (hash_ << 1) + GEAR[data[i]];
        ++i;
        ++position_;
        // For evenly spread hashes 18 zero bits come up once in 262144 bytes, so about 17 % of
        // chunks end in this stage. The 14 bits of the later mask come up once in 16384.
        if ((hash_ & MASK_SMALL) == 0) {
            *boundary = true;
            break;
        }
    }
    // Without the test of `*boundary`, a cut found above would be followed by bytes of the next
    // chunk.
    while (!*boundary && i < length) {
        hash_ = (hash_ << 1) + GEAR[data[i]];
        ++i;
        ++position_;
        // Equality is enough for the upper limit because the position grows by one per test. The
        // limit matters for uniform data: in a run of zero bytes the hash settles at 0 - GEAR[0],
        // whose top bits are not all zero, so such a run is cut at 262144.
        if ((hash_ & MASK_LARGE) == 0 || position_ == MAX_CHUNK_SIZE) {
            *boundary = true;
        }
    }
    if (*boundary) {
        // Starting afresh makes the following cuts depend on nothing before this one, so equal
        // bytes after a cut are divided equally.
        position_ = 0;
        hash_ = 0;
    }
    return i;
}

// For 300000 zero bytes the first chunk reaches the limit of 262144 and the remaining 37856 become
// the last chunk.
std::vector<uint64_t> ChunkSizes(const unsigned char* data, size_t length) {
    std::vector<uint64_t> sizes;
    TChunker chunker;
    while (length > 0) {
        bool boundary = false;
        const uint64_t before = chunker.pending();
        const size_t taken = chunker.scan(data, length, &boundary);
        if (boundary) {
            // `taken` counts this call's bytes alone; `before` adds those the chunk had from
            // earlier calls.
            sizes.push_back(before + taken);
        }
        data += taken;
        length -= taken;
    }
    // Nothing is pending when the input was empty or ended exactly on a cut, and then no empty
    // chunk is added.
    if (chunker.pending() > 0) {
        sizes.push_back(chunker.pending());
    }
    return sizes;
}

bool ChunkFile(const std::wstring& path, std::vector<TChunk>* chunks, std::string* error,
               const TChunkProgress& progress, std::string* fileHash) {
    // The deleter closes the file on every return below and is not called for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> file(disk::Open(path, "rb"), fclose);
    if (!file) {
        *error = disk::Utf8(path) + " cannot be read";
        return false;
    }
    std::vector<unsigned char> piece(READ_PIECE);
    TChunker chunker;
    // `sha` covers the chunk under way and is replaced at each cut, while `whole` runs on over the
    // entire file.
    TSha256 sha;
    TSha256 whole;
    uint64_t offset = 0;  // of the chunk under way
    uint64_t done = 0;
    // Closes the chunk under way. The entry takes `offset` before it advances, so sizes 20000 and
    // 70000 get offsets 0 and 20000, and the next chunk starts at 90000. The hasher is replaced
    // because finish() has ended it.
    const auto emit = [&](uint64_t size) {
        unsigned char digest[32];
        sha.finish(digest);
        chunks->push_back(TChunk{offset, size, update::HexText(digest, sizeof digest)});
        offset += size;
        sha = TSha256();
    };
    for (;;) {
        // With an element size of 1 the result is a count of bytes, so a short last piece is still
        // processed. A result of 0 means either the end or a failure, which ferror tells apart.
        const size_t read = fread(piece.data(), 1, piece.size(), file.get());
        if (read == 0) {
            if (ferror(file.get()) != 0) {
                *error = disk::Utf8(path) + " cannot be read";
                return false;
            }
            break;
        }
        if (fileHash != nullptr) {
            whole.update(piece.data(), read);
        }
        size_t at = 0;
        // A full piece of 1 MiB holds several cuts, since no chunk exceeds 256 KiB. A chunk left
        // open at its end continues in the next piece.
        while (at < read) {
            bool boundary = false;
            const uint64_t before = chunker.pending();
            const size_t taken = chunker.scan(piece.data() + at, read - at, &boundary);
            // The hash must take these bytes before emit() finishes it, as they include the
            // chunk's last byte.
            sha.update(piece.data() + at, taken);
            at += taken;
            if (boundary) {
                // If 100000 bytes came from the previous piece and the cut follows 50000 bytes
                // into this one, the size is 150000.
                emit(before + taken);
            }
        }
        done += read;
        // An empty function tests as false, so the default argument means no reports and no
        // stopping.
        if (progress && !progress(done)) {
            *error = disk::Utf8(path) + " was not chunked: stopped";
            return false;
        }
    }
    if (chunker.pending() > 0) {
        emit(chunker.pending());
    }
    // Reached after the whole file was read, so the early returns leave `*fileHash` alone. An
    // empty file gives no chunks but still a hash, that of empty input.
    if (fileHash != nullptr) {
        unsigned char digest[32];
        whole.finish(digest);
        *fileHash = update::HexText(digest, sizeof digest);
    }
    return true;
}

}  // namespace chunking
