#include "launcher/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string DEFAULT_URL = install::UPDATE_URL;

struct TCase {
    std::vector<std::string> args;  // argv, the program path first
    std::string url;
    std::wstring dir;
    bool headless;
    bool noInstall;
    std::wstring screenshot;
    std::wstring forwarded;
};

const TCase CASES[] = {
    {{"BrevarnLauncher"}, DEFAULT_URL, L"", false, false, L"", L""},
    // The program path is never read as an option.
    {{"--headless"}, DEFAULT_URL, L"", false, false, L"", L""},
    {{"x", "--url", "http://h/launcher"}, "http://h/launcher/", L"", false, false, L"",
     L"--url \"http://h/launcher\" "},
    {{"x", "--url", "http://h/launcher/"}, "http://h/launcher/", L"", false, false, L"",
     L"--url \"http://h/launcher/\" "},
    {{"x", "--url", ""}, "/", L"", false, false, L"", L"--url \"\" "},
    {{"x", "--url", "a", "--url", "b"}, "b/", L"", false, false, L"", L"--url \"a\" --url \"b\" "},
    {{"x", "--dir", "/games/one", "--url", "u", "--dir", "/games/two"}, "u/", L"/games/two", false, false,
     L"", L"--dir \"/games/one\" --url \"u\" --dir \"/games/two\" "},
    // An option takes the next argument whatever it is.
    {{"x", "--dir", "--headless"}, DEFAULT_URL, L"--headless", false, false, L"",
     L"--dir \"--headless\" "},
    {{"x", "--url", "--dir", "/games"}, "--dir/", L"", false, false, L"", L"--url \"--dir\" "},
    {{"x", "--screenshot", "--no-install", "--headless"}, DEFAULT_URL, L"", true, true, L"--no-install", L""},
    // An empty install folder leaves the default in force at start-up.
    {{"x", "--dir", ""}, DEFAULT_URL, L"", false, false, L"", L"--dir \"\" "},
    {{"x", "--screenshot", "shot.png"}, DEFAULT_URL, L"", false, true, L"shot.png", L""},
    {{"x", "--headless", "--screenshot", "a.png", "--screenshot", "b.png"}, DEFAULT_URL, L"", true, true,
     L"b.png", L""},
    {{"x", "--no-install"}, DEFAULT_URL, L"", false, true, L"", L""},
    // Words that are no option.
    {{"x", "--updated", "--HEADLESS", "-headless", "--url=http://h/", "--dir=/games", "-no-install",
      "--Screenshot", "s.png", "headless"},
     DEFAULT_URL, L"", false, false, L"", L""},
    // An option as the last argument has no value and is skipped.
    {{"x", "--headless", "--url"}, DEFAULT_URL, L"", true, false, L"", L""},
    {{"x", "--dir"}, DEFAULT_URL, L"", false, false, L"", L""},
    {{"x", "--screenshot"}, DEFAULT_URL, L"", false, false, L"", L""},
    // UTF-8 is decoded; a byte that starts no sequence becomes U+FFFD; the
    // value is forwarded as given, quotes included.
    {{"x", "--dir", "/g\xc3\xa9\xff", "--url", "http://h/\xc3\xa9"}, "http://h/\xc3\xa9/", L"/g\u00e9\ufffd",
     false, false, L"", L"--dir \"/g\u00e9\ufffd\" --url \"http://h/\u00e9\" "},
    {{"x", "--dir", "a\" b"}, DEFAULT_URL, L"a\" b", false, false, L"", L"--dir \"a\" b\" "},
    {{"x", "--screenshot", "\xc3\xa9.png"}, DEFAULT_URL, L"", false, true, L"\u00e9.png", L""},
};

TEST(ParseCommandLine, Cases) {
    for (const TCase& c : CASES) {
        std::string shown;
        for (const std::string& arg : c.args) {
            shown += "[" + arg + "] ";
        }
        SCOPED_TRACE(shown);
        std::vector<const char*> argv;
        for (const std::string& arg : c.args) {
            argv.push_back(arg.c_str());
        }
        launcher::TLaunchOptions options;
        std::wstring forwarded;
        launcher::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &options, &forwarded);
        EXPECT_EQ(options.url, c.url);
        EXPECT_EQ(options.dir, c.dir);
        EXPECT_EQ(options.headless, c.headless);
        EXPECT_EQ(options.noInstall, c.noInstall);
        EXPECT_EQ(options.screenshot.toStdWString(), c.screenshot);
        EXPECT_EQ(forwarded, c.forwarded);
    }
}

TEST(ParseCommandLine, DefaultUrlIsAnHttpsLauncherFolder) {
    const std::string url = launcher::TLaunchOptions().url;
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    ASSERT_GE(url.size(), 10u);
    EXPECT_EQ(url.substr(url.size() - 10), "/launcher/") << url;
}

}  // namespace
