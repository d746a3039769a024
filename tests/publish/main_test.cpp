// The command line of brevarn-publish, run as a program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "tests/publish/publish_fixture.h"
#include "crypto/sha256.h"
#include "tools/publish/publish.h"

namespace {

using namespace publish_test;

TRun RunTool(const std::string& arguments) {
    return RunProgram(PUBLISH_TOOL, arguments);
}

// A copy of the development key with the given mode, so that the warning
// about readable keys appears only where a test asks for it.
std::string DevKeyCopy(const TTempFolder& temp, unsigned mode = 0600) {
    std::string path = temp / ("dev-" + std::to_string(mode) + ".pem");
    WriteFile(path, ReadFile(DEV_KEY), mode);
    return path;
}

TEST(PublishCommand, HelpNamesEveryCommandOptionAndRule) {
    for (const char* arguments : {"--help", "channel --help"}) {
        TRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 0);
        for (const char* text : {"keygen --out",
                                 "channel --key",
                                 "release --key",
                                 "--prune",
                                 "--preset",
                                 "--jobs",
                                 "--quiet",
                                 "--passphrase-file",
                                 "--executable",
                                 "--version",
                                 "--game-data",
                                 "--root",
                                 "--list",
                                 "--stamp",
                                 "--no-executable",
                                 "--allow-empty",
                                 "--sequence-floor",
                                 "--dry-run",
                                 "--chunk-threshold",
                                 ".DS_Store",
                                 "launcher/BrevarnLauncher.app/Contents/MacOS",
                                 "Exit status: 0",
                                 "2 bad usage",
                                 "One publisher works on a folder at a time",
                                 "keeps its list, signature and stamp",
                                 "its version with",
                                 "check --url",
                                 "--cacert",
                                 "--full",
                                 "Cache-Control"}) {
            EXPECT_NE(run.out.find(text), std::string::npos) << text;
        }
        for (const char* text : {"--exclude GLOB", "--new-key", "refused. Also refused: lists in place signed by",
                                 ".git, .svn, .hg", ".gitignore"}) {
            EXPECT_NE(run.out.find(text), std::string::npos) << text;
        }
        EXPECT_EQ(run.err, "");
    }
}

TEST(PublishCommand, RefusesBadUsageWithExitStatus2) {
    struct TCase {
        const char* arguments;
        const char* message;
    };
    const TCase cases[] = {
        {"", "a command is needed"},
        {"publish", "unknown command: publish"},
        {"keygen", "keygen needs --out"},
        {"channel --key k --source s --out o --list l --stamp t", "channel needs --version"},
        {"release --key k --program p --game-data g --version 1", "release needs --root"},
        {"channel --bogus 1", "unknown option for channel: --bogus"},
        {"keygen --out a --prune", "unknown option for keygen: --prune"},
        {"channel --key", "--key needs a value"},
        {"channel --key a --key b", "--key is given twice"},
        {"channel --key k --source s --out o --list l --stamp t --version 1 --preset 10",
         "--preset 10: not a number from 0 to 9"},
        {"channel --key k --source s --out o --list l --stamp t --version 1 --preset=six",
         "--preset six: not a number from 0 to 9"},
        {"release --key k --program p --game-data g --root r --version 1 --jobs 0", "--jobs 0: not a number"},
        {"release --key k --program p --game-data g --root r --version 1 --allow-empty data",
         "--allow-empty data: not a channel (program or game-data)"},
        {"release --key k --program p --game-data g --root r --version 1 --sequence-floor -1",
         "--sequence-floor -1: not a number from 0 to 9007199254740991"},
        {"release --key k --program p --game-data g --root r --version 1 --sequence-floor 9007199254740992",
         "--sequence-floor 9007199254740992: not a number from 0 to 9007199254740991"},
        {"release --key k --program p --game-data g --root r --version 1 --executable B --no-executable",
         "--executable B and --no-executable: give one of them"},
        {"channel --key k --source s --out o --list l --stamp t --version 1 --no-executable",
         "unknown option for channel: --no-executable"},
        {"keygen --out k --dry-run", "unknown option for keygen: --dry-run"},
        {"release --key k --program p --game-data g --root r --version 1 --chunk-threshold 16MiB",
         "--chunk-threshold 16MiB: not a number from 0 to 18446744073709551615"},
    };
    for (const TCase& c : cases) {
        TRun run = RunTool(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.arguments;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.arguments;
    }
}

TEST(PublishCommand, PublishesAChannelWithASummaryOnStdoutAndPlainProgressLinesOnStderr) {
    TTempFolder temp;
    WriteFile(temp / "src/a", "alpha");
    WriteFile(temp / "src/dir/b", TextLike(40000, 1));
    WriteFile(temp / "src/empty", "");
    std::string arguments = "channel --key '" + DevKeyCopy(temp) + "' --source '" + (temp / "src") + "' --out '" +
                            (temp / "out") + "' --list assets.json --stamp assets.json.sha256 --version 3 --preset=1";
    TRun run = RunTool(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string out = temp / "out";
    EXPECT_EQ(run.out, out + ": 3 files: 3 added, 0 changed, 0 removed; 3 packed, 0 reused, 0 pruned\n" + out +
                           ": download for a player of the previous release 0.0 MB (5331 bytes), for a new player "
                           "0.0 MB (5331 bytes)\n" +
                           out + ": list, signature and stamp changed\n");
    // Off a terminal: whole lines, no carriage returns or escapes.
    EXPECT_EQ(run.err, "hashing assets.json: 3 of 3 files, 0.0 of 0.0 MB, done\n"
                       "packing assets.json: 3 of 3 files, 0.0 of 0.0 MB, done\n");
    EXPECT_TRUE(fs::exists(temp / "out/assets.json.sha256"));

    WriteFile(temp / "src/a", "changed");
    run = RunTool(arguments + " --prune --quiet");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, out + ": 3 files: 0 added, 1 changed, 0 removed; 1 packed, 2 reused, 1 pruned\n" + out +
                           ": download for a player of the previous release 0.0 MB (30 bytes), for a new player "
                           "0.0 MB (5333 bytes)\n" +
                           out + ": list, signature and stamp changed\n");
    EXPECT_EQ(run.err, "");

    run = RunTool(arguments + " --quiet");
    EXPECT_EQ(run.out, out + ": 3 files: 0 added, 0 changed, 0 removed; 0 packed, 3 reused, 0 pruned\n" + out +
                           ": download for a player of the previous release 0.0 MB (0 bytes), for a new player "
                           "0.0 MB (5333 bytes)\n" +
                           out + ": nothing changed (players fetch nothing)\n");
}

TEST(PublishCommand, PublishesAReleaseAndNamesTheFileOfAFailure) {
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game", 0755);
    WriteFile(temp / "data/a", "a");
    std::string arguments = "release --key '" + DevKeyCopy(temp) + "' --program '" + (temp / "program") +
                            "' --game-data '" + (temp / "data") + "' --root '" + (temp / "root") +
                            "' --version 1 --executable Brevarn --quiet";
    TRun run = RunTool(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string program = temp / "root/launcher/brevarn-mac-current";
    const std::string data = temp / "root/launcher/assets-current";
    EXPECT_EQ(run.out, program + ": 1 files: 1 added, 0 changed, 0 removed; 1 packed, 0 reused, 0 pruned\n" + program +
                           ": download for a player of the previous release 0.0 MB (27 bytes), for a new player "
                           "0.0 MB (27 bytes)\n" +
                           program + ": list, signature and stamp changed\n" + data +
                           ": 1 files: 1 added, 0 changed, 0 removed; 1 packed, 0 reused, 0 pruned\n" + data +
                           ": download for a player of the previous release 0.0 MB (24 bytes), for a new player "
                           "0.0 MB (24 bytes)\n" +
                           data + ": list, signature and stamp changed\n");
    // No launcher bundle in the program folder: published, with a warning
    // that names the path.
    EXPECT_EQ(run.err, "brevarn-publish: warning: " + (temp / "program") +
                           "/launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher: not in the program folder, "
                           "so installed launchers are never updated; put the launcher bundle there unless you ship "
                           "it another way\n");
    EXPECT_NE(ReadFile(temp / "root/launcher/brevarn-mac-current/package.json").find("\"executable\": \"Brevarn\","),
              std::string::npos);

    mkfifo((temp / "data/pipe").c_str(), 0644);
    run = RunTool(arguments);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "brevarn-publish: " + (temp / "data/pipe") +
                           ": not a regular file (only regular files and folders can be published)\n");
    EXPECT_EQ(run.out, "");
}

// The release options reach the library: each row runs the tool on a fresh
// folder and checks its status, its output and what it wrote.
TEST(PublishCommand, ReleaseRefusalsAndTheirFixesOnTheCommandLine) {
    struct TCase {
        const char* options;
        bool emptyData;
        int status;
        const char* out;  // a piece of stdout
        const char* err;  // a piece of stderr
        bool written;     // a file a client fetches is in the server folder afterwards
    };
    const TCase cases[] = {
        {"", false, 1, "", "give --no-executable if the release really starts no program", false},
        {"--executable Brevarn", true, 1, "", "give --allow-empty game-data if the channel is meant to be empty",
         false},
        {"--executable Brevarn --allow-empty game-data", true, 0, "assets-current: 0 files: 0 added", "", true},
        {"--no-executable", false, 0, "brevarn-mac-current: 1 files: 1 added", "", true},
        {"--executable Brevarn --dry-run", false, 0, "dry run: nothing was published\n", "", false},
        {"--executable Brevarn --dry-run --prune", false, 0,
         "brevarn-mac-current: 1 files: 1 added, 0 changed, 0 removed; 1 would be packed, 0 reused\n", "", false},
        {"--executable Brevarn --dry-run", false, 0, "list, signature and stamp would change\n", "", false},
        {"--executable Brevarn --dry-run", false, 0, "/assets-current: added a\n", "", false},
    };
    for (const TCase& c : cases) {
        TTempFolder temp;
        WriteFile(temp / "program/Brevarn", "game", 0755);
        fs::create_directories(temp / "data");
        if (!c.emptyData) {
            WriteFile(temp / "data/a", "a");
        }
        TRun run = RunTool("release --key '" + DevKeyCopy(temp) + "' --program '" + (temp / "program") +
                                     "' --game-data '" + (temp / "data") + "' --root '" + (temp / "root") +
                                     "' --version 1 --quiet " + c.options);
        EXPECT_EQ(run.exitCode, c.status) << c.options << ": " << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << c.options << ": " << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.options << ": " << run.err;
        bool served = false;
        if (fs::exists(temp / "root")) {
            for (const auto& entry : fs::recursive_directory_iterator(temp / "root")) {
                served = served || (entry.is_regular_file() &&
                                    entry.path().string().find("/.brevarn-publish/") == std::string::npos);
            }
        }
        EXPECT_EQ(served, c.written) << c.options;
    }
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game", 0755);
    WriteFile(temp / "data/a", "a");
    TRun run = RunTool("release --key '" + DevKeyCopy(temp) + "' --program '" + (temp / "program") +
                                 "' --game-data '" + (temp / "data") + "' --root '" + (temp / "root") +
                                 "' --version 1 --quiet --executable Brevarn --sequence-floor 6000000000000");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(ReadFile(temp / "root/launcher/assets-current/assets.json").find("\"sequence\": 6000000000000,"),
              std::string::npos);
}

// What is left out is summed up per kind; --exclude may be given again.
TEST(PublishCommand, TheSummaryNamesWhatWasLeftOut) {
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game", 0755);
    for (const char* name : {"a", ".DS_Store", ".git/HEAD", "maps/.svn/entries", "cover.psd", "art/raw/b.png"}) {
        WriteFile(temp / "data/" + name, name);
    }
    TRun run = RunTool("release --key '" + DevKeyCopy(temp) + "' --program '" + (temp / "program") + "' --game-data '" +
                       (temp / "data") + "' --root '" + (temp / "root") +
                       "' --version 1 --executable Brevarn --quiet --exclude '*.psd' --exclude=art/raw");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string data = temp / "root/launcher/assets-current";
    EXPECT_NE(run.out.find(data + ": left out: 1 system file (.DS_Store)\n" + data +
                           ": left out: 2 version control folders (.git, maps/.svn)\n" + data +
                           ": left out: 2 excluded names (art/raw, cover.psd)\n"),
              std::string::npos)
        << run.out;
}

// A release with another key than the one in place is refused with exit
// status 1 until --new-key says the change is meant.
TEST(PublishCommand, AnotherKeyNeedsNewKey) {
    TTempFolder temp;
    WriteFile(temp / "program/Brevarn", "game", 0755);
    WriteFile(temp / "data/a", "a");
    const std::string common = "release --program '" + (temp / "program") + "' --game-data '" + (temp / "data") +
                               "' --root '" + (temp / "root") + "' --version 1 --executable Brevarn --quiet --key ";
    ASSERT_EQ(RunTool(common + "'" + DevKeyCopy(temp) + "'").exitCode, 0);
    std::string error;
    ASSERT_TRUE(publish::GenerateKey(temp / "next", "", &error)) << error;
    const std::string before = ReadFile(temp / "root/launcher/brevarn-mac-current/package.json.sig");

    TRun run = RunTool(common + "'" + (temp / "next.pem") + "'");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("package.json: signed by another key (SHA256:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("give --new-key"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadFile(temp / "root/launcher/brevarn-mac-current/package.json.sig"), before);

    run = RunTool(common + "'" + (temp / "next.pem") + "' --new-key");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("brevarn-mac-current: signature and stamp changed\n"), std::string::npos) << run.out;
}

TEST(PublishCommand, KeygenWritesThreeFilesOnceAndThenRefuses) {
    TTempFolder temp;
    TRun run = RunTool("keygen --out '" + (temp / "studio") + "'");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const char* suffix : {".pem", ".pub", ".pub.pem"}) {
        EXPECT_NE(run.out.find(temp / "studio" + suffix + ": "), std::string::npos) << run.out;
    }
    // The fingerprint a refusal over another key would name.
    const std::string modulus = FromHex(PubField(ReadFile(temp / "studio.pub"), "modulus"));
    const std::string fingerprint = update::Sha256Hex(modulus.data(), modulus.size()).substr(0, 16);
    EXPECT_NE(run.out.find("fingerprint: SHA256:" + fingerprint + "\n"), std::string::npos) << run.out;
    std::string key = ReadFile(temp / "studio.pem");
    run = RunTool("keygen --out '" + (temp / "studio") + "'");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "brevarn-publish: " + (temp / "studio.pem") + ": already exists (keygen never overwrites a key)\n");
    EXPECT_EQ(ReadFile(temp / "studio.pem"), key);
}

TEST(PublishCommand, KeygenRefusesAMissingFolderBeforeMakingAKey) {
    TTempFolder temp;
    TRun run = RunTool("keygen --out '" + (temp / "no/such/studio") + "'");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "brevarn-publish: " + (temp / "no/such") + ": no such folder (keygen makes no folders)\n");
    EXPECT_FALSE(fs::exists(temp / "no"));
}

// A prefix that names a folder would make hidden files such as "keys/.pem";
// it is refused with an example of a prefix, before a key is made.
TEST(PublishCommand, KeygenRefusesAFolderAsThePrefix) {
    struct TCase {
        const char* out;        // below the temporary folder
        const char* suggested;  // the prefix the message suggests
    };
    const TCase cases[] = {
        {"keys/", "keys/studio"},
        {"keys//", "keys/studio"},
        {"keys", "keys/studio"},
        {"keys/.", "keys/./studio"},
        {"new/", "new/studio"},  // not there yet: the trailing "/" alone says folder
    };
    for (const TCase& c : cases) {
        TTempFolder temp;
        fs::create_directory(temp / "keys");
        TRun run = RunTool("keygen --out '" + (temp / c.out) + "'");
        EXPECT_EQ(run.exitCode, 1) << c.out;
        const std::string suggested = temp / c.suggested;
        EXPECT_EQ(run.err, "brevarn-publish: " + (temp / c.out) +
                               ": names a folder, and --out takes the start of the key files' names; give one such "
                               "as " + suggested + " (which makes " + suggested + ".pem, " + suggested + ".pub and " +
                               suggested + ".pub.pem)\n")
            << c.out;
        EXPECT_EQ(run.out, "") << c.out;
        EXPECT_TRUE(fs::is_empty(temp / "keys")) << c.out;
        EXPECT_FALSE(fs::exists(temp / "new")) << c.out;
    }
}

TEST(PublishCommand, VersionIsTheProjectVersion) {
    TRun run = RunTool("--version");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, std::string("brevarn-publish ") + BREVARN_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

// A symbolic link or a leftover temporary where keygen would write the
// private key is refused, and nothing is written through the link.
TEST(PublishCommand, KeygenNeverWritesThroughALinkOrALeftover) {
    struct TCase {
        const char* what;
        const char* name;
        bool link;
    };
    const TCase cases[] = {
        {"link as the key", "studio.pem", true},
        {"link as the temporary", "studio.pem.tmp", true},
        {"leftover temporary", "studio.pem.tmp", false},
    };
    for (const TCase& c : cases) {
        TTempFolder temp;
        WriteFile(temp / "elsewhere", "untouched");
        if (c.link) {
            fs::create_symlink(temp / "elsewhere", temp / c.name);
        } else {
            WriteFile(temp / c.name, "half a key");
        }
        TRun run = RunTool("keygen --out '" + (temp / "studio") + "'");
        EXPECT_EQ(run.exitCode, 1) << c.what;
        EXPECT_NE(run.err.find(temp / c.name + ": already exists"), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(ReadFile(temp / "elsewhere"), "untouched") << c.what;
        EXPECT_FALSE(fs::exists(temp / "studio.pub")) << c.what;
    }
}

// An encrypted key: written with the passphrase, read with it, refused
// without it or with a wrong one; the tool never waits for a prompt (its
// stdin is /dev/null and it has no terminal).
TEST(PublishCommand, AKeyEncryptedWithAPassphraseFile) {
    TTempFolder temp;
    WriteFile(temp / "pass", "correct horse battery\n", 0600);
    WriteFile(temp / "wrong", "incorrect horse\n", 0600);
    TRun run = RunTool("keygen --out '" + (temp / "studio") + "' --passphrase-file '" + (temp / "pass") + "'");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(temp / "studio.pem").rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
    struct stat info {};
    ASSERT_EQ(stat((temp / "studio.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    WriteFile(temp / "src/a", "alpha");
    const std::string channel = "channel --key '" + (temp / "studio.pem") + "' --source '" + (temp / "src") +
                                "' --out '" + (temp / "out") + "' --list l.json --stamp l.stamp --version 1 --quiet";
    struct TCase {
        std::string options;
        int status;
        std::string err;
    };
    const TCase cases[] = {
        {"", 1, "brevarn-publish: " + (temp / "studio.pem") +
                    ": the key is encrypted; give its passphrase with --passphrase-file\n"},
        {" --passphrase-file '" + (temp / "wrong") + "'", 1,
         "brevarn-publish: " + (temp / "studio.pem") + ": the passphrase in " + (temp / "wrong") +
             " does not open this key\n"},
        {" --passphrase-file '" + (temp / "pass") + "'", 0, ""},
    };
    for (const TCase& c : cases) {
        run = RunTool(channel + c.options);
        EXPECT_EQ(run.exitCode, c.status) << c.options << ": " << run.err;
        EXPECT_EQ(run.err, c.err) << c.options;
        EXPECT_EQ(fs::exists(temp / "out/l.json"), c.status == 0) << c.options;
    }
}

TEST(PublishCommand, WarnsAboutAKeyOrPassphraseOthersCanRead) {
    TTempFolder temp;
    WriteFile(temp / "src/a", "alpha");
    WriteFile(temp / "pass", "unused\n", 0644);
    const std::string key = DevKeyCopy(temp, 0640);
    TRun run = RunTool("channel --key '" + key + "' --source '" + (temp / "src") + "' --out '" + (temp / "out") +
                                 "' --list l.json --stamp l.stamp --version 1 --quiet --passphrase-file '" +
                                 (temp / "pass") + "'");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "brevarn-publish: warning: " + key + " can be read by group or others (chmod 600 " + key +
                           ")\nbrevarn-publish: warning: " + (temp / "pass") +
                           " can be read by group or others (chmod 600 " + (temp / "pass") + ")\n");
}

}  // namespace
