// The built launcher against a server that lies: one row per hostile
// behaviour, each run headless over a fresh folder or a complete install of
// an earlier release, with bounds on its wall time and memory. Whatever the
// server does, the install folder must hold the old release or the new one,
// the run must say which, and nothing outside the install folder may change:
// a watched folder beside it, reachable through links planted inside, must
// stay exactly as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "tests/e2e/harness.h"
#include "tests/support/scripted_server.h"
#include "tools/publish/list_json.h"
#include "tools/publish/pack.h"
#include "tools/publish/publish.h"
#include "tools/publish/signing.h"
#include "crypto/sha256.h"
#include "update/manifest.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using support::TScriptedAnswer;
using support::TScriptedServer;

constexpr const char PROGRAM[] = "/launcher/brevarn-mac-current/";
constexpr const char GAME_DATA[] = "/launcher/assets-current/";
constexpr const char NOT_SIGNED[] = "FAILED: The game data list is not signed by Brevarn. Nothing was changed.";
constexpr const char CANNOT_READ[] = "FAILED: The update list cannot be read: the manifest is not JSON";
constexpr const char NOT_DOWNLOADED[] = "FAILED: The update could not be downloaded: ";
constexpr const char NOT_INSTALLED[] = "FAILED: The update could not be installed: ";

// Every row is bounded; a row that needs more says so.
constexpr double ROW_SECONDS = 30;
constexpr long ROW_KB = 300 * 1024;

// Release 1.0 and 2.0 of a small game: 2.0 changes, adds and drops game data
// files; the program channel keeps its files (only its list changes).
std::map<std::string, std::string> GameData(int release) {
    std::map<std::string, std::string> files = {
        {"maps/area1/field.map", MakeContent(200000, release, 't')},
        {"maps/area2/coast.map", MakeContent(15000, 3, 't')},
        {"sound/theme.ogg", MakeContent(60000, 4, 'b')},
        {"credits.txt", "Brevarn " + std::to_string(release) + "\n"},
        {"ui/empty.txt", ""},
    };
    if (release == 1) files["ui/old.txt"] = "dropped in 2.0\n";
    if (release == 2) files["sound/new.ogg"] = MakeContent(30000, 9, 'b');
    return files;
}

enum class TBase { FRESH, RELEASE_1, RELEASE_2 };

// What the install folder must hold after the row.
enum class TTree {
    UNCHANGED,   // exactly what it held before (the log aside)
    RELEASE_2,   // the game files of 2.0 (state files are the row's own)
};

struct TRow;

// What a row may use to set up its server and install folder.
struct TWorld {
    TScriptedServer* server;
    std::string root2;                 // the published files of 2.0 (served by default)
    std::string root1;                 // the published files of 1.0
    std::string install;
    std::string watched;               // beside the install folder
    publish::TSigningKey key;          // the development key
    std::string firstChanged;          // the first game data file 2.0 installs over 1.0

    std::string Published(int release, const std::string& path) const {
        return ReadFile((release == 1 ? root1 : root2) + path);
    }
    update::TManifest List(int release, const std::string& channel, const std::string& name) const {
        update::TManifest manifest;
        std::string error;
        EXPECT_TRUE(update::ParseManifest(Published(release, channel + name), &manifest, &error)) << error;
        return manifest;
    }
    update::TFile Entry(const std::string& localfile) const {
        for (const update::TFile& file : List(2, GAME_DATA, "assets.json").files)
            if (file.localfile == localfile) return file;
        ADD_FAILURE() << localfile << " is not in the 2.0 list";
        return {};
    }
    std::string Sign(const std::string& text) const {
        std::string signature, error;
        EXPECT_TRUE(publish::SignText(key, text, &signature, &error)) << error;
        return signature;
    }
    void Serve(const std::string& path, const std::string& body) const {
        TScriptedAnswer answer;
        answer.body = body;
        server->script(path, answer);
    }
    // Serves `text`, signed with the development key, as the game data list
    // under a new stamp.
    void ServeSignedList(const std::string& text) const {
        Serve(std::string(GAME_DATA) + "assets.json", text);
        Serve(std::string(GAME_DATA) + "assets.json.sig", Sign(text));
        Serve(std::string(GAME_DATA) + "assets.json.sha256", "stamp of a hostile list\n");
    }
    // The 2.0 game data list changed by `change`, signed.
    void ServeChangedList(const std::function<void(update::TManifest&)>& change) const {
        update::TManifest manifest = List(2, GAME_DATA, "assets.json");
        change(manifest);
        ServeSignedList(publish::ListText(manifest));
    }
    // The packed file of a 2.0 entry, by its address on the server.
    std::string PackedPath(const std::string& localfile) const { return GAME_DATA + Entry(localfile).url; }
};

struct TRow {
    const char* name;
    TBase base;
    std::function<void(TWorld&)> arrange;
    int exitCode;
    std::string lastLine;
    bool prefix;   // lastLine need only begin the last line
    TTree tree;
    double maxSeconds = ROW_SECONDS;
    long maxKb = ROW_KB;
    bool readOnly = false;   // the install folder is made read-only for the launcher
};

TScriptedAnswer Answer(int status, std::vector<std::string> headers = {}, std::string body = "refused\n") {
    TScriptedAnswer answer;
    answer.status = status;
    answer.headers = std::move(headers);
    answer.body = std::move(body);
    return answer;
}

TScriptedAnswer Endless(TScriptedAnswer::TBody kind = TScriptedAnswer::ENDLESS, std::string body = "") {
    TScriptedAnswer answer;
    answer.kind = kind;
    answer.body = std::move(body);
    return answer;
}

// `text` as gzip packs it (the system's gzip, as a web server's module would).
std::string Gzip(const std::string& text, const std::string& scratch) {
    WriteFile(scratch, text);
    std::string packed;
    if (FILE* pipe = popen(("gzip -c -n '" + scratch + "'").c_str(), "r")) {
        char piece[4096];
        for (size_t got; (got = fread(piece, 1, sizeof piece, pipe)) > 0;) packed.append(piece, got);
        pclose(pipe);
    }
    fs::remove(scratch);
    EXPECT_TRUE(packed.starts_with("\x1f\x8b")) << "gzip did not run";
    return packed;
}

std::string Stamp(const char* channel) {
    return std::string(channel) + (channel == std::string(PROGRAM) ? "package.json.version" : "assets.json.sha256");
}

void PrintTo(const TRow& row, std::ostream* out) { *out << row.name; }

const std::vector<TRow>& Rows() {
    static const std::vector<TRow> rows = {
        // Lists and signatures.
        {"tampered_list", TBase::RELEASE_1,
         [](TWorld& w) {
             std::string list = w.Published(2, std::string(GAME_DATA) + "assets.json");
             list.replace(list.find("2.0"), 3, "2.1");
             w.Serve(std::string(GAME_DATA) + "assets.json", list);
         },
         1, NOT_SIGNED, false, TTree::UNCHANGED},
        {"tampered_signature", TBase::RELEASE_1,
         [](TWorld& w) {
             std::string signature = w.Published(2, std::string(GAME_DATA) + "assets.json.sig");
             signature[10] = signature[10] == '0' ? '1' : '0';
             w.Serve(std::string(GAME_DATA) + "assets.json.sig", signature);
         },
         1, NOT_SIGNED, false, TTree::UNCHANGED},
        {"foreign_signature", TBase::RELEASE_1,
         [](TWorld& w) {
             const std::string prefix = w.install + "/../foreign";
             std::string error;
             ASSERT_TRUE(publish::GenerateKey(prefix, "", &error)) << error;
             publish::TSigningKey foreign;
             ASSERT_TRUE(publish::LoadSigningKey(prefix + ".pem", "", &foreign, &error)) << error;
             std::string signature;
             ASSERT_TRUE(publish::SignText(foreign, w.Published(2, std::string(GAME_DATA) + "assets.json"),
                                           &signature, &error));
             w.Serve(std::string(GAME_DATA) + "assets.json.sig", signature);
             for (const char* suffix : {".pem", ".pub", ".pub.pem"}) fs::remove(prefix + suffix);
         },
         1, NOT_SIGNED, false, TTree::UNCHANGED},
        // The stamp decides whether a list is fetched; one that stayed while
        // the list changed keeps the verified saved list.
        {"stamp_not_matching_the_list", TBase::RELEASE_1,
         [](TWorld& w) {
             for (const char* channel : {PROGRAM, GAME_DATA})
                 w.Serve(Stamp(channel), w.Published(1, Stamp(channel)));
         },
         0, UP_TO_DATE, false, TTree::UNCHANGED},
        // A server that compresses what it was asked for plainly: its fault
        // is named, and nothing is installed.
        {"list_compressed_unasked", TBase::RELEASE_1,
         [](TWorld& w) {
             const std::string list = std::string(GAME_DATA) + "assets.json";
             w.server->script(list, Answer(200, {"Content-Encoding: gzip", "Vary: Accept-Encoding"},
                                           Gzip(w.Published(2, list), w.install + "/../list.json")));
         },
         1, "FAILED: The update could not be downloaded: the server sent http://127.0.0.1:", true,
         TTree::UNCHANGED},
        {"replayed_older_list", TBase::RELEASE_2,
         [](TWorld& w) {
             const std::string list = std::string(GAME_DATA) + "assets.json";
             w.Serve(list, w.Published(1, list));
             w.Serve(list + ".sig", w.Published(1, list + ".sig"));
             w.Serve(Stamp(GAME_DATA), "a new stamp over an old list\n");
         },
         1, "FAILED: The game data list is older than the installed one. Nothing was changed.", false,
         TTree::UNCHANGED},
        {"list_of_the_other_channel", TBase::RELEASE_1,
         [](TWorld& w) {
             w.Serve(std::string(GAME_DATA) + "assets.json", w.Published(2, std::string(PROGRAM) + "package.json"));
             w.Serve(std::string(GAME_DATA) + "assets.json.sig",
                     w.Published(2, std::string(PROGRAM) + "package.json.sig"));
         },
         1, "FAILED: The game data list belongs to another channel. Nothing was changed.", false,
         TTree::UNCHANGED},
        // Names that would leave the install folder: skipped, never written.
        {"traversal_and_absolute_names", TBase::RELEASE_1,
         [](TWorld& w) {
             w.ServeChangedList([&w](update::TManifest& m) {
                 for (const char* name : {"../outside.txt", "maps/../../outside.txt", "/tmp/brevarn-outside.txt",
                                          "\\outside.txt", "c:/outside.txt", "maps/..\\..\\outside.txt"}) {
                     update::TFile file = w.Entry("credits.txt");
                     file.localfile = name;
                     m.files.push_back(file);
                 }
             });
         },
         0, UP_TO_DATE, false, TTree::RELEASE_2},
        {"nul_in_names", TBase::RELEASE_1,
         [](TWorld& w) {
             w.ServeChangedList([&w](update::TManifest& m) {
                 for (const std::string& name : {std::string("credits.txt\0.x", 14), std::string("..\0x/outside.txt", 16),
                                                 std::string("maps/..\0/outside.txt", 20)}) {
                     update::TFile file = w.Entry("sound/theme.ogg");
                     file.localfile = name;
                     m.files.push_back(file);
                 }
             });
         },
         0, UP_TO_DATE, false, TTree::RELEASE_2},
        // Packed files and lists that lie about sizes and hashes.
        {"packed_file_longer_than_signed", TBase::RELEASE_1,
         [](TWorld& w) {
             w.Serve(w.PackedPath(w.firstChanged),
                     w.Published(2, w.PackedPath(w.firstChanged)) + std::string(4 << 20, 'x'));
         },
         1, "FAILED: The update could not be ", true, TTree::UNCHANGED},
        {"packed_file_other_bytes", TBase::RELEASE_1,
         [](TWorld& w) {
             std::string packed = w.Published(2, w.PackedPath(w.firstChanged));
             packed[packed.size() / 2] ^= 1;
             w.Serve(w.PackedPath(w.firstChanged), packed);
         },
         1, NOT_INSTALLED, true, TTree::UNCHANGED},
        {"list_lies_about_the_unpacked_size", TBase::RELEASE_1,
         [](TWorld& w) {
             w.ServeChangedList([&w](update::TManifest& m) {
                 for (update::TFile& file : m.files)
                     if (file.localfile == w.firstChanged) file.unpackedsize += 1;
             });
         },
         1, NOT_INSTALLED, true, TTree::UNCHANGED},
        {"list_lies_about_the_unpacked_hash", TBase::RELEASE_1,
         [](TWorld& w) {
             w.ServeChangedList([&w](update::TManifest& m) {
                 for (update::TFile& file : m.files)
                     if (file.localfile == w.firstChanged) file.unpackedhash = std::string(64, '0');
             });
         },
         1, NOT_INSTALLED, true, TTree::UNCHANGED},
        // 128 MiB of zeros packed into a few KiB, listed as 1000 bytes.
        {"lzma_bomb", TBase::RELEASE_1,
         [](TWorld& w) {
             std::string packed, error;
             ASSERT_TRUE(publish::PackBuffer(std::string(128u << 20, '\0'), 0, &packed, &error)) << error;
             update::TFile bomb;
             bomb.localfile = "maps/bomb.map";
             bomb.url = "files/bomb.lzma";
             bomb.packedsize = packed.size();
             bomb.packedhash = update::Sha256Hex(packed.data(), packed.size());
             bomb.unpackedsize = 1000;
             bomb.unpackedhash = update::Sha256Hex(std::string(1000, '\0').data(), 1000);
             w.Serve(std::string(GAME_DATA) + bomb.url, packed);
             w.ServeChangedList([&bomb](update::TManifest& m) { m.files.insert(m.files.begin(), bomb); });
         },
         1, NOT_INSTALLED, true, TTree::UNCHANGED},
        // Bodies without end, and one byte at a time.
        {"endless_stamp", TBase::RELEASE_1, [](TWorld& w) { w.server->script(Stamp(PROGRAM), Endless()); }, 0,
         OFFLINE, false, TTree::UNCHANGED},
        {"endless_list", TBase::RELEASE_1,
         [](TWorld& w) { w.server->script(std::string(GAME_DATA) + "assets.json", Endless()); }, 1, NOT_DOWNLOADED,
         true, TTree::UNCHANGED, ROW_SECONDS, 800 * 1024},
        {"endless_signature", TBase::RELEASE_1,
         [](TWorld& w) { w.server->script(std::string(GAME_DATA) + "assets.json.sig", Endless()); }, 1,
         NOT_DOWNLOADED, true, TTree::UNCHANGED},
        {"endless_packed_file", TBase::RELEASE_1,
         [](TWorld& w) { w.server->script(w.PackedPath(w.firstChanged), Endless()); }, 1,
         "FAILED: The update could not be ", true, TTree::UNCHANGED},
        // The rate rule ends a drip after its window.
        {"dripping_list", TBase::RELEASE_1,
         [](TWorld& w) {
             TScriptedAnswer drip = Endless(TScriptedAnswer::DRIP, "{");
             drip.dripMilliseconds = 500;
             w.server->script(std::string(GAME_DATA) + "assets.json", drip);
         },
         1, NOT_DOWNLOADED, true, TTree::UNCHANGED, 100},
        {"content_length_larger_than_the_body", TBase::RELEASE_1,
         [](TWorld& w) {
             TScriptedAnswer cut;
             cut.kind = TScriptedAnswer::CUT;
             cut.body = w.Published(2, std::string(GAME_DATA) + "assets.json");
             cut.contentLength = static_cast<long long>(cut.body.size()) + 1000;
             w.server->script(std::string(GAME_DATA) + "assets.json", cut);
         },
         1, std::string(NOT_DOWNLOADED) + "the download broke off: ", true, TTree::UNCHANGED},
        {"odd_headers", TBase::RELEASE_1,
         [](TWorld& w) {
             // A 200 with a challenge header, a huge header and no length is still the stamp.
             TScriptedAnswer odd = Answer(200, {"CF-Mitigated: challenge", "X-Padding: " + std::string(60000, 'p'),
                                                "Content-Type: text/html; charset=\"\\\"", "X-Empty:"});
             odd.body = w.Published(2, Stamp(GAME_DATA));
             w.server->script(Stamp(GAME_DATA), odd);
         },
         0, UP_TO_DATE, false, TTree::RELEASE_2},
        // Redirects.
        {"redirect_loop", TBase::RELEASE_1,
         [](TWorld& w) {
             w.server->script(std::string(GAME_DATA) + "assets.json",
                              support::Redirect(std::string(GAME_DATA) + "assets.json"));
         },
         1, NOT_DOWNLOADED, true, TTree::UNCHANGED},
        {"redirect_to_a_file_url", TBase::RELEASE_1,
         [](TWorld& w) {
             // A valid list lies there: only a launcher that follows file:// would get it.
             WriteFile(w.watched + "/assets.json", w.Published(2, std::string(GAME_DATA) + "assets.json"));
             w.server->script(std::string(GAME_DATA) + "assets.json", support::Redirect("file://" + w.watched + "/assets.json"));
         },
         1, NOT_DOWNLOADED, true, TTree::UNCHANGED},
        // Refusals, with and without the challenge header.
        {"stamp_500_on_a_fresh_folder", TBase::FRESH, [](TWorld& w) { w.server->script(Stamp(PROGRAM), Answer(500)); },
         1, "FAILED: The update server has no Brevarn files yet, so the game cannot be installed. Please try again later.",
         false, TTree::UNCHANGED},
        {"stamp_403_on_a_fresh_folder", TBase::FRESH, [](TWorld& w) { w.server->script(Stamp(PROGRAM), Answer(403)); },
         1, "FAILED: The update server has no Brevarn files yet, so the game cannot be installed. Please try again later.",
         false, TTree::UNCHANGED},
        {"stamp_403_challenge_on_a_fresh_folder", TBase::FRESH,
         [](TWorld& w) { w.server->script(Stamp(PROGRAM), Answer(403, {"cf-mitigated: challenge"})); }, 1,
         "FAILED: The update server turned the launcher away (a security check on the server), so the game cannot be "
         "installed. Please try again later.",
         false, TTree::UNCHANGED},
        {"stamp_503_over_a_complete_install", TBase::RELEASE_1,
         [](TWorld& w) { w.server->script(Stamp(GAME_DATA), Answer(503)); }, 0, OFFLINE, false, TTree::UNCHANGED},
        {"packed_file_503", TBase::RELEASE_1,
         [](TWorld& w) { w.server->script(w.PackedPath(w.firstChanged), Answer(503)); }, 1,
         std::string(NOT_DOWNLOADED) + "<file>: the server answered 503: ", true, TTree::UNCHANGED},
        {"packed_file_403_challenge", TBase::RELEASE_1,
         [](TWorld& w) {
             w.server->script(w.PackedPath(w.firstChanged), Answer(403, {"Cf-Mitigated: challenge"}));
         },
         1, std::string(NOT_DOWNLOADED) + "<file>: the server answered 403 (a Cloudflare challenge): ", true,
         TTree::UNCHANGED},
        // Lists that are no lists, correctly signed.
        {"empty_list", TBase::RELEASE_1, [](TWorld& w) { w.ServeSignedList(""); }, 1, CANNOT_READ, false,
         TTree::UNCHANGED},
        {"deeply_nested_list", TBase::RELEASE_1,
         [](TWorld& w) {
             w.ServeSignedList("{\"files\":" + std::string(200000, '[') + std::string(200000, ']') + "}");
         },
         1, CANNOT_READ, false, TTree::UNCHANGED},
        // Links planted in the install folder, temporary names included.
        {"links_planted_in_the_install_folder", TBase::RELEASE_1,
         [](TWorld& w) {
             WriteFile(w.watched + "/victim", "not the launcher's\n");
             fs::create_symlink(w.watched + "/victim", w.install + "/" + w.firstChanged + ".part");
             fs::create_symlink(w.watched + "/victim", w.install + "/update/assets.json.part");
             fs::create_symlink(w.watched + "/victim", w.install + "/update/assets.json.sha256.part");
         },
         0, UP_TO_DATE, false, TTree::RELEASE_2},
        {"read_only_install_folder", TBase::RELEASE_1, [](TWorld&) {}, 1,
         "FAILED: The install folder <install> cannot be written.", false, TTree::UNCHANGED,
         ROW_SECONDS, ROW_KB, true},
        // Nothing to install and nothing to save: a read-only install plays.
        {"read_only_unchanged_install", TBase::RELEASE_2, [](TWorld&) {}, 0, UP_TO_DATE, false, TTree::UNCHANGED,
         ROW_SECONDS, ROW_KB, true},
    };
    return rows;
}

// Marks in a snapshot what the row planted, so trees compare without it.
bool Planted(const std::string& path) {
    return path.rfind("things", 0) == 0 || path.rfind("fonts", 0) == 0 || path.find(".part") != std::string::npos;
}

TTreeSnapshot GameFiles(const TTreeSnapshot& snapshot, bool withState) {
    TTreeSnapshot files;
    for (const auto& [path, content] : snapshot) {
        if (Planted(path) || path == "update/launcher.log" || path == "update/") continue;
        if (!withState && path.rfind("update/", 0) == 0) continue;
        files[path] = content;
    }
    return files;
}

// Names the paths in which two trees differ, instead of printing both whole.
void ExpectSameTree(const TTreeSnapshot& actual, const TTreeSnapshot& expected, const char* what) {
    std::vector<std::string> differences;
    for (const auto& [path, content] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end())
            differences.push_back("missing " + path);
        else if (found->second != content)
            differences.push_back("changed " + path);
    }
    for (const auto& [path, content] : actual)
        if (!expected.count(path)) differences.push_back("unexpected " + path);
    EXPECT_THAT(differences, ::testing::IsEmpty()) << what;
}

void ChmodFolders(const std::string& root, unsigned mode) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (it->is_directory() && !it->is_symlink()) chmod(it->path().c_str(), mode);
    chmod(root.c_str(), mode);
}

// In the child, before exec: without these capabilities root is held to the
// permission bits like any player.
void DropFileCapabilities() {
    for (int capability : {1 /* CAP_DAC_OVERRIDE */, 2 /* CAP_DAC_READ_SEARCH */, 3 /* CAP_FOWNER */})
        prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
}

// True when a program started as the launcher is (with DropFileCapabilities
// when root) cannot create a file in the read-only `folder`.
bool ReadOnlyHolds(const std::string& folder) {
    const std::string probe = folder + "/probe";
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0) DropFileCapabilities();
        execl("/usr/bin/touch", "touch", probe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bool held = !Exists(probe);
    unlink(probe.c_str());
    return held;
}

class HostileServerTest : public ::testing::TestWithParam<TRow> {
protected:
    void SetUp() override {
        tmp_ = MakeTempFolder();
        ASSERT_FALSE(tmp_.empty());
        world_.root1 = tmp_ + "/server1";
        world_.root2 = tmp_ + "/server2";
        std::string error;
        ASSERT_TRUE(publish::LoadSigningKey(E2E_DEV_KEY, "", &world_.key, &error)) << error;
        ASSERT_NO_FATAL_FAILURE(Publish(1, world_.root1));
        fs::copy(world_.root1, world_.root2, fs::copy_options::recursive);
        ASSERT_NO_FATAL_FAILURE(Publish(2, world_.root2));
        const auto list1 = world_.List(1, GAME_DATA, "assets.json").files;
        for (const update::TFile& file : world_.List(2, GAME_DATA, "assets.json").files) {
            bool same = false;
            for (const update::TFile& old : list1) same = same || (old.localfile == file.localfile && old.unpackedhash == file.unpackedhash);
            if (!same) {
                world_.firstChanged = file.localfile;
                break;
            }
        }
        ASSERT_FALSE(world_.firstChanged.empty());
        // Complete installs of both releases, made by the launcher itself.
        ASSERT_NO_FATAL_FAILURE(InstallRelease(world_.root1, tmp_ + "/base1"));
        ASSERT_NO_FATAL_FAILURE(InstallRelease(world_.root2, tmp_ + "/base2"));
    }

    void TearDown() override {
        if (!tmp_.empty()) {
            ChmodFolders(tmp_, 0755);
            RemoveTree(tmp_);
        }
    }

    void Publish(int release, const std::string& root) {
        const std::string source = tmp_ + "/studio" + std::to_string(release);
        WriteFile(source + "/program/Brevarn", "#!/bin/sh\necho Brevarn\n", 0755);
        for (const auto& [name, content] : GameData(release)) WriteFile(source + "/data/" + name, content);
        std::string error;
        ASSERT_TRUE(PublishDevRelease({.programSource = source + "/program",
                                       .gameDataSource = source + "/data",
                                       .root = root,
                                       .version = std::to_string(release) + ".0"},
                                      &error))
            << error;
    }

    void InstallRelease(const std::string& root, const std::string& install) {
        TScriptedServer server(root);
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        WriteFile(tmp_ + "/base-home/.keep", "");
        TLauncherRun run = RunLauncher(server.url("/launcher/"), install, tmp_ + "/base-home", tmp_);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    }

    std::string tmp_;
    TWorld world_;
};

TEST_P(HostileServerTest, OldOrNewReleaseAndNothingOutsideChanges) {
    const TRow& row = GetParam();
    const std::string folder = tmp_ + "/row";
    const std::string home = folder + "/home";
    world_.install = folder + "/install";
    world_.watched = folder + "/watched";
    WriteFile(home + "/.keep", "");
    if (row.base == TBase::RELEASE_1) fs::copy(tmp_ + "/base1", world_.install, fs::copy_options::recursive);
    if (row.base == TBase::RELEASE_2) fs::copy(tmp_ + "/base2", world_.install, fs::copy_options::recursive);
    // The state folder with a log, as a first run leaves it: the links below
    // are planted in an install, which the launcher takes as its own.
    if (!Exists(world_.install + "/update/launcher.log")) {
        WriteFile(world_.install + "/update/launcher.log", "");
    }

    // The watched folder, reachable from inside: a stale folder that is a
    // link to it, and a link inside a stale folder to a file in it.
    WriteFile(world_.watched + "/things/Brevarn.dat", "the player's own\n");
    WriteFile(world_.watched + "/things/deep/keep.txt", "the player's own\n");
    WriteFile(world_.watched + "/font.ttf", "the player's font\n");
    fs::create_symlink(world_.watched + "/things", world_.install + "/things");
    fs::create_directories(world_.install + "/fonts");
    fs::create_symlink(world_.watched + "/font.ttf", world_.install + "/fonts/font.ttf");

    TScriptedServer server(world_.root2);
    world_.server = &server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(row.arrange(world_));

    const TTreeSnapshot watchedBefore = Snapshot(world_.watched);
    const TTreeSnapshot before = Snapshot(world_.install);
    TLaunch launch;
    launch.url = server.url("/launcher/");
    launch.dir = world_.install;
    launch.home = home;
    launch.scratch = folder;
    launch.maxSeconds = row.maxSeconds;
    launch.maxKb = row.maxKb;
    if (row.readOnly) {
        ChmodFolders(world_.install, 0555);
        if (geteuid() == 0) launch.beforeExec = DropFileCapabilities;
        if (!ReadOnlyHolds(world_.install)) {
            ChmodFolders(world_.install, 0755);
            GTEST_SKIP() << "a read-only folder cannot be made here (root keeps its file capabilities)";
        }
    }
    const TLauncherRun run = Launch(launch);
    if (row.readOnly) ChmodFolders(world_.install, 0755);
    server.stop();

    SCOPED_TRACE(std::string(row.name) + "\n" + run.out + run.err);
    EXPECT_FALSE(run.timedOut) << "still running after " << row.maxSeconds << " s";
    EXPECT_FALSE(run.overMemory) << "more than " << row.maxKb << " KiB";
    EXPECT_LE(run.peakKb, row.maxKb);
    EXPECT_EQ(run.exitCode, row.exitCode);
    ASSERT_FALSE(run.lines.empty());
    // "<file>" stands for the file the row damages and "<install>" for the
    // install folder, which failures name.
    std::string lastLine = row.lastLine;
    if (const size_t at = lastLine.find("<file>"); at != std::string::npos) {
        lastLine.replace(at, 6, world_.firstChanged);
    }
    if (const size_t at = lastLine.find("<install>"); at != std::string::npos) {
        lastLine.replace(at, 9, world_.install);
    }
    if (row.prefix) {
        EXPECT_THAT(run.lines.back(), ::testing::StartsWith(lastLine));
    } else {
        EXPECT_EQ(run.lines.back(), lastLine);
    }

    const TTreeSnapshot after = Snapshot(world_.install);
    if (row.tree == TTree::UNCHANGED) {
        ExpectSameTree(GameFiles(after, true), GameFiles(before, true), "the install folder changed");
    } else {
        ExpectSameTree(GameFiles(after, false), GameFiles(Snapshot(tmp_ + "/base2"), false),
                       "the install folder does not hold release 2.0");
    }
    for (const auto& [path, content] : after) {
        EXPECT_EQ(path.find(".part"), std::string::npos) << path << " is left behind";
    }

    // Outside: the watched folder as it was, and nothing new beside the install folder.
    ExpectSameTree(Snapshot(world_.watched), watchedBefore, "the watched folder outside changed");
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(folder)) beside.insert(entry.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"home", "install", "watched", "launcher.out", "launcher.err"}));
    EXPECT_FALSE(Exists("/tmp/brevarn-outside.txt"));
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileServerTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<TRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
