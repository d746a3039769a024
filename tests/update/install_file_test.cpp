/*
 * Packs test contents with liblzma, installs them through update::InstallFile and
 * update::InstallPacked into a temporary folder, and checks content, permission bits, error texts
 * and leftovers. Download() builds a list entry whose hashes and sizes agree with its packed
 * bytes; the failure tests then spoil one detail, so that a single check can be held responsible.
 * After a failure the old file must stand unchanged and no .part file may remain. The umask, the
 * file size limit and a signal handler belong to the whole process, so the code that changes them
 * also restores them.
 */
#include "update/install_file.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "crypto/sha256.h"
#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// LZMA-alone data as the publishing side makes it (unknown size, end marker).
std::string Pack(const std::string& content) {
    lzma_options_lzma options;
    // The preset function returns true on failure, hence the reversed check.
    EXPECT_FALSE(lzma_lzma_preset(&options, 6));
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
    // The encoder is called only once, so the buffer must hold the whole result, and data that
    // does not compress can come out longer than it went in. For 3000 bytes this gives 3000 + 1500
    // + 4096 = 8596.
    std::string packed(content.size() + content.size() / 2 + 4096, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(content.data());
    stream.avail_in = content.size();
    stream.next_out = reinterpret_cast<uint8_t*>(packed.data());
    stream.avail_out = packed.size();
    // With all input present and LZMA_FINISH set, LZMA_STREAM_END shows that the data was
    // completed; a buffer that was too small would give another result.
    EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
    packed.resize(stream.total_out);
    // Frees the encoder's own memory; the output belongs to the string and stays.
    lzma_end(&stream);
    return packed;
}

std::string Hex(const std::string& bytes) {
    return update::Sha256Hex(bytes.data(), bytes.size());
}

// A list entry for `content` together with its download.
struct TDownload {
    update::TFile file;
    std::string packed;
};

// The entry is consistent by construction: both hashes and both sizes are computed from the very
// bytes returned with it.
TDownload Download(const std::string& name, const std::string& content, bool executable = false) {
    TDownload download;
    // An empty file has no packed form at all, so its download is zero bytes long and not an LZMA
    // stream with nothing in it.
    download.packed = content.empty() ? std::string() : Pack(content);
    download.file.url = "files/" + name + ".lzma";
    download.file.localfile = name;
    download.file.packedhash = Hex(download.packed);
    download.file.packedsize = download.packed.size();
    download.file.unpackedhash = Hex(content);
    download.file.unpackedsize = content.size();
    download.file.executable = executable;
    return download;
}

// Bytes that hardly compress, from a generator with a fixed seed, so each run gets the same ones.
// A shorter result is the beginning of a longer one, which the streaming test uses.
std::string Noise(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245 + 12345;
        // Takes the top eight bits, because the low bits of such a generator repeat after a few
        // steps.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

class TInstallTest : public testing::Test {
protected:
    void SetUp() override {
        // Permission bits must come out exact even when the umask would
        // take some away.
        oldUmask = umask(077);
        // The same folder in two forms: the tests look at the files through the native path, the
        // installer is given the wide one.
        native = temp.path();
        folder = temp.wide();
    }
    void TearDown() override { umask(oldUmask); }

    // The default mode of 0600 is neither of the two modes that the installer sets, so an old file
    // left in place can be told from an installed one.
    void Write(const std::string& name, const std::string& content, mode_t mode = 0600) {
        support::WriteFile(native + "/" + name, content, mode);
    }

    std::string Read(const std::string& name) { return support::ReadFile(native + "/" + name); }

    // Gives 0 for a file that does not exist, so a missing file fails a comparison with a real
    // mode. The mask drops the file type and keeps the permission and set-id bits.
    mode_t Mode(const std::string& name) {
        struct stat status;
        return stat((native + "/" + name).c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    // Every ".part" file below the install folder.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(native)) {
            if (entry.path().extension() == ".part") {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    mode_t oldUmask = 0;
    support::TTempFolder temp;
    std::string native;
    std::wstring folder;
};

TEST_F(TInstallTest, InstallsContentWithExactModes) {
    const struct {
        const char* name;
        std::string localfile;
        std::string content;
        bool executable;
        mode_t oldMode;  // 0: no old file
        // Where the file is expected on disk, which differs from the listed name when that
        // contains a backslash or a byte above 0x7F.
        std::string nativeName;
    } cases[] = {
        {"new executable", "bin/game", "#!/bin/sh\n", true, 0, "bin/game"},
        {"new data file", "data/a.pak", Noise(5000), false, 0, "data/a.pak"},
        {"replaces a read-only file", "bin/game", "v2", true, 0400, "bin/game"},
        {"replaces an executable", "data/a.pak", "plain", false, 0777, "data/a.pak"},
        {"creates missing folders", "x/y/z/deep.txt", "deep", false, 0, "x/y/z/deep.txt"},
        {"backslashes separate too", "w\\v.txt", "back", false, 0, "w/v.txt"},
        {"byte 0xE9 becomes U+00E9", "caf\xe9.txt", "latin", false, 0, "caf\xc3\xa9.txt"},
        {"empty file", "empty", "", false, 0640, "empty"},
    };
    // The rows share one folder and run in order, so later ones meet the files of earlier ones:
    // the third replaces the bin/game that the first installed, after giving it the mode 0400.
    for (const auto& c : cases) {
        if (c.oldMode != 0) {
            Write(c.nativeName, "old content", c.oldMode);
        }
        TDownload download = Download(c.localfile, c.content, c.executable);
        std::string error = "untouched";
        ASSERT_TRUE(update::InstallFile(folder, download.file, download.packed, &error)) << c.name << ": " << error;
        // Success must not write to the error text.
        EXPECT_EQ(error, "untouched") << c.name;
        EXPECT_EQ(Read(c.nativeName), c.content) << c.name;
        // The mode follows from the entry alone. An old file with 0777 becomes 0644, and the umask
        // of 077 takes nothing away from 0755.
        EXPECT_EQ(Mode(c.nativeName), c.executable ? 0755u : 0644u) << c.name;
        EXPECT_TRUE(Leftovers().empty()) << c.name;
    }
}

TEST_F(TInstallTest, ReusesALeftoverTemporaryFile) {
    // The leftover is 9000 bytes long and the new content 3, so old bytes that were kept would
    // show after the new ones. Its mode differs from the expected one as well.
    Write("bin/tool.part", Noise(9000), 0600);
    TDownload download = Download("bin/tool", "new", true);
    std::string error;
    ASSERT_TRUE(update::InstallFile(folder, download.file, download.packed, &error)) << error;
    EXPECT_EQ(Read("bin/tool"), "new");
    EXPECT_EQ(Mode("bin/tool"), 0755u);
    EXPECT_TRUE(Leftovers().empty());
}

// A file whose temporary name (its own + ".part") is longer than a name may
// be, so the temporary cannot be created while the file itself can. (A folder
// at the temporary name would not do: the name is the installer's own, and
// whatever stands there is removed.)
const std::string BLOCKED = "bin/" + std::string(252, 'b');

struct TRefusal {
    const char* name;
    std::string localfile;
    // Changes the download before it is installed. It is null where the name or the target alone
    // causes the failure.
    std::function<void(TDownload&)> spoil;
    std::string error;
};

TEST_F(TInstallTest, FailuresLeaveTheOldFileAndNoTemporaryFile) {
    const std::string content = Noise(3000);
    const TRefusal cases[] = {
        {"name leaves the folder", "../a", nullptr, "../a: not a file of the install folder"},
        {"absolute name", "/bin/a", nullptr, "/bin/a: not a file of the install folder"},
        {"one byte changed", "bin/a", [](TDownload& d) { d.packed[d.packed.size() / 2] ^= 1; },
         "bin/a: the download is damaged"},
        {"one byte more", "bin/a", [](TDownload& d) { d.packed += 'x'; }, "bin/a: the download is damaged"},
        {"one byte short", "bin/a", [](TDownload& d) { d.packed.pop_back(); }, "bin/a: the download is damaged"},
        {"packed hash in upper case", "bin/a",
         [](TDownload& d) {
             // The digits still spell the same hash, so the row shows that hashes are compared as
             // text, in lower case.
             for (char& c : d.file.packedhash)
                 c = static_cast<char>(std::toupper(c));
         },
         "bin/a: the download is damaged"},
        {"listed one byte too long", "bin/a", [](TDownload& d) { d.file.unpackedsize += 1; },
         "bin/a: the file does not unpack correctly"},
        {"listed one byte too short", "bin/a", [](TDownload& d) { d.file.unpackedsize -= 1; },
         "bin/a: the file does not unpack correctly"},
        {"content hash differs", "bin/a", [](TDownload& d) { d.file.unpackedhash = Hex("other"); },
         "bin/a: the file does not unpack correctly"},
        {"not LZMA data", "bin/a",
         [](TDownload& d) {
             // Size and packed hash fit the replaced bytes again, so the download passes as
             // undamaged and the failure has to come from unpacking.
             d.packed = std::string(d.packed.size(), 'z');
             d.file.packedhash = Hex(d.packed);
         },
         "bin/a: the file does not unpack correctly"},
        {"packed data for an empty file", "bin/a",
         [](TDownload& d) {
             // Zero is the right size for this hash, and the packed bytes still match theirs. What
             // does not fit is that there are packed bytes at all.
             d.file.unpackedsize = 0;
             d.file.unpackedhash = Hex("");
         },
         "bin/a: the file does not unpack correctly"},
        {"folder in the target's place", "bin/folder", nullptr, "bin/folder: cannot be replaced"},
        {"temporary name too long", BLOCKED, nullptr, BLOCKED + ": cannot be written"},
        {"file in a folder's place", "bin/a/inner", nullptr, "bin/a/inner: cannot be written"},
    };
    for (const auto& c : cases) {
        Write("bin/a", "old a", 0600);
        // The file inside makes the folder non-empty, and checking it afterwards shows that the
        // folder was not cleared to make room.
        Write("bin/folder/keep", "kept", 0600);
        // The name has 252 bytes, within the 255 that Linux file systems usually allow; with
        // ".part" it would be 257.
        Write(BLOCKED, "old blocked", 0600);
        TDownload download = Download(c.localfile, content);
        if (c.spoil) {
            c.spoil(download);
        }
        std::string error;
        EXPECT_FALSE(update::InstallFile(folder, download.file, download.packed, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(Read("bin/a"), "old a") << c.name;
        // The mode is checked beside the content, since a failed attempt must not change the
        // permissions of the old file either.
        EXPECT_EQ(Mode("bin/a"), 0600u) << c.name;
        EXPECT_EQ(Read("bin/folder/keep"), "kept") << c.name;
        EXPECT_EQ(Read(BLOCKED), "old blocked") << c.name;
        EXPECT_TRUE(Leftovers().empty()) << c.name;
        // This is where "../a" would have landed, next to the install folder.
        EXPECT_FALSE(fs::exists(fs::path(native).parent_path() / "a")) << c.name;
    }
}

// A failed file leaves no folder that was made for it, keeps the folders that
// were there, and is called by its real cause: bad content is bad content even
// where the target cannot be created.
TEST_F(TInstallTest, AFailedFileLeavesNoFolderMadeForItAndNamesItsCause) {
    const std::string content = Noise(3000);
    // Leaves the packed bytes intact, so the mismatch can be noticed only after unpacking.
    const auto badContent = [](TDownload& d) { d.file.unpackedhash = Hex("other"); };
    const auto badDownload = [](TDownload& d) { d.packed[d.packed.size() / 2] ^= 1; };
    // The packed hash is computed anew, otherwise this would be reported as a damaged download
    // like the case above it.
    const auto notLzma = [](TDownload& d) {
        d.packed = std::string(d.packed.size(), 'z');
        d.file.packedhash = Hex(d.packed);
    };
    const TRefusal cases[] = {
        {"bad content in new folders", "new/deeper/a", badContent, "new/deeper/a: the file does not unpack correctly"},
        {"damaged download in new folders", "new/deeper/a", badDownload, "new/deeper/a: the download is damaged"},
        {"not LZMA data in new folders", "new/deeper/a", notLzma, "new/deeper/a: the file does not unpack correctly"},
        {"a new folder beside existing ones", "bin/new/a", badContent, "bin/new/a: the file does not unpack correctly"},
        {"bad content where the target cannot be created", BLOCKED, badContent,
         BLOCKED + ": the file does not unpack correctly"},
        {"good content where the target cannot be created", BLOCKED, nullptr, BLOCKED + ": cannot be written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write("bin/a", "old a", 0600);
        Write(BLOCKED, "old blocked", 0600);
        TDownload download = Download(c.localfile, content);
        if (c.spoil) {
            c.spoil(download);
        }
        std::string error;
        EXPECT_FALSE(update::InstallFile(folder, download.file, download.packed, &error));
        EXPECT_EQ(error, c.error);
        // "new" is the topmost folder that would have been made, so its absence covers
        // "new/deeper" too. The folder "bin" was there before, and the files read below show that
        // it was kept.
        EXPECT_FALSE(fs::exists(native + "/new"));
        EXPECT_FALSE(fs::exists(native + "/bin/new"));
        EXPECT_EQ(Read("bin/a"), "old a");
        EXPECT_EQ(Read(BLOCKED), "old blocked");
        EXPECT_TRUE(Leftovers().empty());
    }
    // Installed, the file keeps the folders made for it.
    const TDownload good = Download("new/deeper/a", content);
    std::string error;
    // The same name and content as in the failed rows, so the attempts before must have left
    // nothing in the way.
    ASSERT_TRUE(update::InstallFile(folder, good.file, good.packed, &error)) << error;
    EXPECT_EQ(Read("new/deeper/a"), content);
}

// Ways to make writing fail part-way. Each returns false when this machine
// does not allow it; `undo` puts everything back.
struct TFullDisk {
    const char* name;
    std::function<bool(const std::string& folder)> fill;
    std::function<void(const std::string& folder)> undo;
};

// Filled in by the second entry's fill and read by its undo, which are separate functions with no
// other way to share them.
rlimit savedLimit;
sighandler_t savedHandler;

// Mounting needs a privilege that an ordinary user lacks. The file size limit can be lowered
// without one, so the test usually has at least that way.
const TFullDisk FULL_DISKS[] = {
    {"small tmpfs",
     [](const std::string& folder) { return mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0; },
     [](const std::string& folder) { umount(folder.c_str()); }},
    {"file size limit",
     [](const std::string&) {
         // Beyond the limit write fails with EFBIG instead of raising SIGXFSZ.
         savedHandler = signal(SIGXFSZ, SIG_IGN);
         rlimit limit;
         getrlimit(RLIMIT_FSIZE, &savedLimit);
         // Only the soft limit is lowered, to 65536 bytes. The hard limit stays as it was, so undo
         // can raise the soft one again without special rights.
         limit = savedLimit;
         limit.rlim_cur = 64 * 1024;
         return setrlimit(RLIMIT_FSIZE, &limit) == 0;
     },
     [](const std::string&) {
         // The limit goes back first. With the old signal handler restored before it, a write
         // beyond the limit in between could raise SIGXFSZ and end the process.
         setrlimit(RLIMIT_FSIZE, &savedLimit);
         signal(SIGXFSZ, savedHandler);
     }},
};

// A download read as it arrives: unpacked into the .part on the way, judged
// by its size and hash only once complete (the unpacker stops before the
// last packed bytes, which are read all the same), and a stream that fails
// or brings other bytes leaves the old file and no .part.
TEST_F(TInstallTest, AStreamedDownloadIsJudgedOnceComplete) {
    const TDownload download = Download("maps/big.map", Noise(300000));
    // As long as the real content and equal to it up to the last byte, so the sizes listed for the
    // unpacked file cannot give it away.
    const TDownload other = Download("maps/big.map", Noise(299999) + "x");
    struct TCase {
        const char* name;
        std::string bytes;   // what the stream brings
        // Says how the stream ends: 0 means complete, -1 means that the transfer failed.
        bool fails;          // ... and then -1 instead of 0
        std::string error;   // empty: installed
    } cases[] = {
        {"the whole download", download.packed, false, ""},
        {"the download with a byte more", download.packed + "!", false, "maps/big.map: the download is damaged"},
        {"a download that breaks off", download.packed.substr(0, 100000), true,
         "maps/big.map: the download is damaged"},
        {"a download that fails after its last byte", download.packed, true, "maps/big.map: the download is damaged"},
        {"another file's bytes", other.packed, false, "maps/big.map: the download is damaged"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        Write("maps/big.map", "old");
        update::TPacked packed;
        size_t at = 0;
        const std::string& bytes = c.bytes;
        packed.stream = [&](char* buffer, unsigned long capacity) -> long long {
            // Pieces of at most 7000 bytes, as a line brings them.
            const size_t count = std::min<size_t>({capacity, 7000, bytes.size() - at});
            if (count == 0) {
                if (!c.fails) {
                    // Size and hash become known only when the stream has ended, so the installer
                    // must read them after it has seen the 0. They describe the bytes that were
                    // brought and not those listed, which is what makes an extra byte or another
                    // file noticeable.
                    packed.size = bytes.size();
                    packed.hash = Hex(bytes);
                }
                // In the row that fails after its last byte the content is all there, but the -1
                // alone must be enough to refuse it.
                return c.fails ? -1 : 0;
            }
            std::memcpy(buffer, bytes.data() + at, count);
            at += count;
            return static_cast<long long>(count);
        };
        std::string error;
        const bool installed = update::InstallPacked(folder, download.file, packed, nullptr, &error);
        EXPECT_EQ(installed, c.error.empty());
        EXPECT_EQ(error, c.error);
        // Holds for the failing rows too: each byte that the stream offers has been taken before
        // the verdict.
        EXPECT_EQ(at, bytes.size()) << "the stream was not read to its end";
        // A plain comparison keeps 300000 bytes of noise out of the output when it fails.
        EXPECT_TRUE(Read("maps/big.map") == (installed ? Noise(300000) : std::string("old")));
        EXPECT_TRUE(Leftovers().empty());
    }
}

TEST_F(TInstallTest, AFullDiskLeavesTheOldFileAndNoTemporaryFile) {
    const std::string disk = native + "/disk";
    fs::create_directory(disk);
    const std::wstring diskFolder = disk::Wide(disk);
    // Incompressible, so it cannot fit into 64 KiB on any file system.
    TDownload download = Download("game.pak", Noise(256 * 1024));
    int tried = 0;
    for (const TFullDisk& full : FULL_DISKS) {
        if (!full.fill(disk)) {
            // Undo also runs after a failed fill, which may have done half its work: the signal is
            // already ignored when setrlimit is refused.
            full.undo(disk);
            continue;
        }
        ++tried;
        // Written after fill, because a file system mounted on the folder would hide a file that
        // was there before. Three bytes fit under either limit.
        std::ofstream(disk + "/game.pak") << "old";
        std::string error;
        bool installed = update::InstallFile(diskFolder, download.file, download.packed, &error);
        // The results are collected before undo, since unmounting the tmpfs takes its files along.
        // They are judged after it, so that the test's own output is not written under the lowered
        // limit.
        bool leftover = fs::exists(disk + "/game.pak.part");
        std::string old = Read("disk/game.pak");
        full.undo(disk);
        EXPECT_FALSE(installed) << full.name;
        EXPECT_EQ(error, "game.pak: cannot be written (is the disk full?)") << full.name;
        EXPECT_FALSE(leftover) << full.name;
        EXPECT_EQ(old, "old") << full.name;
        // Under the file size limit the old file lies in the folder itself and is still there
        // after undo, so the next way starts with an empty one.
        fs::remove_all(disk);
        fs::create_directory(disk);
    }
    if (tried == 0) {
        GTEST_SKIP() << "neither a tmpfs nor a file size limit is available";
    }
}

}  // namespace
