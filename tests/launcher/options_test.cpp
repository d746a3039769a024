#include "launcher/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/install.h"

namespace {

const std::string DEFAULT_URL = install::UPDATE_URL;

struct TCase {
    std::vector<std::string> args;  // argv, the program path first
    std::string url;
    std::wstring dir;
    bool headless;
    bool noInstall;
    std::wstring screenshot;
    std::vector<std::string> ignored;
};

const TCase CASES[] = {
    {{"BrevarnLauncher"}, DEFAULT_URL, L"", false, false, L"", {}},
    // The program path is never read as an option.
    {{"--headless"}, DEFAULT_URL, L"", false, false, L"", {}},
    {{"x", "--url", "http://h/launcher"}, "http://h/launcher/", L"", false, false, L"", {}},
    {{"x", "--url", "http://h/launcher/"}, "http://h/launcher/", L"", false, false, L"", {}},
    {{"x", "--url", ""}, "/", L"", false, false, L"", {}},
    {{"x", "--url", "a", "--url", "b"}, "b/", L"", false, false, L"", {}},
    {{"x", "--dir", "/games/one", "--url", "u", "--dir", "/games/two"}, "u/", L"/games/two", false, false, L"", {}},
    // An option takes the next argument whatever it is.
    {{"x", "--dir", "--headless"}, DEFAULT_URL, L"--headless", false, false, L"", {}},
    {{"x", "--url", "--dir", "/games"}, "--dir/", L"", false, false, L"", {"/games"}},
    {{"x", "--screenshot", "--no-install", "--headless"}, DEFAULT_URL, L"", true, true, L"--no-install", {}},
    // An empty install folder leaves the default in force at start-up.
    {{"x", "--dir", ""}, DEFAULT_URL, L"", false, false, L"", {}},
    {{"x", "--screenshot", "shot.png"}, DEFAULT_URL, L"", false, true, L"shot.png", {}},
    {{"x", "--headless", "--screenshot", "a.png", "--screenshot", "b.png"}, DEFAULT_URL, L"", true, true, L"b.png", {}},
    {{"x", "--no-install"}, DEFAULT_URL, L"", false, true, L"", {}},
    // Words that are no option and do not look like one are collected, in
    // order, for the caller to name; so are the restart's --updated and an
    // older macOS's process number.
    {{"x", "--updated", "s.png", "-psn_0_12345", "headless", "-"},
     DEFAULT_URL,
     L"",
     false,
     false,
     L"",
     {"--updated", "s.png", "-psn_0_12345", "headless", "-"}},
    // A value after "=" in the same word, for every option that takes one.
    {{"x", "--url=http://h/x", "--dir=/games", "--screenshot=s.png"},
     "http://h/x/",
     L"/games",
     false,
     true,
     L"s.png",
     {}},
    {{"x", "--dir=/a=b", "--url="}, "/", L"/a=b", false, false, L"", {}},
    {{"x", "--dir=", "--headless"}, DEFAULT_URL, L"", true, false, L"", {}},
    {{"x", "--dir", "--url=x"}, DEFAULT_URL, L"--url=x", false, false, L"", {}},
    // UTF-8 is decoded; a byte that starts no sequence becomes U+FFFD.
    {{"x", "--dir", "/g\xc3\xa9\xff", "--url", "http://h/\xc3\xa9"},
     "http://h/\xc3\xa9/",
     L"/g\u00e9\ufffd",
     false,
     false,
     L"",
     {}},
    {{"x", "--screenshot", "\xc3\xa9.png"}, DEFAULT_URL, L"", false, true, L"\u00e9.png", {}},
    {{"x", "--screenshot", "a\"b.png"}, DEFAULT_URL, L"", false, true, L"a\"b.png", {}},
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
        std::string error = "untouched";
        EXPECT_TRUE(launcher::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &options, &error));
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(options.url, c.url);
        EXPECT_EQ(options.dir, c.dir);
        EXPECT_EQ(options.headless, c.headless);
        EXPECT_EQ(options.noInstall, c.noInstall);
        EXPECT_EQ(options.screenshot, c.screenshot);
        EXPECT_EQ(options.ignored, c.ignored);
        EXPECT_FALSE(options.help || options.version || options.repair);
    }
}

// The switches that end start-up early or change the run.
TEST(ParseCommandLine, HelpVersionAndRepair) {
    const char* argv[] = {"x", "--repair", "--version", "--help", "--headless"};
    launcher::TLaunchOptions options;
    std::string error;
    ASSERT_TRUE(launcher::ParseCommandLine(5, argv, &options, &error));
    EXPECT_TRUE(options.repair);
    EXPECT_TRUE(options.version);
    EXPECT_TRUE(options.help);
    EXPECT_TRUE(options.headless);
    EXPECT_TRUE(options.ignored.empty());

    const char* shortHelp[] = {"x", "-h"};
    launcher::TLaunchOptions asked;
    ASSERT_TRUE(launcher::ParseCommandLine(2, shortHelp, &asked, &error));
    EXPECT_TRUE(asked.help);
    EXPECT_FALSE(asked.headless || asked.version);
}

// The rate limit: bytes per second with decimal k and M, in either form of
// the option; the command line's value is forwarded to a started copy.
TEST(ParseCommandLine, MaxRate) {
    struct TRow {
        std::vector<std::string> args;
        unsigned long long rate;
        bool given;
    } rows[] = {
        {{"x"}, 0, false},
        {{"x", "--max-rate", "500k"}, 500000, true},
        {{"x", "--max-rate=2M"}, 2000000, true},
        {{"x", "--max-rate", "1.5M"}, 1500000, true},
        {{"x", "--max-rate", "12.5k"}, 12500, true},
        {{"x", "--max-rate", "250000"}, 250000, true},
        {{"x", "--max-rate", "10k"}, 10000, true},
        {{"x", "--max-rate=0"}, 0, true},
        {{"x", "--max-rate", "1M", "--max-rate", "300k"}, 300000, true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.args.back());
        std::vector<const char*> argv;
        for (const std::string& arg : row.args) {
            argv.push_back(arg.c_str());
        }
        launcher::TLaunchOptions options;
        std::string error;
        ASSERT_TRUE(launcher::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &options, &error)) << error;
        EXPECT_EQ(options.maxRate, row.rate);
        EXPECT_EQ(options.maxRateGiven, row.given);
    }
    for (const char* bad :
         {"", "k", "fast", "1 M", "1m", "1K", "2MB", "-5k", "9999", "1.5", "1e6", ".5M", "10000000000000"}) {
        SCOPED_TRACE(bad);
        unsigned long long rate = 7;
        EXPECT_FALSE(launcher::ParseRate(bad, &rate));
        EXPECT_EQ(rate, 7u);
    }
    EXPECT_EQ(launcher::RateText(500000), "500 kB/s");
    EXPECT_EQ(launcher::RateText(2500000), "2.5 MB/s");

    launcher::TLaunchOptions options;
    options.dir = L"/g";
    options.maxRate = 300000;
    EXPECT_EQ(launcher::ForwardedArguments(options), L"--dir \"/g\" ");
    options.maxRateGiven = true;
    EXPECT_EQ(launcher::ForwardedArguments(options), L"--dir \"/g\" --max-rate 300000 ");
}

// A missing value, or a forwarded value that the copy of the launcher could
// not receive intact, fails the line; the first fault is named, every word is
// still read.
TEST(ParseCommandLine, Faults) {
    struct TFault {
        std::vector<std::string> args;
        std::string error;
    };
    const TFault faults[] = {
        {{"x", "--headless", "--url"}, "--url needs a value"},
        {{"x", "--dir"}, "--dir needs a value"},
        {{"x", "--url", "http://h/", "--screenshot"}, "--screenshot needs a value"},
        {{"x", "--dir", "a\" b"}, "the value of --dir holds a double quote (\"), which cannot be passed on"},
        {{"x", "--url", "http://h/\"x", "--dir"},
         "the value of --url holds a double quote (\"), which cannot be passed on"},
        {{"x", "--dir", "\"", "--url", "\""},
         "the value of --dir holds a double quote (\"), which cannot be passed on"},
        {{"x", "--max-rate"}, "--max-rate needs a value"},
        // Anything that looks like an option and is none stops the line: a
        // mistyped option must not run on the default folder.
        {{"x", "--fast"}, "--fast is not an option (--help lists them)"},
        {{"x", "--HEADLESS", "--dir", "/g"}, "--HEADLESS is not an option (--help lists them)"},
        {{"x", "-headless"}, "-headless is not an option (--help lists them)"},
        {{"x", "-no-install"}, "-no-install is not an option (--help lists them)"},
        {{"x", "--Screenshot", "s.png"}, "--Screenshot is not an option (--help lists them)"},
        {{"x", "--durl=http://h/"}, "--durl=http://h/ is not an option (--help lists them)"},
        {{"x", "-d", "/g", "--bogus"}, "-d is not an option (--help lists them)"},
        {{"x", "--headless=yes"}, "--headless takes no value"},
        {{"x", "--help=1"}, "--help takes no value"},
        {{"x", "--max-rate", "fast"},
         "the value of --max-rate is not a rate of at least 10k: fast (bytes per second, for example 500k or 2M; 0 "
         "for no limit)"},
        {{"x", "--max-rate=5k"},
         "the value of --max-rate is not a rate of at least 10k: 5k (bytes per second, for example 500k or 2M; 0 "
         "for no limit)"},
    };
    for (const TFault& f : faults) {
        SCOPED_TRACE(f.error);
        std::vector<const char*> argv;
        for (const std::string& arg : f.args) {
            argv.push_back(arg.c_str());
        }
        launcher::TLaunchOptions options;
        std::string error;
        EXPECT_FALSE(launcher::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &options, &error));
        EXPECT_EQ(error, f.error);
    }
    const char* argv[] = {"x", "--dir", "/g", "--headless", "--url"};
    launcher::TLaunchOptions options;
    std::string error;
    EXPECT_FALSE(launcher::ParseCommandLine(5, argv, &options, &error));
    EXPECT_EQ(options.dir, L"/g");
    EXPECT_TRUE(options.headless);
}

// A double quote matters only where a copy of the launcher may be started
// with the value (the window road): the other roads take it as it is, and
// only the value a copy would receive (the last one) counts.
TEST(ParseCommandLine, QuoteRefusedOnlyWhereTheValueIsForwarded) {
    const std::string dirFault = "the value of --dir holds a double quote (\"), which cannot be passed on";
    const std::string urlFault = "the value of --url holds a double quote (\"), which cannot be passed on";
    struct TRoad {
        std::vector<std::string> args;
        std::string error;  // empty: accepted
    } roads[] = {
        {{"x", "--dir", "a\" b"}, dirFault},
        {{"x", "--url", "http://h/\"x"}, urlFault},
        {{"x", "--dir", "a\" b", "--headless"}, ""},
        {{"x", "--headless", "--url", "http://h/\"x", "--dir", "a\"b"}, ""},
        {{"x", "--dir", "a\" b", "--no-install"}, ""},
        {{"x", "--url", "http://h/\"x", "--screenshot", "w.png"}, ""},
        {{"x", "--dir", "a\" b", "--dir", "plain"}, ""},
        {{"x", "--dir", "plain", "--dir", "a\" b"}, dirFault},
        {{"x", "--dir", "a\" b", "--screenshot"}, dirFault},
        {{"x", "--headless", "--dir", "a\" b", "--url"}, "--url needs a value"},
    };
    for (const TRoad& road : roads) {
        std::string shown;
        for (const std::string& arg : road.args) {
            shown += "[" + arg + "] ";
        }
        SCOPED_TRACE(shown);
        std::vector<const char*> argv;
        for (const std::string& arg : road.args) {
            argv.push_back(arg.c_str());
        }
        launcher::TLaunchOptions options;
        std::string error;
        EXPECT_EQ(launcher::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &options, &error),
                  road.error.empty());
        EXPECT_EQ(error, road.error);
    }
}

// What a started copy of the launcher receives: the install folder always
// (it starts in another working folder), the URL unless it is the built-in
// one; each value in double quotes, which the starter's word splitting drops.
TEST(ForwardedArguments, FolderAlwaysUrlWhenNotTheBuiltInOne) {
    launcher::TLaunchOptions options;
    options.dir = L"/games/my Brevarn";
    EXPECT_EQ(launcher::ForwardedArguments(options), L"--dir \"/games/my Brevarn\" ");
    options.url = "http://127.0.0.1:8080/a b/";
    EXPECT_EQ(launcher::ForwardedArguments(options), L"--url \"http://127.0.0.1:8080/a b/\" --dir \"/games/my Brevarn\" ");
    options.dir = L"/g\u00e9";
    options.url = "http://h/\xc3\xa9/";
    EXPECT_EQ(install::SplitWords(launcher::ForwardedArguments(options)),
              (std::vector<std::string>{"--url", "http://h/\xc3\xa9/", "--dir", "/g\xc3\xa9"}));
    options.repair = true;
    EXPECT_EQ(install::SplitWords(launcher::ForwardedArguments(options)),
              (std::vector<std::string>{"--url", "http://h/\xc3\xa9/", "--dir", "/g\xc3\xa9", "--repair"}));
}

TEST(ParseCommandLine, DefaultUrlIsAnHttpsLauncherFolder) {
    const std::string url = launcher::TLaunchOptions().url;
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    ASSERT_GE(url.size(), 10u);
    EXPECT_EQ(url.substr(url.size() - 10), "/launcher/") << url;
}

}  // namespace
