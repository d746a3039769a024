/*
 * Streams content through liblzma in pieces and measures the SHA-256 and size of both sides in the
 * same pass. Encode is the shared core: it pulls input and pushes output through two callbacks,
 * which PackFile ties to file descriptors and PackBuffer to strings. CheckPackedFile takes the
 * TPackedFile that PackFile filled and tests the result with separate hashing and unpacking code.
 * Empty input skips the encoder on both packing paths and gives empty output.
 */
#include "tools/publish/pack.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <lzma.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "crypto/sha256.h"
#include "lzma/unpack.h"
#include "platform/disk.h"
#include "tools/publish/file_io.h"

namespace publish {

namespace {

// Piece size of 1 MiB. Encode holds two buffers of this size, one for each direction, for as long
// as it runs.
constexpr size_t CHUNK = 1 << 20;

// Incremental SHA-256 over OpenSSL's EVP interface. Pieces go in through add in stream order; hex
// finishes the digest, so call it once and add nothing afterwards.
class TDigest {
public:
    TDigest() : context(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    }
    void add(const void* data, size_t length) { EVP_DigestUpdate(context.get(), data, length); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), digest, &length);
        return update::HexText(digest, length);
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context;
};

// A dictionary larger than the file buys nothing but costs the encoder (and a
// decoder that allocates the dictionary) memory and set-up time, so it is cut
// to the next size of the form 2^n that holds the file, which every .lzma
// reader accepts.
uint32_t DictionaryFor(uint64_t size, uint32_t presetSize) {
    // Doubles from lizma's minimum of 4096 bytes: with an 8 MiB preset, a file of 100000 bytes
    // gets 131072, and a 20 MiB file stops at 8 MiB.
    uint32_t dictionary = LZMA_DICT_SIZE_MIN;
    while (dictionary < presetSize && dictionary < size) {
        dictionary *= 2;
    }
    // Doubling can step past a preset size that is not itself a power of two, so the preset stays
    // the upper bound.
    return dictionary < presetSize ? dictionary : presetSize;
}

// Streams one input through the LZMA-alone encoder. `read` fills the buffer
// and returns the byte count (0 at the end, -1 on failure); `write` takes
// each piece of output.
struct TEncoder {
    // The initializer makes lzma_end valid even when no encoder was set up, and starts avail_in at
    // 0, so Encode's first pass reads input.
    lzma_stream stream = LZMA_STREAM_INIT;
    ~TEncoder() { lzma_end(&stream); }
};

// Keeps the failing side apart, so that PackFile can name the source, the temporary or the encoder
// in its error text.
enum class TEncodeResult { OK, READ_FAILED, WRITE_FAILED, ENCODER_FAILED };

// `sizeHint` only chooses the dictionary size. The end of the input is where `read` returns 0, so
// a hint that is off changes the packed bytes but not the content they unpack to.
TEncodeResult Encode(uint64_t sizeHint, int preset, const std::function<ssize_t(uint8_t*, size_t)>& read,
                     const std::function<bool(const uint8_t*, size_t)>& write) {
    lzma_options_lzma options;
    // lzma_lzma_preset returns true on failure, that is, for a preset it does not support.
    if (lzma_lzma_preset(&options, static_cast<uint32_t>(preset))) {
        return TEncodeResult::ENCODER_FAILED;
    }
    options.dict_size = DictionaryFor(sizeHint, options.dict_size);
    TEncoder encoder;
    if (lzma_alone_encoder(&encoder.stream, &options) != LZMA_OK) {
        return TEncodeResult::ENCODER_FAILED;
    }
    std::vector<uint8_t> in(CHUNK);
    std::vector<uint8_t> out(CHUNK);
    lzma_action action = LZMA_RUN;
    encoder.stream.next_out = out.data();
    encoder.stream.avail_out = out.size();
    for (;;) {
        // The next piece is read only when the encoder has used up the last one, because both
        // share one buffer. Once the action is LZMA_FINISH, `read` is not called again.
        if (encoder.stream.avail_in == 0 && action == LZMA_RUN) {
            ssize_t got = read(in.data(), in.size());
            if (got < 0) {
                return TEncodeResult::READ_FAILED;
            }
            encoder.stream.next_in = in.data();
            encoder.stream.avail_in = static_cast<size_t>(got);
            if (got == 0) {
                action = LZMA_FINISH;
            }
        }
        lzma_ret result = lzma_code(&encoder.stream, action);
        // Output is handed on when the buffer is full or the stream ends: 2.5 MiB of output makes
        // two writes of 1 MiB and one of 0.5 MiB. This comes before the result is tested, or the
        // tail of the stream would be lost.
        if (encoder.stream.avail_out == 0 || result == LZMA_STREAM_END) {
            if (!write(out.data(), out.size() - encoder.stream.avail_out)) {
                return TEncodeResult::WRITE_FAILED;
            }
            encoder.stream.next_out = out.data();
            encoder.stream.avail_out = out.size();
        }
        if (result == LZMA_STREAM_END) {
            return TEncodeResult::OK;
        }
        if (result != LZMA_OK) {
            return TEncodeResult::ENCODER_FAILED;
        }
    }
}

// Repeats a read that a signal interrupted. A short count is passed on as it is, so callers must
// go by the returned count and not by the length they asked for.
ssize_t ReadSome(int fd, uint8_t* buffer, size_t length) {
    for (;;) {
        ssize_t got = read(fd, buffer, length);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

}  // namespace

bool HashFile(const std::string& path, std::string* hash, uint64_t* size, std::string* error,
              const std::function<void(uint64_t)>& progress) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = SystemError(path, "cannot be opened");
        return false;
    }
    TDigest digest;
    std::vector<uint8_t> buffer(CHUNK);
    uint64_t total = 0;
    ssize_t got;
    while ((got = ReadSome(fd, buffer.data(), buffer.size())) > 0) {
        digest.add(buffer.data(), static_cast<size_t>(got));
        total += static_cast<uint64_t>(got);
        if (progress) {
            progress(static_cast<uint64_t>(got));
        }
    }
    // The error text is built ahead of close(), which can itself change errno.
    if (got < 0) {
        *error = SystemError(path, "cannot be read");
    }
    close(fd);
    if (got < 0) {
        return false;
    }
    *hash = digest.hex();
    *size = total;
    return true;
}

bool PackFile(const std::string& source, int preset, const std::string& temporary, TPackedFile* packed,
              const std::function<void(uint64_t)>& progress, std::string* error) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = SystemError(source, "cannot be opened");
        return false;
    }
    int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        *error = SystemError(temporary, "cannot be created");
        close(in);
        return false;
    }
    // The size found by seeking picks the dictionary and spots an empty file. The rewind is needed
    // because Encode reads from the current offset. If seeking fails, the negative result goes to
    // Encode as 0, which gives the smallest dictionary.
    off_t sizeHint = lseek(in, 0, SEEK_END);
    lseek(in, 0, SEEK_SET);

    TDigest unpackedDigest;
    TDigest packedDigest;
    uint64_t unpackedSize = 0;
    uint64_t packedSize = 0;
    // Hashes exactly the bytes the encoder is given, so the unpacked hash and size describe what
    // was packed even if the file changes meanwhile.
    auto readPiece = [&](uint8_t* buffer, size_t length) {
        ssize_t got = ReadSome(in, buffer, length);
        if (got > 0) {
            unpackedDigest.add(buffer, static_cast<size_t>(got));
            unpackedSize += static_cast<uint64_t>(got);
            if (progress) {
                progress(static_cast<uint64_t>(got));
            }
        }
        return got;
    };
    auto writePiece = [&](const uint8_t* data, size_t length) {
        packedDigest.add(data, length);
        packedSize += length;
        return disk::WriteAll(out, reinterpret_cast<const char*>(data), length);
    };

    // Failures are noted here instead of returning at once, so that each path still reaches
    // close(in) and FinishFile.
    bool done = true;
    if (sizeHint == 0) {
        // An empty file stays empty: the launcher takes packedsize 0 as "no
        // LZMA data at all". A file that grew since it was listed is caught by
        // the caller's hash comparison, so reading it is not needed here.
    } else {
        switch (Encode(sizeHint < 0 ? 0 : static_cast<uint64_t>(sizeHint), preset, readPiece, writePiece)) {
        case TEncodeResult::OK:
            break;
        case TEncodeResult::READ_FAILED:
            *error = SystemError(source, "cannot be read");
            done = false;
            break;
        case TEncodeResult::WRITE_FAILED:
            *error = SystemError(temporary, "cannot be written");
            done = false;
            break;
        case TEncodeResult::ENCODER_FAILED:
            *error = source + ": the LZMA encoder failed (out of memory?)";
            done = false;
            break;
        }
    }
    close(in);
    // Runs after a failed encode too, with `done` telling it so. `*packed` is filled only past
    // this point, so a failure leaves it untouched.
    if (!FinishFile(out, temporary, 0644, done, error)) {
        return false;
    }
    // For an empty source both sizes are 0 and both hashes are the SHA-256 of no bytes, which is
    // what CheckPackedFile compares against.
    packed->packedHash = packedDigest.hex();
    packed->packedSize = packedSize;
    packed->unpackedHash = unpackedDigest.hex();
    packed->unpackedSize = unpackedSize;
    return true;
}

// Collects the output in a local string, so `*packed` changes only on success.
bool PackBuffer(const std::string& data, int preset, std::string* packed, std::string* error) {
    std::string out;
    if (data.empty()) {
        *packed = out;
        return true;
    }
    size_t position = 0;
    auto readPiece = [&](uint8_t* buffer, size_t length) {
        // `take` falls to 0 when the data is used up, which Encode reads as the end: 2.5 MiB
        // arrives as 1, 1 and 0.5 MiB, then 0.
        size_t take = std::min(length, data.size() - position);
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(position),
                  data.begin() + static_cast<std::ptrdiff_t>(position + take), buffer);
        position += take;
        return static_cast<ssize_t>(take);
    };
    auto writePiece = [&](const uint8_t* piece, size_t length) {
        out.append(reinterpret_cast<const char*>(piece), length);
        return true;
    };
    // Neither callback can report a failure, so a result other than OK comes from the encoder.
    if (Encode(data.size(), preset, readPiece, writePiece) != TEncodeResult::OK) {
        *error = "the LZMA encoder failed (out of memory?)";
        return false;
    }
    *packed = std::move(out);
    return true;
}

// Holds the packed file and its whole unpacked content in memory at once, so the cost grows with
// both sizes.
bool CheckPackedFile(const std::string& path, const std::string& name, const TPackedFile& expected,
                     std::string* error) {
    std::string packed;
    if (!ReadWholeFile(path, &packed, error)) {
        return false;
    }
    if (packed.size() != expected.packedSize || update::Sha256Hex(packed.data(), packed.size()) != expected.packedHash) {
        *error = path + ": the packed file of " + name + " does not read back as written";
        return false;
    }
    std::string content;
    // An unpacked size of 0 has no LZMA stream to decode: the packed file must be empty, and
    // `content` stays empty for the hash comparison.
    bool unpacked = expected.unpackedSize == 0
                        ? packed.empty()
                        : UnpackLzmaAlone(packed.data(), packed.size(), expected.unpackedSize, &content);
    if (!unpacked || update::Sha256Hex(content.data(), content.size()) != expected.unpackedHash) {
        *error = path + ": the packed file of " + name + " does not unpack to its content";
        return false;
    }
    return true;
}

// Returns 0 when the preset is unsupported or liblzma gives no figure, so 0 means unknown. Encode
// may need less, since DictionaryFor can shrink the dictionary.
uint64_t EncoderMemory(int preset) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, static_cast<uint32_t>(preset))) {
        return 0;
    }
    // liblzma finds the end of the filter chain by the LZMA_VLI_UNKNOWN entry.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint64_t memory = lzma_raw_encoder_memusage(filters);
    return memory == UINT64_MAX ? 0 : memory;
}

}  // namespace publish
