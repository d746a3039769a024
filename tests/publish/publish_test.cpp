/*
 * Publishes small source trees into temporary folders and judges the result as a client would: the
 * signature is verified, the list parsed, and the packed files hashed and unpacked. Many tests
 * share one shape: write sources, publish, alter one thing, publish again, then compare the
 * report's counters with what lies on disk. Refusal tests also look at the server folder
 * afterwards, to show that nothing a client fetches was written or altered. Where a file must stay
 * untouched, its inode and modification time are compared, since equal bytes would not reveal a
 * rewrite. Tests work in temporary folders of their own; a second signing key is generated once
 * and shared by the rows of the key change test.
 */
#include "tools/publish/publish.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <sys/file.h>

#include "chunking/chunk_index.h"
#include "crypto/rsa.h"
#include "crypto/sha256.h"
#include "lzma/unpack.h"
#include "tests/publish/publish_fixture.h"
#include "tests/support/synthetic_pack.h"
#include "tools/publish/signing.h"
#include "update/manifest.h"
#include "update/server_layout.h"
#include "update/state.h"

namespace {

using namespace publish_test;

// An empty source file is published as an empty packed file, so this one value is expected as its
// packed hash and as its unpacked hash.
const std::string EMPTY_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Uses the update code's own hex form, so the result can be compared directly with the hashes in a
// parsed list and with the names of packed files.
std::string Hash(const std::string& data) {
    return update::Sha256Hex(data.data(), data.size());
}

// The stamp of a channel folder's list: the SHA-256 of list and signature.
std::string StampOf(const std::string& folder, const std::string& listName) {
    // The order counts: list bytes first, then the signature file with its own line feed, with
    // nothing between them. As the signature takes part, signing an unchanged list with another
    // key still gives a new stamp. The last line feed belongs to the stamp file and is not hashed.
    return Hash(ReadFile(folder + "/" + listName) + ReadFile(folder + "/" + listName + ".sig")) + "\n";
}

// Random-looking bytes leave a packer nothing to shorten, so the packed size stays close to
// `size`; the full disk test relies on that. The seed makes the bytes the same on each run, so a
// failure can be repeated.
std::string Incompressible(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        // Keeps the low 8 bits of each 32-bit draw, so one draw makes one byte.
        c = static_cast<char>(random());
    }
    return out;
}

// The starting point for tests of a single channel; a test changes members of the returned copy
// before it publishes. The channel name, the sequence floor, the chunk threshold and the preset
// are left at their defaults, so a test that depends on one of them has to set it.
publish::TChannelOptions Options(const std::string& source, const std::string& out) {
    publish::TChannelOptions options;
    options.keyPath = DEV_KEY;
    options.sourceDir = source;
    options.outDir = out;
    options.listName = "package.json";
    options.stampName = "package.json.version";
    options.version = "1.0.7";
    options.executable = "Brevarn";
    return options;
}

// A release of "program" and "data" below `temp` into "root".
publish::TReleaseOptions ReleaseOptions(const TTempFolder& temp) {
    publish::TReleaseOptions options;
    options.keyPath = DEV_KEY;
    options.programSource = temp / "program";
    options.gameDataSource = temp / "data";
    // The parent of both channels: the release puts them into "launcher/brevarn-mac-current" and
    // "launcher/assets-current" below it.
    options.root = temp / "root";
    options.version = "2.0";
    // A test that keeps this name has to write "program/Brevarn" with an execute bit, because a
    // release whose named program is absent or not executable is refused.
    options.executable = "Brevarn";
    options.requireExecutable = true;  // as the command line does
    return options;
}

// Starts from a fresh report, so the counters belong to this one run. The failure is recorded with
// EXPECT, as gtest's ASSERT macros cannot be used in a function that returns a value; after a
// failed publish the test goes on and its later expectations are likely to fail too.
publish::TChannelReport Publish(const publish::TChannelOptions& options) {
    publish::TChannelReport report;
    std::string error;
    EXPECT_TRUE(publish::PublishChannel(options, &report, &error)) << error;
    return report;
}

// What a launcher built with the development key makes of a channel folder:
// the signature checked with its verifier and the key of the ".pub" file, the
// list read with its parser, every packed file checked and unpacked with its
// own code. Returns the installed content by name.
std::map<std::string, std::string> LauncherView(const std::string& channel, const std::string& listName,
                                                update::TManifest* manifest) {
    // Failures are recorded and the walk goes on, so one bad file does not hide the state of the
    // others. A name listed twice would appear here once; tests that need the number of entries
    // read it from `manifest->files`.
    std::map<std::string, std::string> installed;
    std::string pub = ReadFile(DEV_PUB);
    // Kept in named strings because the verifier gets a pointer and a size, and both must come
    // from the same buffer while it is still alive.
    std::string modulus = FromHex(PubField(pub, "modulus"));
    std::string exponent = FromHex(PubField(pub, "exponent"));
    std::string text = ReadFile(channel + "/" + listName);
    std::string signature = ReadFile(channel + "/" + listName + ".sig");
    EXPECT_TRUE(update::VerifySignature(text, signature, reinterpret_cast<const unsigned char*>(modulus.data()),
                                        modulus.size(), reinterpret_cast<const unsigned char*>(exponent.data()),
                                        exponent.size()));
    std::string error;
    EXPECT_TRUE(update::ParseManifest(text, manifest, &error)) << error;
    for (const update::TFile& file : manifest->files) {
        EXPECT_TRUE(IsPackedUrl(file.url)) << file.url;
        // The address follows from the packed bytes alone: a packed hash beginning "ab12" gives
        // "files/ab/ab12....lzma". Files with the same packed bytes therefore share one address,
        // and changed content gets a new one instead of replacing what older lists name.
        EXPECT_EQ(file.url, "files/" + file.packedhash.substr(0, 2) + "/" + file.packedhash + ".lzma");
        std::string packed = ReadFile(channel + "/" + file.url);
        EXPECT_EQ(packed.size(), file.packedsize) << file.localfile;
        EXPECT_EQ(Hash(packed), file.packedhash) << file.localfile;
        std::string content;
        // An empty file is stored as zero bytes, not as an LZMA stream with nothing in it, so the
        // unpacker is not called. `content` stays empty and still goes through the hash comparison
        // below.
        if (file.unpackedsize == 0) {
            EXPECT_TRUE(packed.empty()) << file.localfile;
        } else {
            EXPECT_TRUE(UnpackLzmaAlone(packed.data(), packed.size(), file.unpackedsize, &content)) << file.localfile;
        }
        EXPECT_EQ(Hash(content), file.unpackedhash) << file.localfile;
        installed[file.localfile] = content;
    }
    return installed;
}

// Identifies one particular file on disk rather than its content. Replacing a file by renaming
// another over it changes the inode, and writing into it changes the modification time, so both
// together show whether a publish left it alone.
struct TFileId {
    ino_t inode;
    timespec mtime;
};

TFileId IdOf(const std::string& path) {
    // Zeroed first, so that a failed lstat gives a defined identity after the recorded failure.
    // lstat looks at the entry itself and does not follow a link.
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return {info.st_ino, info.st_mtim};
}

// Nanoseconds are compared too, since two publishes in one test can easily fall into the same
// second.
bool SameId(const TFileId& a, const TFileId& b) {
    return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Every file below `folder`, relative names.
std::set<std::string> Tree(const std::string& folder) {
    // A sorted set, as std::set_difference in the callers needs ordered input. Folders are not
    // listed, so a test about emptied folders has to look for them itself. Iterating a folder that
    // does not exist throws, so the caller makes sure it is there.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) {
            names.insert(fs::relative(entry.path(), folder).string());
        }
    }
    return names;
}

// One PublishRelease call: its reports and its error text.
struct TReleaseRun {
    // Tests hand one TReleaseRun to several releases and read the figures of the last one, so
    // PublishRelease has to set both reports anew and not add to them.
    publish::TChannelReport program;
    publish::TChannelReport gameData;
    std::string error;
};

// Reports the outcome without an expectation of its own, unlike Publish above, so tests of
// refusals and of successes can both use it.
bool Release(const publish::TReleaseOptions& options, TReleaseRun* run) {
    return publish::PublishRelease(options, &run->program, &run->gameData, &run->error);
}

struct TReleaseFolders {
    std::string program, gameData;
};

// The folder names are written out here, so a change of the publisher's layout shows up as failing
// tests.
TReleaseFolders FoldersOf(const TTempFolder& temp) {
    return {temp / "root/launcher/brevarn-mac-current", temp / "root/launcher/assets-current"};
}

// The six files a client fetches, by path, with their bytes.
std::map<std::string, std::string> PublishedTexts(const TTempFolder& temp) {
    std::map<std::string, std::string> texts;
    TReleaseFolders folders = FoldersOf(temp);
    // The stamps do not follow one pattern: the program channel adds ".version" to the list name,
    // the game data channel ".sha256". Each test that names a stamp has to keep to this.
    for (const auto& [folder, list, stamp] : {std::tuple{folders.program, "package.json", "package.json.version"},
                                              std::tuple{folders.gameData, "assets.json", "assets.json.sha256"}}) {
        for (const std::string& name : {std::string(list), std::string(list) + ".sig", std::string(stamp)}) {
            // The full path is the key, so the files of the two channels stay apart and a
            // comparison of two snapshots names the file that differs.
            texts[folder + "/" + name] = ReadFile(folder + "/" + name);
        }
    }
    return texts;
}

// One publish of ten files with awkward names, modes and contents, read back with the launcher's
// own code. What comes out must equal `content`, both names and bytes.
TEST(PublishChannel, RoundTripsThroughTheLaunchersParserVerifierAndUnpacker) {
    TTempFolder temp;
    std::string src = temp / "src";
    // Names chosen for their sort order ("Z" < "a.txt" < "a/b", bytewise) and
    // for the JSON writer (quote, space).
    std::map<std::string, std::string> content = {
        {"Z", "upper case sorts first"},
        {"a.txt", TextLike(50000, 1)},
        {"a/b", "below a folder"},
        {"bin/game", "#!/bin/sh\necho game\n"},
        {"data/with space & more.dat", TextLike(3000, 2)},
        {"data/quote\"", "x"},
        {"empty", ""},
        {"noise.bin", Incompressible(200000, 3)},
        {"same1", "identical content"},
        {"same2", "identical content"},
    };
    for (const auto& [name, bytes] : content) {
        WriteFile(src + "/" + name, bytes, name == "bin/game" ? 0755 : 0644);
    }
    chmod((src + "/a/b").c_str(), 0700);  // any execute bit counts

    std::string out = temp / "out";
    publish::TChannelReport report = Publish(Options(src, out));
    EXPECT_EQ(report.files, content.size());
    // Counts listed files, not distinct packed files: "same1" and "same2" share one address below
    // and still make up two of the ten.
    EXPECT_EQ(report.packed, content.size());
    EXPECT_EQ(report.reused, 0u);
    EXPECT_TRUE(report.listChanged);

    update::TManifest manifest;
    std::map<std::string, std::string> installed = LauncherView(out, "package.json", &manifest);
    EXPECT_EQ(installed, content);
    EXPECT_EQ(manifest.version, "1.0.7");
    EXPECT_EQ(manifest.executable, "Brevarn");
    std::vector<std::string> order;
    for (const update::TFile& file : manifest.files) {
        order.push_back(file.localfile);
        // "bin/game" has mode 0755 and "a/b" 0700, so both are marked; the others were written
        // with 0644 and must not be.
        EXPECT_EQ(file.executable, file.localfile == "bin/game" || file.localfile == "a/b") << file.localfile;
    }
    std::vector<std::string> sorted;
    for (const auto& entry : content) {
        sorted.push_back(entry.first);  // std::map<std::string> orders bytewise
    }
    // The order is by the bytes of the whole relative name. "." (0x2e) comes before "/" (0x2f), so
    // "a.txt" precedes "a/b"; a walk that finishes folder "a" first would give the opposite order.
    EXPECT_EQ(order, sorted);

    const update::TFile& empty = *std::find_if(manifest.files.begin(), manifest.files.end(),
                                               [](const update::TFile& f) { return f.localfile == "empty"; });
    // The empty file is a real entry with an address of its own, and the file behind it exists
    // with size zero, so a client can fetch it like the others.
    EXPECT_EQ(empty.packedsize, 0u);
    EXPECT_EQ(empty.packedhash, EMPTY_HASH);
    EXPECT_EQ(empty.unpackedhash, EMPTY_HASH);
    EXPECT_EQ(fs::file_size(out + "/" + empty.url), 0u);

    std::map<std::string, std::string> urlOf;
    for (const update::TFile& file : manifest.files) {
        urlOf[file.localfile] = file.url;
    }
    // The same content packs to the same bytes and so to the same hash, which makes the two
    // entries point at one stored file.
    EXPECT_EQ(urlOf["same1"], urlOf["same2"]);

    std::string list = ReadFile(out + "/package.json");
    std::string signature = ReadFile(out + "/package.json.sig");
    EXPECT_TRUE(IsSignatureText(signature));
    EXPECT_EQ(ReadFile(out + "/package.json.version"), Hash(list + signature) + "\n");
}

// A release must create exactly two channel folders, and in each of them exactly the list, its
// signature, its stamp, the packed files and the bookkeeping folder. The sets are compared as a
// whole, so a stray entry fails the test just as a missing one does.
TEST(PublishRelease, LaysOutBothChannelsAsTheLauncherRequestsThem) {
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game program", 0755);
    WriteFile(temp / "program/launcher/BrevarnLauncher", "launcher", 0755);
    WriteFile(temp / "data/maps/one.map", TextLike(10000, 4));
    WriteFile(temp / "data/empty.txt", "");

    publish::TReleaseOptions options = ReleaseOptions(temp);
    publish::TChannelReport program;
    publish::TChannelReport gameData;
    std::string error;
    ASSERT_TRUE(publish::PublishRelease(options, &program, &gameData, &error)) << error;
    EXPECT_EQ(program.files, 2u);
    EXPECT_EQ(gameData.files, 2u);

    struct TChannel {
        std::string folder, list, stamp, executable;
        // The names a client ends up with after installing this channel.
        std::set<std::string> names;
    };
    const TChannel channels[] = {
        {"brevarn-mac-current", "package.json", "package.json.version", "Brevarn", {"Brevarn", "launcher/BrevarnLauncher"}},
        {"assets-current", "assets.json", "assets.json.sha256", "", {"empty.txt", "maps/one.map"}},
    };
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(temp / "root/launcher")) {
        top.insert(entry.path().filename().string());
    }
    EXPECT_EQ(top, (std::set<std::string>{"brevarn-mac-current", "assets-current"}));
    for (const TChannel& channel : channels) {
        std::string folder = temp / ("root/launcher/" + channel.folder);
        std::set<std::string> entries;
        for (const auto& entry : fs::directory_iterator(folder)) {
            entries.insert(entry.path().filename().string());
        }
        // There is no "chunks" or "indexes" folder in the set: these small files, published with
        // the default threshold, get no chunks.
        EXPECT_EQ(entries, (std::set<std::string>{"files", ".brevarn-publish", channel.list, channel.list + ".sig",
                                                  channel.stamp}));
        update::TManifest manifest;
        std::map<std::string, std::string> installed = LauncherView(folder, channel.list, &manifest);
        std::set<std::string> names;
        for (const auto& entry : installed) {
            names.insert(entry.first);
        }
        EXPECT_EQ(names, channel.names);
        EXPECT_EQ(manifest.version, "2.0");
        // Only the program list names something to start; the list of the game data carries an
        // empty text.
        EXPECT_EQ(manifest.executable, channel.executable);
        EXPECT_EQ(ReadFile(folder + "/" + channel.stamp), StampOf(folder, channel.list));
    }
}

// Publishes four files, changes one, then publishes twice more. Packed files of unchanged sources
// must be kept as they are, and the last run, with nothing changed, must not touch the list, the
// signature or the stamp.
TEST(PublishChannel, RepublishingPacksOnlyTheChangedFile) {
    TTempFolder temp;
    std::string src = temp / "src";
    std::string out = temp / "out";
    for (int i = 0; i < 4; ++i) {
        // The sizes run from 20000 to 20003, so the four contents differ and none of them shares a
        // packed file with another.
        WriteFile(src + "/f" + std::to_string(i), TextLike(20000 + static_cast<size_t>(i), static_cast<unsigned>(i)));
    }
    Publish(Options(src, out));
    update::TManifest before;
    LauncherView(out, "package.json", &before);
    std::map<std::string, TFileId> ids;
    for (const update::TFile& file : before.files) {
        // Keyed by address, not by name: unchanged content keeps its address from one list to the
        // next, which is what the comparison after the second publish needs.
        ids[file.url] = IdOf(out + "/" + file.url);
    }

    WriteFile(src + "/f2", "changed");
    publish::TChannelReport report = Publish(Options(src, out));
    EXPECT_EQ(report.files, 4u);
    // Of the four files only "f2" has new content, so one is packed and three are taken from the
    // server folder.
    EXPECT_EQ(report.packed, 1u);
    EXPECT_EQ(report.reused, 3u);
    EXPECT_EQ(report.pruned, 0u);
    EXPECT_TRUE(report.listChanged);

    update::TManifest after;
    std::map<std::string, std::string> installed = LauncherView(out, "package.json", &after);
    EXPECT_EQ(installed["f2"], "changed");
    for (const update::TFile& file : after.files) {
        if (file.localfile != "f2") {
            // Must hold before the next line, because `ids[...]` would add an empty identity for
            // an unknown address.
            ASSERT_EQ(ids.count(file.url), 1u);
            EXPECT_TRUE(SameId(ids[file.url], IdOf(out + "/" + file.url))) << file.localfile << " was rewritten";
        }
    }
    // The old packed file stays for clients still working from the old list.
    for (const auto& [url, id] : ids) {
        EXPECT_TRUE(fs::exists(out + "/" + url)) << url;
    }

    // Nothing changed: nothing packed, and list, signature and stamp untouched.
    std::map<std::string, TFileId> published;
    for (const char* name : {"package.json", "package.json.sig", "package.json.version"}) {
        published[name] = IdOf(out + "/" + name);
    }
    // The third run finds all four packed files again, the new one of "f2" among them.
    report = Publish(Options(src, out));
    EXPECT_EQ(report.packed, 0u);
    EXPECT_EQ(report.reused, 4u);
    EXPECT_FALSE(report.listChanged);
    for (const auto& [name, id] : published) {
        EXPECT_TRUE(SameId(id, IdOf(out + "/" + name))) << name << " was rewritten";
    }
}

// The index saves packing time but must not decide what is listed. The test damages a packed file,
// moves the index, garbles it, and finally removes the packed files; each time the same list has
// to come out.
TEST(PublishChannel, TheIndexIsOnlyACache) {
    TTempFolder temp;
    std::string src = temp / "src";
    std::string out = temp / "out";
    WriteFile(src + "/a", TextLike(30000, 7));
    WriteFile(src + "/b", TextLike(30000, 8));
    Publish(Options(src, out));
    update::TManifest manifest;
    LauncherView(out, "package.json", &manifest);
    std::string list = ReadFile(out + "/package.json");

    // A damaged packed file that the index names is packed again, not listed.
    std::string damaged = out + "/" + manifest.files[0].url;
    std::string bytes = ReadFile(damaged);
    // One flipped bit in the middle keeps the file's size, so a comparison of sizes alone would
    // not notice the damage; the content has to be checked.
    bytes[bytes.size() / 2] ^= 1;
    WriteFile(damaged, bytes);
    publish::TChannelReport report = Publish(Options(src, out));
    EXPECT_EQ(report.packed, 1u);
    EXPECT_EQ(report.reused, 1u);
    EXPECT_FALSE(report.listChanged);  // packing is deterministic
    LauncherView(out, "package.json", &manifest);

    // The index where earlier versions kept it, inside the served "files/",
    // is still used, and then moved out of the served tree.
    fs::rename(out + "/.brevarn-publish/index", out + "/files/index");
    report = Publish(Options(src, out));
    EXPECT_EQ(report.packed, 0u);
    EXPECT_FALSE(fs::exists(out + "/files/index"));
    EXPECT_TRUE(fs::exists(out + "/.brevarn-publish/index"));

    // A garbled index, and then no index and no packed files at all, only cost
    // packing time: the list comes out byte for byte the same.
    WriteFile(out + "/.brevarn-publish/index", "garbage\n0 1 2 3 4\n");
    report = Publish(Options(src, out));
    // With a garbled index both files count as packed again, even though their packed files are
    // still in place.
    EXPECT_EQ(report.packed, 2u);
    EXPECT_FALSE(report.listChanged);
    // Only the packed files are removed here; the bookkeeping folder stays. Whatever the index
    // still says, a packed file that is gone must be made again and not listed as reused.
    fs::remove_all(out + "/files");
    report = Publish(Options(src, out));
    EXPECT_EQ(report.packed, 2u);
    EXPECT_FALSE(report.listChanged);
    EXPECT_EQ(ReadFile(out + "/package.json"), list);
    LauncherView(out, "package.json", &manifest);
}

// Pruning is opt-in. The test builds up packed files that the list has dropped, temporaries in two
// places and a foreign file, then checks the complete tree after one pruning run.
TEST(PublishChannel, PruneRemovesOnlyPackedFilesTheListNoLongerNames) {
    TTempFolder temp;
    std::string src = temp / "src";
    std::string out = temp / "out";
    WriteFile(src + "/keep", "kept");
    WriteFile(src + "/change", "first version");
    WriteFile(src + "/drop", "dropped later");
    Publish(Options(src, out));

    WriteFile(src + "/change", "second version");
    fs::remove(src + "/drop");
    // Without the option nothing is pruned, so the packed files of "first version" and "dropped
    // later" are still there for the run below to remove.
    EXPECT_EQ(Publish(Options(src, out)).pruned, 0u);
    WriteFile(out + "/.brevarn-publish/packing-0", "left over by a killed run");
    WriteFile(out + "/files/.packing-1", "left over by an earlier version");
    WriteFile(out + "/files/README", "not ours");

    publish::TChannelOptions options = Options(src, out);
    options.prune = true;
    publish::TChannelReport report = Publish(options);
    // The two are the old packed file of "change" and the packed file of "drop". The leftover
    // temporaries go in the same run without being counted, and "README" is left alone.
    EXPECT_EQ(report.pruned, 2u);
    EXPECT_EQ(report.packed, 0u);
    EXPECT_FALSE(report.listChanged);

    update::TManifest manifest;
    LauncherView(out, "package.json", &manifest);
    // The complete tree: neither of the two temporaries is in it, nor a lock file, which goes when
    // the publisher has finished.
    std::set<std::string> expected = {"package.json",
                                      "package.json.sig",
                                      "package.json.version",
                                      ".brevarn-publish/index",
                                      ".brevarn-publish/signing-key.pub",
                                      "files/README"};
    for (const update::TFile& file : manifest.files) {
        expected.insert(file.url);
    }
    EXPECT_EQ(Tree(out), expected);
    // Emptied subfolders go too.
    size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(out + "/files")) {
        folders += entry.is_directory() ? 1 : 0;
    }
    // Works because the packed hashes of the two remaining files begin with different digits.
    // Files whose hashes shared their first two digits would lie in one subfolder, so check this
    // when changing the contents above.
    EXPECT_EQ(folders, manifest.files.size());
}

// Each row publishes once, makes one change and publishes again. The list, the signature and the
// stamp must then all have changed or all have stayed.
TEST(PublishChannel, TheStampChangesExactlyWhenTheListChanges) {
    struct TCase {
        const char* what;
        // Gets the source folder and the options, so a row can alter either of them between the
        // two publishes.
        std::function<void(const std::string& src, publish::TChannelOptions&)> change;
        bool listChanges;
    };
    const TCase cases[] = {
        {"nothing", [](const std::string&, publish::TChannelOptions&) {}, false},
        {"modification time only",
         [](const std::string& src, publish::TChannelOptions&) {
             // An old time with unchanged bytes: the publisher may have to look at the file again,
             // but the list must come out the same.
             struct timeval times[2] = {{1000, 0}, {1000, 0}};
             utimes((src + "/a").c_str(), times);
         },
         false},
        {"content", [](const std::string& src, publish::TChannelOptions&) { WriteFile(src + "/a", "new"); }, true},
        {"execute bit",
         [](const std::string& src, publish::TChannelOptions&) { chmod((src + "/a").c_str(), 0744); }, true},
        {"added file", [](const std::string& src, publish::TChannelOptions&) { WriteFile(src + "/c", ""); }, true},
        {"renamed file",
         [](const std::string& src, publish::TChannelOptions&) { fs::rename(src + "/sub/b", src + "/sub/B"); },
         true},
        // The files decide: a new version alone leaves the list as it was.
        {"version only", [](const std::string&, publish::TChannelOptions& o) { o.version = "1.0.8"; }, false},
        {"executable", [](const std::string&, publish::TChannelOptions& o) { o.executable = "other"; }, true},
    };
    for (const TCase& c : cases) {
        TTempFolder temp;
        std::string src = temp / "src";
        std::string out = temp / "out";
        WriteFile(src + "/a", "alpha");
        WriteFile(src + "/sub/b", "beta");
        publish::TChannelOptions options = Options(src, out);
        // The baseline. The second publish uses the same `options` object, so a row that leaves
        // the options alone repeats them exactly.
        Publish(options);
        std::string list = ReadFile(out + "/package.json");
        std::string stamp = ReadFile(out + "/package.json.version");

        c.change(src, options);
        publish::TChannelReport report = Publish(options);
        std::string newList = ReadFile(out + "/package.json");
        std::string newStamp = ReadFile(out + "/package.json.version");
        EXPECT_EQ(report.listChanged, c.listChanges) << c.what;
        // Both publishes use the same key, so here the signature changes just when the list does.
        // An unchanged list signed by a new key is tested further down.
        EXPECT_EQ(report.signatureChanged, c.listChanges) << c.what;
        EXPECT_EQ(report.stampChanged, c.listChanges) << c.what;
        EXPECT_EQ(newList != list, c.listChanges) << c.what;
        EXPECT_EQ(newStamp != stamp, c.listChanges) << c.what;
        // Holds for the rows without a change too: a stamp that was left alone must still match
        // the list and signature beside it.
        EXPECT_EQ(newStamp, StampOf(out, "package.json")) << c.what;
    }
}

// The sequence grows exactly when the list changes, and every list names its
// channel by the server folder name. A floor far above the clock makes the
// figures exact.
TEST(PublishChannel, TheSequenceGrowsOnlyWithAChangedList) {
    TTempFolder temp;
    std::string src = temp / "src";
    std::string out = temp / "out";
    WriteFile(src + "/a", "alpha");
    publish::TChannelOptions options = Options(src, out);
    // A new list gets the floor when that is higher than the clock, and a changed list one more
    // than the published one. With this value the results are FLOOR, FLOOR + 1 and so on, whenever
    // the test runs.
    const uint64_t FLOOR = 5000000000000;
    options.sequenceFloor = FLOOR;
    // Reads the list from disk at each call, so it shows what the latest publish left there and
    // not an earlier state.
    const auto published = [&out] {
        update::TManifest manifest;
        std::string error;
        EXPECT_TRUE(update::ParseManifest(ReadFile(out + "/package.json"), &manifest, &error)) << error;
        return manifest;
    };
    // The steps build on one another in a single folder: the expected value of a step depends on
    // how many steps before it changed the list. A step put in or taken out shifts the figures
    // that follow.
    const std::pair<std::function<void()>, uint64_t> steps[] = {
        {[] {}, FLOOR},
        {[] {}, FLOOR},
        {[&src] { WriteFile(src + "/a", "new"); }, FLOOR + 1},
        {[] {}, FLOOR + 1},
        // A new version alone keeps the published list as it is.
        {[&options] { options.version = "1.0.8"; }, FLOOR + 1},
        {[&src] { WriteFile(src + "/b", "beta"); }, FLOOR + 2},
        // A floor below the published sequence never lowers it.
        {[&] { options.sequenceFloor = 7; WriteFile(src + "/c", "gamma"); }, FLOOR + 3},
    };
    std::string list;
    // No step expects 0, so the first one makes no byte comparison; there is no earlier list to
    // compare with.
    uint64_t previous = 0;
    for (const auto& [change, sequence] : steps) {
        change();
        // Copied now, because `list` is read anew right after the publish.
        const std::string before = list;
        Publish(options);
        list = ReadFile(out + "/package.json");
        EXPECT_EQ(published().sequence, sequence);
        // The output folder of this test is called "out", so this is the default of the options
        // and not taken from the path.
        EXPECT_EQ(published().channel, "brevarn-mac-current");
        // The same sequence means the very same list, byte for byte.
        if (sequence == previous) {
            EXPECT_EQ(list, before);
        }
        previous = sequence;
    }
    // A second list in the same folder, under a file name that has not been published there before
    // and with a channel name given by hand. The floor is still the 7 that the last step set.
    options.listName = "other.json";
    options.channel = "beta-channel";
    Publish(options);
    update::TManifest other;
    std::string error;
    ASSERT_TRUE(update::ParseManifest(ReadFile(out + "/other.json"), &other, &error)) << error;
    EXPECT_EQ(other.channel, "beta-channel");
    EXPECT_GE(other.sequence, 1790000000000u);  // the clock, above the floor of 7
}

// Without a floor, a new list's sequence is the time of publishing
// (milliseconds since 1970, UTC), so a folder published from scratch never goes below what
// an earlier folder of the channel published.
TEST(PublishChannel, TheSequenceOfANewListIsTheTimeOfPublishing) {
    TTempFolder temp;
    WriteFile(temp / "src/a", "alpha");
    // Uses the system clock because the published figure is wall clock time; a steady clock counts
    // from another starting point and could not be compared.
    const auto milliseconds = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    const uint64_t before = milliseconds();
    Publish(Options(temp / "src", temp / "out"));
    const uint64_t after = milliseconds();
    update::TManifest manifest;
    std::string error;
    ASSERT_TRUE(update::ParseManifest(ReadFile(temp / "out/package.json"), &manifest, &error)) << error;
    // The two readings enclose the publish. Both limits are inclusive, since publishing one small
    // file may begin and end within the same millisecond.
    EXPECT_GE(manifest.sequence, before);
    EXPECT_LE(manifest.sequence, after);
}

// Each row puts one entry into an otherwise good source folder. The refusal must name that entry
// and the reason, and must come before the output folder is made.
TEST(PublishChannel, RefusesEntriesTheLauncherCannotInstallBeforeWritingAnything) {
    struct TCase {
        const char* what;
        std::function<void(const std::string& src)> make;
        // A byte that is not valid UTF-8 is shown as a backslash, "x" and two hex digits, so the
        // name with the byte 0xff appears as the readable text "bad\xff".
        const char* shownName;  // as the message shows it
        const char* reason;
    };
    const TCase cases[] = {
        {"colon", [](const std::string& s) { WriteFile(s + "/sub/a:b", "x"); }, "sub/a:b", "\":\""},
        {"invalid UTF-8", [](const std::string& s) { WriteFile(s + "/bad\xff", "x"); }, "bad\\xff", "not valid UTF-8"},
        {"overlong UTF-8", [](const std::string& s) { WriteFile(s + "/\xc0\xaf", "x"); }, "\\xc0\\xaf",
         "not valid UTF-8"},
        {"backslash", [](const std::string& s) { WriteFile(s + "/a\\b", "x"); }, "a\\b", "folder separator"},
        {"symbolic link to a file",
         [](const std::string& s) { fs::create_symlink(s + "/ok", s + "/link"); }, "link", "symbolic link"},
        {"symbolic link to a folder",
         [](const std::string& s) { fs::create_directory_symlink("/tmp", s + "/dir"); }, "dir", "symbolic link"},
        {"fifo", [](const std::string& s) { mkfifo((s + "/pipe").c_str(), 0644); }, "pipe", "not a regular file"},
    };
    // The fifo has to be refused by its type: opening one for reading would wait for a writer, and
    // there is none here.
    for (const TCase& c : cases) {
        TTempFolder temp;
        std::string src = temp / "src";
        // A good file is always present, so the refusal cannot be the one for a folder with
        // nothing to publish.
        WriteFile(src + "/ok", "fine");
        c.make(src);
        publish::TChannelReport report;
        std::string error;
        EXPECT_FALSE(publish::PublishChannel(Options(src, temp / "out"), &report, &error)) << c.what;
        // The message begins the entry with its full path and ends it with a colon, so a name that
        // merely contains the expected one does not match.
        EXPECT_NE(error.find(src + "/" + c.shownName + ": "), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        // Not even an empty output folder may appear, so the whole source must be looked through
        // before the first folder is created.
        EXPECT_FALSE(fs::exists(temp / "out")) << c.what;
    }
}

// Each row spoils one option of a channel that could otherwise be published. The message must
// contain the given fragment, and neither output folder may exist afterwards.
TEST(PublishChannel, RefusesBadOptionsBeforeWritingAnything) {
    struct TCase {
        const char* what;
        std::function<void(publish::TChannelOptions&, const TTempFolder&)> change;
        const char* fragment;
    };
    const TCase cases[] = {
        {"preset", [](publish::TChannelOptions& o, const TTempFolder&) { o.preset = 10; }, "preset 10"},
        {"missing key", [](publish::TChannelOptions& o, const TTempFolder& t) { o.keyPath = t / "none.pem"; },
         "none.pem: cannot be opened"},
        {"no key in the file",
         [](publish::TChannelOptions& o, const TTempFolder& t) {
             // Written beside the source folder, not into it, so that the only thing wrong is the
             // key.
             WriteFile(t / "junk.pem", "not a key");
             o.keyPath = t / "junk.pem";
         },
         "junk.pem: not a PEM private key"},
        {"public key only", [](publish::TChannelOptions& o, const TTempFolder&) { o.keyPath = DEV_PUB_PEM; },
         "brevarn-dev.pub.pem: not a PEM private key"},
        {"missing source", [](publish::TChannelOptions& o, const TTempFolder& t) { o.sourceDir = t / "nothing"; },
         "nothing: cannot be examined"},
        {"output inside the source",
         [](publish::TChannelOptions& o, const TTempFolder& t) { o.outDir = t / "src/server"; },
         "lies inside the source folder"},
        {"list name with a folder", [](publish::TChannelOptions& o, const TTempFolder&) { o.listName = "a/b.json"; },
         "plain file names"},
        {"stamp named like the signature",
         [](publish::TChannelOptions& o, const TTempFolder&) { o.stampName = "package.json.sig"; },
         "plain file names"},
        {"version not UTF-8", [](publish::TChannelOptions& o, const TTempFolder&) { o.version = "1.\xff"; },
         "not valid UTF-8"},
    };
    for (const TCase& c : cases) {
        TTempFolder temp;
        WriteFile(temp / "src/a", "a");
        publish::TChannelOptions options = Options(temp / "src", temp / "out");
        c.change(options, temp);
        publish::TChannelReport report;
        std::string error;
        EXPECT_FALSE(publish::PublishChannel(options, &report, &error)) << c.what;
        EXPECT_NE(error.find(c.fragment), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(fs::exists(temp / "out")) << c.what;
        // The row with the output inside the source points to this folder instead of "out", so its
        // absence has to be checked as well.
        EXPECT_FALSE(fs::exists(temp / "src/server")) << c.what;
    }
}

// The program folder is in order and only the game data has a bad name. As "root" must not exist
// afterwards, both sources have to be examined before either channel is written.
TEST(PublishRelease, ABadGameDataEntryStopsTheProgramChannelToo) {
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game", 0755);
    WriteFile(temp / "data/a:b", "x");
    publish::TReleaseOptions options = ReleaseOptions(temp);
    publish::TChannelReport program;
    publish::TChannelReport gameData;
    std::string error;
    EXPECT_FALSE(publish::PublishRelease(options, &program, &gameData, &error));
    EXPECT_NE(error.find("data/a:b"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(temp / "root"));
}

// A failure while the list is put in place leaves the channel's published
// files as they were and no temporary behind.
TEST(PublishChannel, AFailedPublicationLeavesTheOldStateAndNoTemporaries) {
    TTempFolder temp;
    std::string src = temp / "src";
    std::string out = temp / "out";
    WriteFile(src + "/a", "one");
    Publish(Options(src, out));
    std::set<std::string> before = Tree(out);
    std::string stamp = ReadFile(out + "/package.json.version");

    WriteFile(src + "/a", "two");
    // A folder of this name cannot be opened for writing, so staging the signature fails at just
    // that step. Taking away permissions would not do for a test run as root, whom they do not
    // stop.
    fs::create_directory(out + "/.brevarn-publish/staged-package.json.sig");  // the signature cannot be staged
    publish::TChannelReport report;
    std::string error;
    EXPECT_FALSE(publish::PublishChannel(Options(src, out), &report, &error));
    EXPECT_NE(error.find("staged-package.json.sig"), std::string::npos) << error;
    fs::remove(out + "/.brevarn-publish/staged-package.json.sig");
    std::set<std::string> after = Tree(out);
    // Only the new packed file (content-addressed, harmless) and nothing else.
    std::vector<std::string> added;
    // Both sets are sorted, as the algorithm requires. It gives the names that are new since the
    // first publish; the stamp and the list are checked separately below.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(IsPackedUrl(added[0])) << added[0];
    EXPECT_EQ(ReadFile(out + "/package.json.version"), stamp);
    update::TManifest manifest;
    // The old list still verifies and still installs "one", so a client notices nothing of the
    // failed run.
    EXPECT_EQ(LauncherView(out, "package.json", &manifest)["a"], "one");
}

// A disk that fills up while a file is packed: the run fails naming the file
// system error, and no temporary or half-written packed file stays.
TEST(PublishChannel, AFullDiskLeavesNoHalfWrittenFiles) {
    TTempFolder temp;
    std::string out = temp / "small";
    fs::create_directory(out);
    // Mounting needs privileges that a test run often lacks; the test is then skipped and not
    // counted as failed.
    if (mount("tmpfs", out.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    std::string src = temp / "src";
    // 1 MiB of bytes that do not pack cannot fit into the 256 KiB of the mounted folder. The
    // source lies outside it, so writing the source succeeds.
    WriteFile(src + "/big", Incompressible(1 << 20, 9));
    publish::TChannelReport report;
    std::string error;
    EXPECT_FALSE(publish::PublishChannel(Options(src, out), &report, &error));
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    // Has to be read before the unmount, after which the path shows the empty folder underneath
    // and the test would prove nothing.
    std::set<std::string> left = Tree(out);
    umount(out.c_str());
    // The lock and the recorded key are bookkeeping that may stay after a failure. Erasing a name
    // that is not in the set does nothing, so the test accepts both outcomes.
    left.erase(".brevarn-publish/lock");
    left.erase(".brevarn-publish/signing-key.pub");
    EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << (left.empty() ? "" : *left.begin());
}

// Every release the launcher would mishandle is refused before anything is
// written, naming the option or the files.
TEST(PublishRelease, RefusesReleasesTheLauncherWouldMishandle) {
    struct TCase {
        const char* what;
        std::function<void(const TTempFolder&, publish::TReleaseOptions&)> make;
        // More than one name is given where the refusal is about a pair of files, and the message
        // must then contain them all.
        std::vector<std::string> named;  // below the temporary folder, or the option as shown
        const char* reason;
    };
    // The helpers down to `link` build the row's action. They capture by copy, because the
    // returned function runs long after the helper has returned. This one writes a file into the
    // program folder, without an execute bit unless a mode is given.
    auto program = [](const char* name, unsigned mode = 0644) {
        return [=](const TTempFolder& t, publish::TReleaseOptions&) { WriteFile(t / "program/" + name, "x", mode); };
    };
    auto data = [](const char* name) {
        return [=](const TTempFolder& t, publish::TReleaseOptions&) { WriteFile(t / "data/" + name, "x"); };
    };
    // Runs two actions one after the other. It can be nested for three, as the row for an empty
    // program folder without a program does.
    auto both = [](auto first, auto second) {
        return [=](const TTempFolder& t, publish::TReleaseOptions& o) {
            first(t, o);
            second(t, o);
        };
    };
    auto executable = [](const char* name) {
        return [=](const TTempFolder&, publish::TReleaseOptions& o) { o.executable = name; };
    };
    // Takes a path below the temporary folder, so it can remove files from either source. It is
    // used to empty a folder that the setup has filled.
    auto remove = [](const char* name) {
        return [=](const TTempFolder& t, publish::TReleaseOptions&) { fs::remove(t / name); };
    };
    // Only drops the demand for a program; the name has to be cleared separately with
    // `executable("")`.
    auto noExecutable = [](const TTempFolder&, publish::TReleaseOptions& o) { o.requireExecutable = false; };
    auto excludes = [](std::vector<std::string> patterns) {
        return [=](const TTempFolder&, publish::TReleaseOptions& o) { o.excludes = patterns; };
    };
    auto link = [](const char* name) {
        return [=](const TTempFolder& t, publish::TReleaseOptions&) {
            fs::create_directories(fs::path(t / name).parent_path());
            // The link's target is not created, so the refusal has to come from the entry being a
            // link, not from what it leads to.
            fs::create_symlink("Versions/Current/QtCore", t / name);
        };
    };
    // Each row spoils a release that could otherwise be published. The texts are parts of the
    // messages a studio sees, so rewording a message means changing its row as well.
    const TCase cases[] = {
        {"no executable", executable(""), {"--executable"}, "or give --no-executable if the release really starts"},
        {"an empty program folder", both(remove("program/Brevarn"), executable("")), {"--executable"},
         "--no-executable"},
        {"an empty program folder without a program", both(both(remove("program/Brevarn"), executable("")),
                                                            noExecutable),
         {"program: no files to publish"}, "or give --allow-empty program if the channel is meant to be empty"},
        {"an empty game data folder", remove("data/maps/one.map"), {"data: no files to publish"},
         "an empty game data list makes every launcher delete the files it installed; name the right folder, or "
         "give --allow-empty game-data"},
        {"game data of system files only", both(remove("data/maps/one.map"), data("maps/.DS_Store")),
         {"data: no files to publish (only system files, which are left out)"}, "--allow-empty game-data"},
        {"game data of a version control folder only", both(remove("data/maps/one.map"), data(".git/HEAD")),
         {"data: no files to publish (all it holds is left out: system files, version control folders or "
          "--exclude)"}, "--allow-empty game-data"},
        {"the other channel allowed empty",
         both(remove("data/maps/one.map"),
              [](const TTempFolder&, publish::TReleaseOptions& o) { o.allowEmptyProgram = true; }),
         {"data: no files to publish"}, "--allow-empty game-data"},
        {"a framework's version link in the launcher bundle",
         link("program/launcher/BrevarnLauncher.app/Contents/Frameworks/QtCore.framework/QtCore"),
         {"program/launcher/BrevarnLauncher.app/Contents/Frameworks/QtCore.framework/QtCore"},
         "a symbolic link (only regular files and folders can be published); the launcher installs a bundle file "
         "by file and cannot recreate links, so ship a self-contained bundle: the launcher linked against a static "
         "Qt, or its frameworks copied without their version links"},
        {"executable outside the install folder", executable("../Brevarn"), {"--executable ../Brevarn"},
         "not a plain file name at the top"},
        {"executable below a folder", both(program("bin/Brevarn", 0755), executable("bin/Brevarn")),
         {"--executable bin/Brevarn"}, "not a plain file name at the top"},
        {"executable mistyped", executable("Brevarm"), {"--executable Brevarm", "program"},
         "no such file at the top of the program folder"},
        {"executable in the game data only", both(data("Tool"), executable("Tool")), {"--executable Tool"},
         "no such file at the top of the program folder"},
        {"executable without execute bit", both(program("Plain"), executable("Plain")),
         {"--executable Plain", "program/Plain"}, "no execute permission"},
        {"the launcher's own program without execute bit",
         program("launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher"),
         {"program/launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher"},
         "the launcher's own program has no execute permission (chmod +x)"},
        {"an empty exclude pattern", excludes({"*.psd", ""}), {"--exclude \"\""}, "an empty pattern"},
        {"an exclude pattern from the root", excludes({"/art"}), {"--exclude \"/art\""},
         "matched against names relative to the source folder"},
        {"a name ending in .old", both(data("maps.old/a"), data("maps/a.old")), {"data/maps/a.old"}, "\".old\""},
        {"a program name under update/", program("update/state"), {"program/update/state"}, "state folder"},
        {"a file named Update", data("Update"), {"data/Update"}, "state folder"},
        {"game data under launcher/", data("launcher/skin.png"), {"data/launcher/skin.png"},
         "game data inside \"launcher/\""},
        {"game data under Launcher/", data("Launcher/skin.png"), {"data/Launcher/skin.png"},
         "game data inside \"launcher/\""},
        {"one name in both channels", both(program("readme.txt"), data("readme.txt")),
         {"program/readme.txt", "data/readme.txt"}, "the same name in both channels"},
        {"letter case across channels", both(program("Readme.txt"), data("readme.txt")),
         {"program/Readme.txt", "data/readme.txt"}, "differ only in letter case"},
        {"letter case within a channel", both(data("maps/Field.map"), data("maps/field.map")),
         {"data/maps/Field.map", "data/maps/field.map"}, "differ only in letter case"},
        {"a file where a folder of another case is needed", both(data("Maps"), data("maps/b.map")),
         {"data/Maps", "data/maps/b.map"}, "a file where the second needs a folder"},
        {"a name and its .part", both(data("a.dat"), data("a.dat.part")), {"data/a.dat", "data/a.dat.part"},
         "the name the launcher writes the first under"},
        {"a .part across channels", both(program("lib.so"), data("lib.so.PART")), {"program/lib.so", "data/lib.so.PART"},
         "the name the launcher writes the first under"},
        {"a file where the other channel needs a folder", both(program("sound"), data("sound/theme.ogg")),
         {"program/sound", "data/sound/theme.ogg"}, "a file where the second needs a folder"},
        {"a control byte", data("a\x01" "b"), {"data/a\\x01b"}, "control character"},
        {"a delete byte", data("a\x7f"), {"data/a\\x7f"}, "control character"},
        {"a line feed", data("a\nb"), {"data/a\\x0ab"}, "control character"},
        {"a sequence floor a list cannot hold",
         [](const TTempFolder&, publish::TReleaseOptions& o) { o.sequenceFloor = publish::MAX_SEQUENCE_FLOOR + 1; },
         {"sequence floor 9007199254740992"}, "the largest count a list holds exactly"},
    };
    for (const TCase& c : cases) {
        TTempFolder temp;
        // The good release that each row starts from: one executable program and one game data
        // file.
        WriteFile(temp / "program/Brevarn", "game", 0755);
        WriteFile(temp / "data/maps/one.map", "map");
        publish::TReleaseOptions options = ReleaseOptions(temp);
        c.make(temp, options);
        publish::TChannelReport program;
        publish::TChannelReport gameData;
        std::string error;
        EXPECT_FALSE(publish::PublishRelease(options, &program, &gameData, &error)) << c.what;
        for (const std::string& name : c.named) {
            // Options are matched as they are written, while file names are shown with their full
            // path. "--executable Brevarm" is searched for unchanged, and "data/maps/a.old" with
            // the temporary folder in front.
            const std::string shown = name.starts_with("--") || name.starts_with("sequence") ? name : temp / name;
            EXPECT_NE(error.find(shown), std::string::npos) << c.what << ": " << error;
        }
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        EXPECT_FALSE(fs::exists(temp / "root")) << c.what;
    }
}

// What a studio may mean on purpose is published: an empty channel it names,
// a release without a program, a program folder without the launcher bundle
// (with a warning naming the path).
TEST(PublishRelease, PublishesWhatTheStudioAllowsAndWarnsWithoutTheLauncherBundle) {
    // The path of the launcher's own program below the program folder. The setup, the row that
    // removes it and the expected warning all use this one text.
    const std::string BUNDLE = "launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher";
    struct TCase {
        const char* what;
        std::function<void(const TTempFolder&, publish::TReleaseOptions&)> make;
        // In the complete release these are "Brevarn" and the program in the launcher bundle,
        // hence 2.
        size_t programFiles;
        size_t gameDataFiles;
        const char* executable;
        bool warned;
    };
    const TCase cases[] = {
        {"a complete release", [](const TTempFolder&, publish::TReleaseOptions&) {}, 2, 1, "Brevarn", false},
        {"no launcher bundle",
         [&](const TTempFolder& t, publish::TReleaseOptions&) { fs::remove(t / "program/" + BUNDLE); }, 1, 1,
         "Brevarn", true},
        {"empty game data, allowed",
         [](const TTempFolder& t, publish::TReleaseOptions& o) {
             fs::remove(t / "data/maps/one.map");
             // Without this the removal above would have the release refused, as the test before
             // this one shows.
             o.allowEmptyGameData = true;
         },
         2, 0, "Brevarn", false},
        {"no program, said so",
         [](const TTempFolder& t, publish::TReleaseOptions& o) {
             // Three steps belong together: the file goes, the name is cleared, and the demand for
             // a program is dropped. The launcher bundle stays, so the list still has one file and
             // there is no warning.
             fs::remove(t / "program/Brevarn");
             o.executable = "";
             o.requireExecutable = false;
         },
         1, 1, "", false},
        {"an empty program folder, allowed",
         [](const TTempFolder& t, publish::TReleaseOptions& o) {
             // Takes the folder itself away as well, so it is made again at once: the case is
             // about a source folder that is there and empty, not about one that is missing.
             fs::remove_all(t / "program");
             fs::create_directory(t / "program");
             o.executable = "";
             o.requireExecutable = false;
             o.allowEmptyProgram = true;
         },
         0, 1, "", true},
    };
    for (const TCase& c : cases) {
        TTempFolder temp;
        WriteFile(temp / "program/Brevarn", "game", 0755);
        WriteFile(temp / "program/" + BUNDLE, "launcher", 0755);
        WriteFile(temp / "data/maps/one.map", "map");
        publish::TReleaseOptions options = ReleaseOptions(temp);
        // Runs after the options are filled in, since a row may alter both the files and the
        // options.
        c.make(temp, options);
        TReleaseRun run;
        ASSERT_TRUE(Release(options, &run)) << c.what << ": " << run.error;
        update::TManifest manifest;
        LauncherView(FoldersOf(temp).program, "package.json", &manifest);
        EXPECT_EQ(manifest.files.size(), c.programFiles) << c.what;
        EXPECT_EQ(manifest.executable, c.executable) << c.what;
        LauncherView(FoldersOf(temp).gameData, "assets.json", &manifest);
        EXPECT_EQ(manifest.files.size(), c.gameDataFiles) << c.what;
        // The whole warning text is compared, and the path in it is the one where the bundle was
        // looked for. Rows that do not warn must give an empty list, not just one without this
        // text.
        const std::vector<std::string> warnings =
            c.warned ? std::vector<std::string>{temp / "program/" + BUNDLE +
                                                ": not in the program folder, so installed launchers are never "
                                                "updated; put the launcher bundle there unless you ship it another way"}
                     : std::vector<std::string>{};
        EXPECT_EQ(run.program.warnings, warnings) << c.what;
        EXPECT_TRUE(run.gameData.warnings.empty()) << c.what;
    }
}

// Files that desktops make beside the studio's are left out of the lists,
// whatever their folder, letter case or type, and named in the report; names
// that only look like them are published.
TEST(PublishRelease, LeavesOutSystemFiles) {
    struct TCase {
        const char* name;  // below the game data folder
        bool leftOut;
    };
    const TCase cases[] = {
        {".DS_Store", true},
        {"maps/.DS_Store", true},
        {"maps/.ds_store", true},
        {"._one.map", true},
        {"maps/._one.map", true},
        {"Thumbs.db", true},
        {"maps/thumbs.db", true},
        {"desktop.ini", true},
        {"maps/Desktop.ini", true},
        {"._", true},
        {".DS_Store.txt", false},
        {"maps/a.DS_Store", false},
        {"_.one.map", false},
        {"Thumbs.db.bak", false},
        {"my desktop.ini", false},
        {".hidden", false},
    };
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game", 0755);
    WriteFile(temp / "data/maps/one.map", "map");
    // The sets of expected names are built in the loop from the rows, starting with the file that
    // the setup writes.
    std::set<std::string> listed = {"maps/one.map"};
    std::vector<std::string> leftOut;
    for (const TCase& c : cases) {
        // Each file holds its own name as content, so no two of them share a packed file.
        WriteFile(temp / "data/" + c.name, c.name);
        (c.leftOut ? leftOut.push_back(c.name) : void(listed.insert(c.name)));
    }
    // A link that Finder's copy left is left out, not refused.
    fs::create_symlink("one.map", temp / "data/maps/._link");
    leftOut.push_back("maps/._link");
    // The report is expected in bytewise order, whatever the order of the rows above.
    std::sort(leftOut.begin(), leftOut.end());
    WriteFile(temp / "program/.DS_Store", "finder");

    publish::TReleaseOptions options = ReleaseOptions(temp);
    TReleaseRun run;
    ASSERT_TRUE(Release(options, &run)) << run.error;
    EXPECT_EQ(run.gameData.leftOut, leftOut);
    // The two channels report separately: the file left out of the program folder must not appear
    // among those of the game data.
    EXPECT_EQ(run.program.leftOut, std::vector<std::string>{".DS_Store"});
    update::TManifest manifest;
    std::set<std::string> published;
    for (const auto& [name, content] : LauncherView(FoldersOf(temp).gameData, "assets.json", &manifest)) {
        published.insert(name);
    }
    EXPECT_EQ(published, listed);
    // Just "Brevarn" remains of the two files in the program folder.
    EXPECT_EQ(LauncherView(FoldersOf(temp).program, "package.json", &manifest).size(), 1u);
}

// Version control folders are left out wherever they are, in any letter case,
// and so is every file or folder an exclude pattern matches (against the name
// relative to the source folder, "*" not crossing "/"); each is named once,
// folders whole. Near misses are published: ".gitignore" and ".github" are
// files of the studio's tree, not a version control system's.
TEST(PublishRelease, LeavesOutVersionControlFoldersAndExcludedNames) {
    // What becomes of a file: published, left out as part of version control, or left out by a
    // pattern. The last two are reported in lists of their own.
    enum TFate { LISTED, VERSION_CONTROL, EXCLUDED };
    struct TCase {
        const char* file;  // below the game data folder
        TFate fate;
        // For a folder left out as a whole this is the folder, not the file in it.
        const char* shown;  // the name the report gives, when left out
    };
    const TCase cases[] = {
        {".git/config", VERSION_CONTROL, ".git"},
        {".git/objects/ab/cdef", VERSION_CONTROL, ".git"},
        {"maps/.svn/entries", VERSION_CONTROL, "maps/.svn"},
        {".HG/store/data", VERSION_CONTROL, ".HG"},
        {"tools/lib/.Git", VERSION_CONTROL, "tools/lib/.Git"},  // a submodule's file
        {".gitignore", LISTED, ""},
        {".gitmodules", LISTED, ""},
        {".github/workflows/ci.yml", LISTED, ""},
        {"git/notes.txt", LISTED, ""},
        {"maps/.svn.txt", LISTED, ""},
        {"hg", LISTED, ""},
        {"cover.psd", EXCLUDED, "cover.psd"},
        {"art/cover.psd", LISTED, ""},  // "*.psd" stays at the top
        {"art/raw/a.png", EXCLUDED, "art/raw"},
        {"art/raw/deep/b.png", EXCLUDED, "art/raw"},
        {"art/raw.png", LISTED, ""},
        {"art/rawer/c.png", LISTED, ""},
        {"maps/old.bak", EXCLUDED, "maps/old.bak"},
        {"maps/deep/old.bak", LISTED, ""},
        {"Temp1.dat", EXCLUDED, "Temp1.dat"},
        {"temp/x.dat", EXCLUDED, "temp"},
        {"tools/build/out.o", EXCLUDED, "tools/build"},
        {"maps/build", LISTED, ""},  // "*/build/" matches folders only
    };
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game", 0755);
    WriteFile(temp / "program/.git/HEAD", "ref");
    WriteFile(temp / "program/notes.psd", "layers");
    // Sets merge rows that lead to the same name, as the report does: ".git/config" and
    // ".git/objects/ab/cdef" together give a single ".git". They also put the names into the order
    // in which the report is expected.
    std::set<std::string> listed;
    std::set<std::string> versionControl;
    std::set<std::string> excluded;
    for (const TCase& c : cases) {
        WriteFile(temp / "data/" + c.file, c.file);
        std::set<std::string>* into = c.fate == LISTED            ? &listed
                                      : c.fate == VERSION_CONTROL ? &versionControl
                                                                  : &excluded;
        into->insert(c.fate == LISTED ? c.file : c.shown);
    }

    publish::TReleaseOptions options = ReleaseOptions(temp);
    options.excludes = {"*.psd", "art/raw", "maps/*.bak", "[Tt]emp*", "*/build/"};
    TReleaseRun run;
    ASSERT_TRUE(Release(options, &run)) << run.error;
    EXPECT_EQ(run.gameData.versionControl, std::vector<std::string>(versionControl.begin(), versionControl.end()));
    EXPECT_EQ(run.gameData.excluded, std::vector<std::string>(excluded.begin(), excluded.end()));
    // The three kinds of omission are kept apart: nothing here is a desktop's system file, so that
    // list must be empty.
    EXPECT_TRUE(run.gameData.leftOut.empty());
    EXPECT_EQ(run.program.versionControl, std::vector<std::string>{".git"});
    // The patterns apply to both channels, so "*.psd" also takes this file out of the program
    // folder.
    EXPECT_EQ(run.program.excluded, std::vector<std::string>{"notes.psd"});
    update::TManifest manifest;
    std::set<std::string> published;
    for (const auto& [name, content] : LauncherView(FoldersOf(temp).gameData, "assets.json", &manifest)) {
        published.insert(name);
    }
    EXPECT_EQ(published, listed);
    EXPECT_EQ(LauncherView(FoldersOf(temp).program, "package.json", &manifest).size(), 1u);
}

// A new key re-signs an unchanged list, and so changes the stamp, so that
// clients fetch the new signature instead of failing on their saved one.
TEST(PublishChannel, ANewKeyChangesSignatureAndStampButTheSameKeyNothing) {
    TTempFolder temp;
    std::string src = temp / "src";
    std::string out = temp / "out";
    WriteFile(src + "/a", "alpha");
    Publish(Options(src, out));
    const std::string names[] = {"package.json", "package.json.sig", "package.json.version"};
    std::map<std::string, TFileId> ids;
    std::map<std::string, std::string> before;
    for (const std::string& name : names) {
        // Taken before the second publish. The identity shows whether that run rewrote anything,
        // and the bytes serve the comparison after the change of key.
        ids[name] = IdOf(out + "/" + name);
        before[name] = ReadFile(out + "/" + name);
    }
    publish::TChannelReport same = Publish(Options(src, out));
    EXPECT_FALSE(same.listChanged || same.signatureChanged || same.stampChanged);
    for (const std::string& name : names) {
        EXPECT_TRUE(SameId(ids[name], IdOf(out + "/" + name))) << name << " was rewritten";
    }

    std::string error;
    // Writes a new key pair under this base name; the private key is the ".pem" file used below.
    ASSERT_TRUE(publish::GenerateKey(temp / "studio", "", &error)) << error;
    publish::TChannelOptions options = Options(src, out);
    options.keyPath = temp / "studio.pem";
    // Needed because the list in place is signed by the development key; without the flag a
    // publish with another key is refused.
    options.newKey = true;
    publish::TChannelReport resigned = Publish(options);
    EXPECT_FALSE(resigned.listChanged);
    EXPECT_TRUE(resigned.signatureChanged);
    EXPECT_TRUE(resigned.stampChanged);
    // The key leaves no trace in the list itself, so its bytes stay the same. The new signature
    // alone is what changes the stamp.
    EXPECT_EQ(ReadFile(out + "/package.json"), before["package.json"]);
    EXPECT_NE(ReadFile(out + "/package.json.sig"), before["package.json.sig"]);
    EXPECT_NE(ReadFile(out + "/package.json.version"), before["package.json.version"]);
    EXPECT_EQ(ReadFile(out + "/package.json.version"), StampOf(out, "package.json"));
    publish::TSigningKey key;
    ASSERT_TRUE(publish::LoadSigningKey(temp / "studio.pem", "", &key, &error)) << error;
    // The signature file ends with a line feed, which is trimmed so that the verifier gets just
    // the hex digits.
    EXPECT_TRUE(publish::LauncherAccepts(key, ReadFile(out + "/package.json"),
                                         update::TrimRight(ReadFile(out + "/package.json.sig"))));
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> Contents(const std::string& folder) {
    // A snapshot of a whole tree by content. Comparing two of them reveals an added, removed or
    // altered file, bookkeeping included; empty folders do not show.
    std::map<std::string, std::string> contents;
    for (const std::string& name : Tree(folder)) {
        contents[name] = ReadFile(folder + "/" + name);
    }
    return contents;
}

// The fingerprint a refusal names: the first 16 hex digits of the SHA-256 of
// the modulus in the key's ".pub" file.
std::string FingerprintOf(const std::string& pubPath) {
    // The hex text of the modulus is turned into bytes before hashing; hashing the text itself
    // would give another fingerprint.
    return "SHA256:" + Hash(FromHex(PubField(ReadFile(pubPath), "modulus"))).substr(0, 16);
}

// Lists in place signed by another key than the one given are refused, for
// a release and for one channel, dry run or not, before anything is
// written; the text names both keys and the flag. With the flag the new key
// signs, and from then on it is the key in place. A list whose signature
// fails while the recorded key is the one given (a release of that key only
// partly in place) is mended without the flag.
TEST(PublishRelease, AnotherKeyIsRefusedUnlessTheStudioChangesKeysOnPurpose) {
    // Static, so that one generated key serves all the rows and the folder lasts until the program
    // ends.
    static TTempFolder keys;
    static const bool generated = [] {
        std::string error;
        EXPECT_TRUE(publish::GenerateKey(keys / "next", "", &error)) << error;
        return true;
    }();
    ASSERT_TRUE(generated);
    const std::string NEXT = keys / "next.pem";
    const std::string DEV_PRINT = FingerprintOf(DEV_PUB);
    const std::string NEXT_PRINT = FingerprintOf(keys / "next.pub");
    // DEV_RECORDED is a normal release with the development key. NOT_RECORDED lacks the note of
    // the key in the program channel. NEXT_RECORDED has already been moved to the second key.
    // DEV_HALF_PLACED has a program list whose signature does not belong to it.
    enum TInPlace { DEV_RECORDED, NOT_RECORDED, NEXT_RECORDED, DEV_HALF_PLACED };
    struct TCase {
        const char* what;
        TInPlace inPlace;  // what the server folder holds before the publish
        bool channel;      // the channel command on the game data folder, else a release
        std::string key;   // the key of the publish
        bool dryRun;
        bool newKey;
        std::string refusedIn;   // the list the refusal names, below the root; empty: published
        std::string keyInPlace;  // the text the refusal gives for the key in place
    };
    // For a release the refusal names the program list; the channel command works on the game data
    // folder alone and therefore names that list.
    const std::string PROGRAM_LIST = "launcher/brevarn-mac-current/package.json";
    const std::string DATA_LIST = "launcher/assets-current/assets.json";
    // Just the beginning of the message; a path follows the last word.
    const std::string NOT_KNOWN = "another key (its fingerprint is not recorded in ";
    const TCase cases[] = {
        {"a release with another key", DEV_RECORDED, false, NEXT, false, false, PROGRAM_LIST, DEV_PRINT},
        {"a dry run with another key", DEV_RECORDED, false, NEXT, true, false, PROGRAM_LIST, DEV_PRINT},
        {"a channel with another key", DEV_RECORDED, true, NEXT, false, false, DATA_LIST, DEV_PRINT},
        {"a channel dry run with another key", DEV_RECORDED, true, NEXT, true, false, DATA_LIST, DEV_PRINT},
        {"another key over lists without a recorded key", NOT_RECORDED, false, NEXT, false, false, PROGRAM_LIST,
         NOT_KNOWN},
        {"the old key after the change", NEXT_RECORDED, false, DEV_KEY, false, false, PROGRAM_LIST, NEXT_PRINT},
        {"a release with another key and the flag", DEV_RECORDED, false, NEXT, false, true, "", ""},
        {"a dry run with another key and the flag", DEV_RECORDED, false, NEXT, true, true, "", ""},
        {"a channel with another key and the flag", DEV_RECORDED, true, NEXT, false, true, "", ""},
        {"the new key again after the change", NEXT_RECORDED, false, NEXT, false, false, "", ""},
        {"the same key over its half-placed release", DEV_HALF_PLACED, false, DEV_KEY, false, false, "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TTempFolder temp;
        WriteFile(temp / "program/Brevarn", "game", 0755);
        WriteFile(temp / "data/maps/one.map", "map");
        publish::TReleaseOptions options = ReleaseOptions(temp);
        TReleaseRun run;
        ASSERT_TRUE(Release(options, &run)) << run.error;
        const TReleaseFolders folders = FoldersOf(temp);
        if (c.inPlace == NOT_RECORDED) {
            // Removes the note from the program channel only. Its list still has the old
            // signature, which does not verify with the new key, so the publisher can tell that
            // another key signed it but not which one.
            fs::remove(folders.program + "/.brevarn-publish/signing-key.pub");
        } else if (c.inPlace == NEXT_RECORDED) {
            // Both members are set again before the publish under test, so the flag given here
            // does not leak into it.
            options.keyPath = NEXT;
            options.newKey = true;
            ASSERT_TRUE(Release(options, &run)) << run.error;
        } else if (c.inPlace == DEV_HALF_PLACED) {
            // The signature is well-formed and made by the right key, but over the bytes of the
            // other list, so it fails for this one. This is how a release looks that stopped
            // between placing a list and its signature.
            WriteFile(folders.program + "/package.json.sig", ReadFile(folders.gameData + "/assets.json.sig"));
        }
        // Gives the publish something to write, so a refusal that came too late would show as a
        // difference in the tree.
        WriteFile(temp / "data/maps/one.map", "map 2");
        // Taken after the setup, so it holds exactly the state that a refusal or a dry run has to
        // leave.
        const auto before = Contents(temp / "root");

        std::string error;
        bool published;
        if (c.channel) {
            publish::TChannelOptions channel = Options(temp / "data", folders.gameData);
            // List and stamp must have the names that the release gave them; with the defaults of
            // Options the command would start a second list beside the one in place.
            channel.listName = "assets.json";
            channel.stampName = "assets.json.sha256";
            channel.keyPath = c.key;
            channel.dryRun = c.dryRun;
            channel.newKey = c.newKey;
            publish::TChannelReport report;
            published = publish::PublishChannel(channel, &report, &error);
        } else {
            options.keyPath = c.key;
            options.dryRun = c.dryRun;
            options.newKey = c.newKey;
            published = publish::PublishRelease(options, &run.program, &run.gameData, &error);
        }

        if (!c.refusedIn.empty()) {
            EXPECT_FALSE(published);
            const std::string keyPrint = c.key == NEXT ? NEXT_PRINT : DEV_PRINT;
            // The refusal begins with the path of the list in question, then says which key signed
            // it and which key was given.
            EXPECT_TRUE(error.starts_with(temp / "root/" + c.refusedIn + ": signed by ")) << error;
            EXPECT_NE(error.find(c.keyInPlace), std::string::npos) << error;
            EXPECT_NE(error.find("than --key " + c.key + " (" + keyPrint + ")"), std::string::npos) << error;
            EXPECT_NE(error.find("give --new-key"), std::string::npos) << error;
            // The complete tree is compared byte by byte, so a refusal may not leave even a
            // bookkeeping file.
            EXPECT_EQ(Contents(temp / "root"), before);
            continue;
        }
        ASSERT_TRUE(published) << error;
        if (c.dryRun) {
            // A dry run may leave its pack cache. Both sides go through the same filter, so
            // bookkeeping that was there before is treated alike in each.
            EXPECT_EQ(WithoutDryRunCache(Contents(temp / "root"), before), WithoutDryRunCache(before, before));
            continue;
        }
        publish::TSigningKey key;
        ASSERT_TRUE(publish::LoadSigningKey(c.key, "", &key, &error)) << error;
        for (const auto& [folder, list] :
             {std::pair{folders.program, "package.json"}, {folders.gameData, "assets.json"}}) {
            const std::string path = folder + "/" + list;
            // Its list still carries the signature of the development key and would not verify
            // with the new one.
            if (c.channel && folder == folders.program) {
                continue;  // the channel command left the program channel alone
            }
            EXPECT_TRUE(publish::LauncherAccepts(key, ReadFile(path), update::TrimRight(ReadFile(path + ".sig"))))
                << path;
            // The key that signed is now the recorded one, so the next publish with it needs no
            // flag.
            EXPECT_EQ(ReadFile(folder + "/.brevarn-publish/signing-key.pub"), publish::PublicKeyText(key)) << folder;
        }
    }
}

TEST(PublishRelease, AChannelWhoseFilesDidNotChangeKeepsItsListSignatureStampAndVersion) {
    // Two releases with a rising version, where only the game data changes in between. The program
    // channel must keep its files untouched, even though its list then goes on naming the older
    // version.
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game", 0755);
    WriteFile(temp / "data/maps/one.map", "map 1");
    publish::TReleaseOptions options = ReleaseOptions(temp);
    TReleaseRun run;
    options.version = "1.0";
    ASSERT_TRUE(Release(options, &run)) << run.error;
    TReleaseFolders folders = FoldersOf(temp);
    std::map<std::string, TFileId> ids;
    for (const char* name : {"package.json", "package.json.sig", "package.json.version"}) {
        ids[name] = IdOf(folders.program + "/" + name);
    }

    WriteFile(temp / "data/maps/one.map", "map 2");
    // Given to both channels, but it reaches only a list that is written anew: the program list
    // stays at "1.0" and the game data list gets "1.1".
    options.version = "1.1";
    ASSERT_TRUE(Release(options, &run)) << run.error;
    EXPECT_FALSE(run.program.listChanged);
    EXPECT_TRUE(run.gameData.listChanged);
    for (const auto& [name, id] : ids) {
        EXPECT_TRUE(SameId(id, IdOf(folders.program + "/" + name))) << name << " was rewritten";
    }
    update::TManifest manifest;
    LauncherView(folders.program, "package.json", &manifest);
    EXPECT_EQ(manifest.version, "1.0");
    // The call also refills `manifest`, so the version checked on the next line is that of the
    // game data list.
    EXPECT_EQ(LauncherView(folders.gameData, "assets.json", &manifest)["maps/one.map"], "map 2");
    EXPECT_EQ(manifest.version, "1.1");
}

// Both channels are packed and signed before either list changes, so a
// failure in the game data channel leaves the program channel as it was.
TEST(PublishRelease, AFailureInTheGameDataLeavesBothChannelsAsTheyWere) {
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game 1", 0755);
    WriteFile(temp / "data/a", "data 1");
    publish::TReleaseOptions options = ReleaseOptions(temp);
    TReleaseRun run;
    ASSERT_TRUE(Release(options, &run)) << run.error;
    std::map<std::string, std::string> before = PublishedTexts(temp);

    // The program changes too, so a publisher that finished one channel before starting the other
    // would have replaced its list by the time the game data fails.
    WriteFile(temp / "program/Brevarn", "game 2", 0755);
    WriteFile(temp / "data/a", "data 2");
    const std::string files = FoldersOf(temp).gameData + "/files";
    fs::remove_all(files);
    // A plain file in place of the folder: nothing can be created below it, so packing the game
    // data fails.
    WriteFile(files, "a file where the packed files' folder belongs");
    EXPECT_FALSE(Release(options, &run));
    EXPECT_NE(run.error.find(files), std::string::npos) << run.error;
    EXPECT_EQ(PublishedTexts(temp), before);
    for (const std::string& folder : {FoldersOf(temp).program, FoldersOf(temp).gameData}) {
        for (const auto& entry : fs::directory_iterator(folder + "/.brevarn-publish")) {
            // Lists staged for the program channel before the failure have to be cleared away too,
            // so both bookkeeping folders are searched.
            EXPECT_FALSE(entry.path().filename().string().starts_with("staged-")) << entry.path();
        }
    }
}

// Lists and signatures go in place first, game data before program and each
// list before its signature; the stamps last.
TEST(PublishRelease, PutsListsThenSignaturesThenStampsInPlace) {
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game 1", 0755);
    WriteFile(temp / "data/a", "data 1");
    publish::TReleaseOptions options = ReleaseOptions(temp);
    TReleaseRun run;
    std::vector<std::string> placed;
    // Called with the path of each file as it goes into place, so the vector records the order.
    options.placed = [&](const std::string& path) { placed.push_back(path); };
    ASSERT_TRUE(Release(options, &run)) << run.error;
    TReleaseFolders f = FoldersOf(temp);
    // A stamp is the hash of a list and its signature. As the stamps come last, a client that sees
    // a new one finds the list and signature it stands for already in place.
    const std::vector<std::string> everything = {
        f.gameData + "/assets.json",       f.gameData + "/assets.json.sig", f.program + "/package.json",
        f.program + "/package.json.sig",   f.gameData + "/assets.json.sha256", f.program + "/package.json.version"};
    EXPECT_EQ(placed, everything);

    // Only what changed moves: the game data alone.
    placed.clear();
    WriteFile(temp / "data/a", "data 2");
    ASSERT_TRUE(Release(options, &run)) << run.error;
    EXPECT_EQ(placed, (std::vector<std::string>{f.gameData + "/assets.json", f.gameData + "/assets.json.sig",
                                                f.gameData + "/assets.json.sha256"}));
}

// A second publisher on the same folder is refused while the first holds
// the lock, before it writes anything a client fetches.
TEST(PublishChannel, RefusesWhileAnotherPublisherHoldsTheFolder) {
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game", 0755);
    WriteFile(temp / "data/a", "data");
    const std::string lockPath = FoldersOf(temp).gameData + "/.brevarn-publish/lock";
    // Makes the bookkeeping folder and the lock file before anything was published, as a first
    // publisher at work would have.
    WriteFile(lockPath, "");
    int held = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file, not to the process. The publisher opens the lock file
    // again and meets this lock, so a single process can play both parts.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    publish::TReleaseOptions options = ReleaseOptions(temp);
    TReleaseRun run;
    EXPECT_FALSE(Release(options, &run));
    EXPECT_EQ(run.error, lockPath + ": another brevarn-publish is publishing into this folder (one publisher per folder "
                                "at a time); try again when it has finished");
    // The lock is held in the game data folder only, yet the program channel gets neither a list
    // nor packed files: both folders must be secured before packing starts.
    EXPECT_FALSE(fs::exists(FoldersOf(temp).program + "/package.json"));
    EXPECT_FALSE(fs::exists(FoldersOf(temp).program + "/files"));

    // Closing the descriptor gives up the lock. The lock file that still lies there does not stop
    // the next release.
    close(held);
    EXPECT_TRUE(Release(options, &run)) << run.error;
}


namespace chunks_test {

// A channel with one file above the chunk threshold and one below it.
publish::TChannelOptions ChunkedOptions(const std::string& src, const std::string& out) {
    publish::TChannelOptions options = Options(src, out);
    // 1 MiB lies between the synthetic packs of 2 to 4 MiB and the small files that these tests
    // write.
    options.chunkThreshold = 1024 * 1024;
    options.preset = 1;  // the test is about what is packed, not how small
    return options;
}

// The file a launcher with chunk support rebuilds from the channel folder:
// the index checked against the list, every chunk unpacked with the
// launcher's unpacker and checked against the index, in index order.
std::string Reassemble(const std::string& out, const update::TFile& file, std::set<std::string>* urls = nullptr) {
    EXPECT_TRUE(file.hasChunks) << file.localfile;
    // The index has to hang together with the list entry in three ways: its address is derived
    // from its hash, and hash and size must match the bytes on the server.
    const std::string text = ReadFile(out + "/" + file.chunks.index);
    EXPECT_EQ(file.chunks.index, update::ChunkIndexUrl(file.chunks.indexhash));
    EXPECT_EQ(Hash(text), file.chunks.indexhash);
    EXPECT_EQ(text.size(), file.chunks.indexsize);
    chunking::TChunkIndex index;
    std::string error;
    EXPECT_TRUE(chunking::ParseChunkIndex(text, file.unpackedsize, &index, &error)) << error;
    std::string rebuilt;
    for (const chunking::TChunkRef& chunk : index.chunks) {
        const std::string packed = ReadFile(out + "/" + update::ChunkUrl(chunk.hash));
        EXPECT_EQ(packed.size(), chunk.packedsize);
        std::string bytes;
        EXPECT_TRUE(UnpackLzmaAlone(packed.data(), packed.size(), chunk.size, &bytes));
        // A chunk is named by the hash of its unpacked bytes, while a whole packed file is named
        // by the hash of its packed bytes. Thus `chunk.hash` is compared after unpacking.
        EXPECT_EQ(Hash(bytes), chunk.hash);
        rebuilt += bytes;
        // Collects what the file needs on the server: the addresses of its chunks and, below, its
        // index. A chunk used twice counts once, so the number of distinct chunks is the size of
        // the set less one.
        if (urls != nullptr) {
            urls->insert(update::ChunkUrl(chunk.hash));
        }
    }
    if (urls != nullptr) {
        urls->insert(file.chunks.index);
    }
    return rebuilt;
}

// The result points into `manifest`, so it is valid only until that manifest is filled again or
// goes away. An unlisted name is recorded as a failure and gives null.
const update::TFile* Entry(const update::TManifest& manifest, const std::string& name) {
    for (const update::TFile& file : manifest.files) {
        if (file.localfile == name) {
            return &file;
        }
    }
    ADD_FAILURE() << name << " is not listed";
    return nullptr;
}

// Files below `folder`/chunks and `folder`/indexes, as urls.
std::set<std::string> ChunkTree(const std::string& out) {
    std::set<std::string> urls;
    for (const update::TServerKind kind : {update::TServerKind::CHUNK, update::TServerKind::CHUNK_INDEX}) {
        const char* top = update::ServerFolderName(kind);
        // A channel without chunks may have neither folder, and walking a missing folder would
        // throw.
        if (fs::exists(out + "/" + top)) {
            for (const std::string& name : Tree(out + "/" + top)) {
                urls.insert(std::string(top) + "/" + name);
            }
        }
    }
    return urls;
}

// Publishes the same large content under two names beside two small files. The chunks must rebuild
// it exactly, while the whole packed file stays available to clients that do not use chunks.
TEST(PublishChannel, ALargeFileGetsChunksThatRebuildItExactly) {
    TTempFolder temp;
    const std::string src = temp / "src";
    const std::string out = temp / "out";
    const std::string pack = test_support::SyntheticPack(3 * 1024 * 1024 + 5, 21, 2000, 400 * 1024);
    WriteFile(src + "/data/pack.bin", pack);
    WriteFile(src + "/data/copy.bin", pack);  // the same content: one index, no chunk twice
    WriteFile(src + "/small", "below the threshold");
    WriteFile(src + "/Brevarn", "game", 0755);
    publish::TChannelOptions options = ChunkedOptions(src, out);
    // Every chunk and index must be in place, flushed, before the list names it.
    options.placed = [&](const std::string& path) {
        // The callback runs for the other published files too; the moment that counts is when the
        // list appears, as clients can follow its addresses from then on.
        if (path == out + "/package.json") {
            update::TManifest placed;
            std::string error;
            ASSERT_TRUE(update::ParseManifest(ReadFile(path), &placed, &error)) << error;
            EXPECT_EQ(Reassemble(out, *Entry(placed, "data/pack.bin")), pack);
        }
    };
    const publish::TChannelReport report = Publish(options);

    update::TManifest manifest;
    const std::map<std::string, std::string> installed = LauncherView(out, "package.json", &manifest);
    EXPECT_EQ(installed.at("data/pack.bin"), pack);  // the whole file is still there for everyone
    const update::TFile* big = Entry(manifest, "data/pack.bin");
    const update::TFile* copy = Entry(manifest, "data/copy.bin");
    ASSERT_TRUE(big && copy);
    std::set<std::string> urls;
    EXPECT_EQ(Reassemble(out, *big, &urls), pack);
    EXPECT_EQ(copy->chunks.index, big->chunks.index);
    EXPECT_FALSE(Entry(manifest, "small")->hasChunks);
    EXPECT_FALSE(Entry(manifest, "Brevarn")->hasChunks);
    // Equality shows that nothing beyond the chunks and the index of one file is stored, so the
    // copy has added nothing.
    EXPECT_EQ(ChunkTree(out), urls);
    EXPECT_EQ(report.chunksPacked, urls.size() - 1);
    // No chunk is larger than MAX_CHUNK_SIZE, so 3 MiB need at least this many.
    EXPECT_GE(report.chunksPacked, 3 * 1024 * 1024 / chunking::MAX_CHUNK_SIZE);
    EXPECT_EQ(report.chunksReused, 0u);
    // Two files get chunks, but their content is the same and so is their index, which is written
    // once.
    EXPECT_EQ(report.chunkIndexes, 1u);

    // A launcher that knows only whole files reads the same list as before:
    // the member is extra, in an object of its own.
    const std::string list = ReadFile(out + "/package.json");
    // The text up to the closing braces is compared, which fixes the order of the members and the
    // place of "chunks" at the end of a file's entry.
    EXPECT_NE(list.find(", \"chunks\": {\"index\": \"" + big->chunks.index + "\", \"indexhash\": \"" +
                        big->chunks.indexhash + "\", \"indexsize\": " + std::to_string(big->chunks.indexsize) + "}}"),
              std::string::npos);

    // Publishing again changes nothing and packs nothing.
    const publish::TChannelReport again = Publish(options);
    EXPECT_FALSE(again.listChanged);
    EXPECT_EQ(again.chunksPacked, 0u);
    EXPECT_EQ(again.chunksReused, urls.size() - 1);
    EXPECT_EQ(again.chunkIndexes, 0u);
}

// Overwrites part of a large file and publishes it as a dry run and then for real, with the same
// figures expected. After that it prunes twice: once with the chunks still listed, once after they
// have been switched off.
TEST(PublishChannel, AChangedLargeFilePacksOnlyItsNewChunksAndPruneKeepsWhatListsName) {
    TTempFolder temp;
    const std::string src = temp / "src";
    const std::string out = temp / "out";
    std::string pack = test_support::SyntheticPack(4 * 1024 * 1024, 22, 2000, 400 * 1024);
    WriteFile(src + "/pack.bin", pack);
    WriteFile(src + "/Brevarn", "game", 0755);
    publish::TChannelOptions options = ChunkedOptions(src, out);
    const publish::TChannelReport first = Publish(options);
    const std::set<std::string> before = ChunkTree(out);

    // 1 MiB overwritten in the middle: the chunks it covers, and one or two
    // on each side until the cuts agree again.
    const size_t overwritten = 1024 * 1024;
    // Replaces the bytes from 1500000 up to 2548576 with the same number of others. The length
    // stays the same and so does the position of what follows, so chunks well away from the range
    // can be found again.
    pack.replace(1500000, overwritten, test_support::RandomBytes(overwritten, 23));
    WriteFile(src + "/pack.bin", pack);
    // A copy, so that the real publish below still runs with the unchanged options.
    publish::TChannelOptions dry = options;
    dry.dryRun = true;
    const publish::TChannelReport planned = Publish(dry);
    EXPECT_EQ(ChunkTree(out), before);  // a dry run writes nothing
    const publish::TChannelReport second = Publish(options);
    EXPECT_EQ(planned.chunksPacked, second.chunksPacked);
    EXPECT_EQ(planned.chunksReused, second.chunksReused);
    EXPECT_EQ(planned.chunkIndexes, second.chunkIndexes);
    EXPECT_GT(second.chunksPacked, 0u);
    // The range holds at most `overwritten / MIN_CHUNK_SIZE` chunks of the smallest size; the 4
    // leaves room for two more on either side.
    EXPECT_LE(second.chunksPacked, overwritten / chunking::MIN_CHUNK_SIZE + 4);
    // Every old chunk outside the overwritten range serves again.
    EXPECT_GE(second.chunksReused + overwritten / (chunking::AVERAGE_CHUNK_SIZE / 2) + 4, first.chunksPacked);
    EXPECT_EQ(second.chunkIndexes, 1u);
    EXPECT_EQ(second.chunksPruned, 0u);

    update::TManifest manifest;
    LauncherView(out, "package.json", &manifest);
    std::set<std::string> current;
    EXPECT_EQ(Reassemble(out, *Entry(manifest, "pack.bin"), &current), pack);
    std::set<std::string> stale;
    // What the first list needed and the new one does not: the replaced chunks and the old index.
    std::set_difference(before.begin(), before.end(), current.begin(), current.end(),
                        std::inserter(stale, stale.end()));
    ASSERT_FALSE(stale.empty());
    // Two foreign files, one directly below "chunks" and one in a subfolder like those of the
    // chunks but without a hash for a name. Pruning must leave both.
    WriteFile(out + "/chunks/README", "not ours");
    WriteFile(out + "/chunks/ab/not-a-hash", "not ours");

    publish::TChannelOptions pruning = options;
    pruning.prune = true;
    const publish::TChannelReport third = Publish(pruning);
    EXPECT_FALSE(third.listChanged);
    // `stale` contains the old index as well as the old chunks, so the counter covers both kinds.
    EXPECT_EQ(third.chunksPruned, stale.size());
    std::set<std::string> left = current;
    left.insert("chunks/README");
    left.insert("chunks/ab/not-a-hash");
    EXPECT_EQ(ChunkTree(out), left);
    EXPECT_EQ(Reassemble(out, *Entry(manifest, "pack.bin")), pack);

    // Without chunks the list names none, and prune then removes them all.
    pruning.chunkThreshold = 0;
    const publish::TChannelReport fourth = Publish(pruning);
    EXPECT_TRUE(fourth.listChanged);
    // This time the chunks and the index of the current file all go, since the new list names none
    // of them.
    EXPECT_EQ(fourth.chunksPruned, current.size());
    LauncherView(out, "package.json", &manifest);
    EXPECT_FALSE(Entry(manifest, "pack.bin")->hasChunks);
    EXPECT_EQ(ReadFile(out + "/package.json").find("chunks"), std::string::npos);
    EXPECT_EQ(ChunkTree(out), (std::set<std::string>{"chunks/README", "chunks/ab/not-a-hash"}));
}

// The names in a channel's pack cache, or none when it is not there.
std::set<std::string> PackCache(const std::string& out) {
    // A missing cache and an empty one give the same result, so a test that needs the folder
    // itself to be gone has to look for it separately.
    std::set<std::string> names;
    if (fs::exists(out + "/.brevarn-publish/pack-cache")) {
        for (const auto& entry : fs::directory_iterator(out + "/.brevarn-publish/pack-cache")) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// A release right after a dry run of the same sources takes the dry run's
// packing instead of packing again, each file checked first; what changed
// in between, or is damaged in the cache, is packed anew, and the release
// is the one that a release without the dry run writes. The cache holds one
// dry run's packing at most and is gone once the release is in place.
TEST(PublishChannel, AReleaseAfterADryRunTakesItsPacking) {
    struct TRow {
        const char* what;
        // Between the dry run and the release.
        std::function<void(const std::string& src, const std::string& out)> between;
        size_t byDryRun;  // files the release takes from the cache, of 3 new ones
        int preset;       // the release's
    };
    const TRow rows[] = {
        {"nothing in between", [](const std::string&, const std::string&) {}, 3, 1},
        {"a source changed",
         [](const std::string& src, const std::string&) { WriteFile(src + "/maps/b.map", TextLike(30000, 9)); }, 2, 1},
        {"a cached file damaged",
         [](const std::string&, const std::string& out) {
             // Takes the first name in the set. It does not matter which of the three files it
             // belongs to, as losing any one of them leaves two to be taken from the cache.
             const std::string cached = out + "/.brevarn-publish/pack-cache/" + *PackCache(out).begin();
             std::string bytes = ReadFile(cached);
             // The size stays the same, so the content has to be checked to find this damage; the
             // next row covers a file whose size is wrong.
             bytes[bytes.size() / 2] ^= 0x01;
             WriteFile(cached, bytes);
         },
         2, 1},
        {"a cached file cut short",
         [](const std::string&, const std::string& out) {
             fs::resize_file(out + "/.brevarn-publish/pack-cache/" + *PackCache(out).begin(), 10);
         },
         2, 1},
        {"another preset", [](const std::string&, const std::string&) {}, 0, 2},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.what);
        TTempFolder temp;
        const std::string src = temp / "src";
        const std::string out = temp / "out";
        WriteFile(src + "/Brevarn", "game", 0755);
        publish::TChannelOptions options = Options(src, out);
        options.preset = 1;
        // Puts "Brevarn" on the server first, so that the dry run below has exactly the three maps
        // to pack.
        Publish(options);
        WriteFile(src + "/maps/a.map", TextLike(40000, 1));
        WriteFile(src + "/maps/b.map", TextLike(50000, 2));
        WriteFile(src + "/maps/c.map", TextLike(60000, 3));
        publish::TChannelOptions dry = options;
        dry.dryRun = true;
        const publish::TChannelReport planned = Publish(dry);
        EXPECT_EQ(planned.packed, 3u);
        EXPECT_EQ(PackCache(out).size(), 3u);
        r.between(src, out);

        options.preset = r.preset;
        const publish::TChannelReport released = Publish(options);
        // Files taken from the cache count as packed, since they are new on the server. With the
        // same preset these are the three maps; with another one "Brevarn" is packed again as
        // well, which makes four.
        EXPECT_EQ(released.packed, r.preset == 1 ? 3u : 4u);
        EXPECT_EQ(released.packedByDryRun, r.byDryRun);
        EXPECT_FALSE(fs::exists(out + "/.brevarn-publish/pack-cache"));
        update::TManifest manifest;
        const std::map<std::string, std::string> installed = LauncherView(out, "package.json", &manifest);
        EXPECT_EQ(installed.at("maps/a.map"), ReadFile(src + "/maps/a.map"));
        EXPECT_EQ(installed.at("maps/b.map"), ReadFile(src + "/maps/b.map"));
        EXPECT_EQ(installed.at("maps/c.map"), ReadFile(src + "/maps/c.map"));

        // The same release without a dry run names the same packed files.
        publish::TChannelOptions plain = Options(src, temp / "plain");
        plain.preset = r.preset;
        Publish(plain);
        update::TManifest plainManifest;
        LauncherView(temp / "plain", "package.json", &plainManifest);
        ASSERT_EQ(manifest.files.size(), plainManifest.files.size());
        for (size_t i = 0; i < manifest.files.size(); ++i) {
            // An address contains the hash of the packed bytes, so equal addresses mean that the
            // cached packing is the very one a plain release makes.
            EXPECT_EQ(manifest.files[i].url, plainManifest.files[i].url) << manifest.files[i].localfile;
        }
    }
}

// A second dry run reuses the first one's packing and leaves only its own;
// chunks of large files are cached as whole files are; a dry run killed
// while packing leaves a temporary that the next one removes.
TEST(PublishChannel, ThePackCacheHoldsTheLastDryRunOnly) {
    TTempFolder temp;
    const std::string src = temp / "src";
    const std::string out = temp / "out";
    WriteFile(src + "/Brevarn", "game", 0755);
    WriteFile(src + "/a.map", TextLike(40000, 1));
    WriteFile(src + "/b.map", TextLike(50000, 2));
    publish::TChannelOptions dry = ChunkedOptions(src, out);
    dry.dryRun = true;
    // The output folder does not exist yet: the dry run makes the bookkeeping folder for its cache
    // and finds nothing to take from it.
    EXPECT_EQ(Publish(dry).packedByDryRun, 0u);
    const std::set<std::string> first = PackCache(out);
    EXPECT_EQ(first.size(), 3u);

    WriteFile(out + "/.brevarn-publish/pack-cache/packing-0", "killed while packing");
    // The cached packing of "b.map" is of no use to the next dry run and must be gone after it.
    fs::remove(src + "/b.map");
    const std::string pack = test_support::SyntheticPack(2 * 1024 * 1024, 25, 2000, 300 * 1024);
    WriteFile(src + "/pack.bin", pack);
    const publish::TChannelReport second = Publish(dry);
    EXPECT_EQ(second.packedByDryRun, 2u);  // Brevarn and a.map
    const std::set<std::string> cached = PackCache(out);
    EXPECT_EQ(cached.count("packing-0"), 0u);
    size_t chunks = 0;
    for (const std::string& name : cached) {
        chunks += name.starts_with("chunk-") ? 1 : 0;
        // Cached chunks begin with "chunk-". The name of a whole file is 64 characters, then a
        // dash and more; the files kept from the first dry run still have the names they had.
        EXPECT_TRUE(name.starts_with("chunk-") || first.count(name) || name.find('-') == 64) << name;
    }
    EXPECT_EQ(chunks, second.chunksPacked);
    EXPECT_EQ(cached.size(), 3 + second.chunksPacked);  // Brevarn, a.map, pack.bin and its chunks

    const publish::TChannelReport released = Publish(ChunkedOptions(src, out));
    // Counts whole files only: "Brevarn", "a.map" and "pack.bin". The chunks have their own
    // counter, checked next.
    EXPECT_EQ(released.packedByDryRun, 3u);
    EXPECT_EQ(released.chunksPacked, second.chunksPacked);
    update::TManifest manifest;
    LauncherView(out, "package.json", &manifest);
    EXPECT_EQ(Reassemble(out, *Entry(manifest, "pack.bin")), pack);
    EXPECT_TRUE(PackCache(out).empty());
}

// What a publisher killed in the middle leaves in the bookkeeping folder
// (packing temporaries of files and chunks, staged lists) is removed by the
// next publish; a name it would never leave (a folder) stays.
TEST(PublishChannel, TheNextPublishRemovesAKilledPublishersLeftovers) {
    TTempFolder temp;
    const std::string src = temp / "src";
    const std::string out = temp / "out";
    WriteFile(src + "/Brevarn", "game", 0755);
    Publish(Options(src, out));
    const std::string bookkeeping = out + "/.brevarn-publish";
    const std::set<std::string> clean = Tree(out);
    for (const char* name : {"packing-0", "packing-1", "packing-chunk-0", "staged-package.json",
                             "staged-package.json.sig", "staged-package.json.version"}) {
        WriteFile(bookkeeping + "/" + name, "left by a killed publisher");
    }
    // The name begins like that of a temporary, but it is a folder, so the clean-up must judge by
    // the type of an entry and not by its name alone.
    fs::create_directory(bookkeeping + "/packing-folder");
    WriteFile(bookkeeping + "/packing-folder/keep", "not the publisher's");
    // Gives the publish a new file to pack, so it uses the bookkeeping folder in which the
    // leftovers lie.
    WriteFile(src + "/a", "new");
    Publish(Options(src, out));
    std::set<std::string> left;
    for (const std::string& name : Tree(bookkeeping)) {
        left.insert(name);
    }
    // The lock file goes with its holder.
    EXPECT_EQ(left, (std::set<std::string>{"index", "signing-key.pub", "packing-folder/keep"}));
}

// Damages one chunk on the server and publishes the same sources again. Only that chunk may be
// packed anew, and the list must not change.
TEST(PublishChannel, ADamagedChunkOnTheServerIsPackedAgain) {
    TTempFolder temp;
    const std::string src = temp / "src";
    const std::string out = temp / "out";
    const std::string pack = test_support::SyntheticPack(2 * 1024 * 1024, 24, 2000, 300 * 1024);
    WriteFile(src + "/pack.bin", pack);
    WriteFile(src + "/Brevarn", "game", 0755);
    Publish(ChunkedOptions(src, out));
    update::TManifest manifest;
    LauncherView(out, "package.json", &manifest);
    std::set<std::string> urls;
    Reassemble(out, *Entry(manifest, "pack.bin"), &urls);
    // Picks a chunk and not the index: the first address in the set, or the last if the first
    // happens to be the index.
    const std::string victim = *urls.begin() == Entry(manifest, "pack.bin")->chunks.index ? *urls.rbegin()
                                                                                          : *urls.begin();
    WriteFile(out + "/" + victim, "damaged");

    const publish::TChannelReport report = Publish(ChunkedOptions(src, out));
    EXPECT_EQ(report.chunksPacked, 1u);
    EXPECT_FALSE(report.listChanged);
    // The manifest read before the damage still applies, as the list did not change. The chunk is
    // back under the same address with bytes that match the index.
    EXPECT_EQ(Reassemble(out, *Entry(manifest, "pack.bin")), pack);
}

}  // namespace chunks_test

}  // namespace
