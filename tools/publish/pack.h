// Packing and hashing of single files.
//
// Files are packed in the LZMA-alone format with liblzma's encoder; the
// output is a pure function of the content and the preset. An empty file is
// "packed" as an empty file, which is how the launcher expects it. Hashes are
// SHA-256 as 64 lowercase hex digits, computed with OpenSSL; CheckPackedFile
// checks the result again with the launcher's own code. Any thread; no shared
// state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace publish {

struct TPackedFile {
    std::string packedHash;
    uint64_t packedSize = 0;
    std::string unpackedHash;
    uint64_t unpackedSize = 0;
};

// SHA-256 and size of a file, read in pieces; `progress`, if set, gets the
// byte count of each piece. On failure the outputs are unchanged and `*error`
// names the file.
[[nodiscard]] bool HashFile(const std::string& path, std::string* hash, uint64_t* size, std::string* error,
                            const std::function<void(uint64_t)>& progress = nullptr);

// Packs `source` into `temporary` (created or truncated, mode 0644, fsynced,
// not renamed) and fills `*packed` with both hashes and sizes, measured while
// streaming. `progress`, if set, gets the number of source bytes of each
// piece read. On failure the temporary is removed.
[[nodiscard]] bool PackFile(const std::string& source, int preset, const std::string& temporary,
                            TPackedFile* packed, const std::function<void(uint64_t)>& progress,
                            std::string* error);

// The packed form of a buffer, as PackFile writes it.
[[nodiscard]] bool PackBuffer(const std::string& data, int preset, std::string* packed, std::string* error);

// Reads the packed file at `path` back and checks it with the launcher's own
// code: packed size and hash, then unpacking with UnpackLzmaAlone to exactly
// the unpacked size, then the unpacked hash. `name` is the file the error
// text names.
[[nodiscard]] bool CheckPackedFile(const std::string& path, const std::string& name,
                                   const TPackedFile& expected, std::string* error);

// Memory liblzma's encoder needs for `preset` at its full dictionary size.
uint64_t EncoderMemory(int preset);

}  // namespace publish
