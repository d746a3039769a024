/*
 * Checks that the home folder and the default install folder follow HOME, and what they become
 * without it. The fixture saves the variable before each test and puts it back afterwards, since
 * the environment is shared by the whole process.
 */
#include "platform/install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Restores HOME as it was, whatever a test did to it.
class DefaultInstallDirTest : public testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) {
            // Copied into a string because a later setenv or unsetenv may invalidate the pointer
            // from getenv.
            saved = home;
        }
    }
    void TearDown() override {
        if (saved) {
            setenv("HOME", saved->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

    // No value means HOME was unset, which TearDown keeps apart from set but empty.
    std::optional<std::string> saved;
};

TEST_F(DefaultInstallDirTest, FollowsHome) {
    struct TCase {
        const char* home;
        std::wstring homeFolder;
        std::wstring dir;
    };
    // The bytes C3 B8 decode to U+00F8, while FF is never valid UTF-8 and becomes U+FFFD. An empty
    // HOME counts as set, so there is no /tmp fallback.
    const TCase cases[] = {
        {"/Users/player", L"/Users/player", L"/Users/player/Library/Application Support/Brevarn"},
        {"/home/j\xC3\xB8rn", L"/home/j\u00F8rn", L"/home/j\u00F8rn/Library/Application Support/Brevarn"},
        {"/home/bad\xFF", L"/home/bad\uFFFD", L"/home/bad\uFFFD/Library/Application Support/Brevarn"},
        {"", L"", L"/Library/Application Support/Brevarn"},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.home);
        ASSERT_EQ(setenv("HOME", test.home, 1), 0);
        EXPECT_EQ(install::HomeFolder(), test.homeFolder);
        EXPECT_EQ(install::DefaultInstallDir(), test.dir);
    }
}

TEST_F(DefaultInstallDirTest, UsesTmpWithoutHome) {
    ASSERT_EQ(unsetenv("HOME"), 0);
    EXPECT_EQ(install::HomeFolder(), L"/tmp");
    EXPECT_EQ(install::DefaultInstallDir(), L"/tmp/Library/Application Support/Brevarn");
}

}  // namespace
