// A launcher whose window part is damaged mends itself: every state a part
// can be found in (missing, other bytes, another build, a launcher update cut
// between the program and its part) ends with the window shown, exit 0 and
// the launcher's files exactly the release's, after at most one restart in
// place; without a server it says why and changes nothing.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/served_release.h"
#include "tests/launcher/window_mend_scene.h"
#include "tests/support/loopback_socket.h"

namespace {

namespace fs = std::filesystem;
using launcher_test::PART_FILE;
using launcher_test::PROGRAM_FILE;
using launcher_test::Publish;
using launcher_test::Put;
using launcher_test::Release;
using launcher_test::TBundle;

// What a test does to the installed bundle before the start, given the
// install folder and the two releases' launchers.
using TDamage = std::function<void(const std::string& install, const TBundle& first, const TBundle& second)>;

struct TMendRow {
    const char* name;
    bool strangerInFirst;  // release 1 ships a part of another interface number
    TDamage damage;
};

void PrintTo(const TMendRow& row, std::ostream* out) {
    *out << row.name;
}

const TMendRow MEND_ROWS[] = {
    {"part missing", false,
     [](const std::string& install, const TBundle&, const TBundle&) { fs::remove(install + "/" + PART_FILE); }},
    {"part of another size", false,
     [](const std::string& install, const TBundle&, const TBundle&) {
         Put(install + "/" + PART_FILE, std::string(70000, 'x'));
     }},
    {"part cut short", false,
     [](const std::string& install, const TBundle& first, const TBundle&) {
         Put(install + "/" + PART_FILE, first.part.substr(0, 64 * 1024));
     }},
    {"part of the same size, other bytes", false,
     [](const std::string& install, const TBundle& first, const TBundle&) {
         std::string part = first.part;
         for (size_t at = part.size() / 3; at < part.size() / 3 + 4096; ++at) {
             part[at] = static_cast<char>(part[at] ^ 0x5a);
         }
         Put(install + "/" + PART_FILE, part);
     }},
    {"part of another interface number", true, [](const std::string&, const TBundle&, const TBundle&) {}},
    {"new program with the old part", false,
     [](const std::string& install, const TBundle&, const TBundle& second) {
         Put(install + "/" + PROGRAM_FILE, second.program, true);
     }},
    {"old program with the new part", false,
     [](const std::string& install, const TBundle&, const TBundle& second) {
         Put(install + "/" + PART_FILE, second.part);
     }},
};

class WindowMend : public testing::TestWithParam<TMendRow>, protected launcher_test::TWindowMendScene {
protected:
    void SetUp() override { setenv("QT_QPA_PLATFORM", "offscreen", 1); }
};

TEST_P(WindowMend, EndsWithTheWindowAndTheReleasesFiles) {
    const TMendRow& row = GetParam();
    launcher_test::TServedRelease served;
    TBundle first = Release(1);
    if (row.strangerInFirst) {
        first.part = launcher_test::ReadFile(BREVARN_STRANGER_PART_PATH);
    }
    const TBundle second = Release(2);
    ASSERT_NO_FATAL_FAILURE(InstallFirst(&served, first));
    Publish(&served, "2", second);
    row.damage(install(), first, second);

    const launcher_test::TProcessResult result = StartInstalled(served.baseUrl());

    EXPECT_EQ(result.exitCode, 0) << result.out << result.err << log();
    EXPECT_FALSE(QImage(QString::fromStdString(shot()), "PNG").isNull()) << log();
    EXPECT_EQ(launcher_test::ReadFile(install() + "/" + PROGRAM_FILE), second.program);
    EXPECT_EQ(launcher_test::ReadFile(install() + "/" + PART_FILE), second.part) << log();
    // At most one restart: a part mended once is never mended again.
    size_t mends = 0;
    for (size_t at = log().find("mended the launcher's window"); at != std::string::npos;
         at = log().find("mended the launcher's window", at + 1)) {
        ++mends;
    }
    EXPECT_LE(mends, 1u) << log();
}

INSTANTIATE_TEST_SUITE_P(BundleStates, WindowMend, testing::ValuesIn(MEND_ROWS),
                         [](const testing::TestParamInfo<TMendRow>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// Without its server a launcher with a damaged part cannot mend it: it says
// so, naming the connection problem, and removes or changes nothing.
TEST_F(WindowMend, OfflineSaysItNeedsTheServerAndChangesNothing) {
    launcher_test::TServedRelease served;
    ASSERT_NO_FATAL_FAILURE(InstallFirst(&served, Release(1)));
    fs::remove(install() + "/" + PART_FILE);
    const std::map<std::string, std::string> before = launcher_test::FilesBelow(install());
    int port = 0;
    const int refusing = BindLoopbackSocket(&port);
    ASSERT_GE(refusing, 0);

    const launcher_test::TProcessResult result =
        StartInstalled("http://127.0.0.1:" + std::to_string(port) + "/launcher/");
    close(refusing);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind("BrevarnLauncher: the launcher's window is damaged, and the launcher needs its update "
                               "server once to mend it: ",
                               0),
              0u)
        << result.err;
    EXPECT_NE(result.err.find("could not connect"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(shot()));
    EXPECT_EQ(launcher_test::FilesBelow(install()), before);
}

}  // namespace
