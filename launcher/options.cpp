#include "launcher/options.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/disk.h"

namespace launcher {
namespace {

// A forwarded value travels inside double quotes, which the starter's word
// splitting drops: a quote in it would change the value or split it into
// other options.
bool Forwardable(const std::wstring& value) {
    return value.find(L'"') == std::wstring::npos;
}

std::string QuoteFault(const char* option) {
    return std::string("the value of ") + option + " holds a double quote (\"), which cannot be passed on";
}

}  // namespace

bool ParseRate(const std::string& text, unsigned long long* rate) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    size_t fractionEnd = digits;
    if (fractionEnd < text.size() && text[fractionEnd] == '.') {
        ++fractionEnd;
        while (fractionEnd < text.size() && text[fractionEnd] >= '0' && text[fractionEnd] <= '9') {
            ++fractionEnd;
        }
    }
    const std::string rest = text.substr(fractionEnd);
    unsigned long long unit = 1;
    if (rest == "k") {
        unit = 1000;
    } else if (rest == "M") {
        unit = 1000000;
    } else if (!rest.empty()) {
        return false;
    }
    // Twelve digits are a terabyte a second: anything longer is no rate.
    if (digits == 0 || digits > 12 || fractionEnd - digits > 7) {
        return false;
    }
    unsigned long long whole = std::stoull(text.substr(0, digits));
    unsigned long long value = whole * unit;
    // The fraction in whole bytes, rounded down: "1.5k" is 1500.
    unsigned long long scale = unit;
    for (size_t i = digits + 1; i < fractionEnd && scale > 1; ++i) {
        scale /= 10;
        value += static_cast<unsigned long long>(text[i] - '0') * scale;
    }
    if (value != 0 && value < MIN_MAX_RATE) {
        return false;
    }
    *rate = value;
    return true;
}

std::string RateText(unsigned long long rate) {
    char text[32];
    if (rate >= 1000000) {
        std::snprintf(text, sizeof text, "%.1f MB/s", static_cast<double>(rate) / 1e6);
    } else if (rate >= 1000) {
        std::snprintf(text, sizeof text, "%llu kB/s", rate / 1000);
    } else {
        std::snprintf(text, sizeof text, "%llu B/s", rate);
    }
    return text;
}

bool ParseCommandLine(int argc, const char* const* argv, TLaunchOptions* options, std::string* error) {
    std::vector<std::wstring> args;
    args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i) {
        args.push_back(disk::Wide(argv[i]));
    }

    // The first fault by position, and where the last --url and --dir values
    // stand: a value is refused only if it is the one a started copy would
    // receive, and then only as the first fault by position.
    std::string fault;
    size_t faultAt = args.size();
    const auto refuse = [&](size_t at, std::string text) {
        if (fault.empty()) {
            fault = std::move(text);
            faultAt = at;
        }
    };
    size_t urlAt = 0;
    size_t dirAt = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        // "--name=value" is "--name" followed by "value".
        std::wstring word = args[i];
        std::wstring inlineValue;
        bool hasInline = false;
        const size_t equals = word.find(L'=');
        if (word.starts_with(L"--") && equals != std::wstring::npos) {
            inlineValue = word.substr(equals + 1);
            word.resize(equals);
            hasInline = true;
        }
        const bool takesValue =
            word == L"--url" || word == L"--dir" || word == L"--screenshot" || word == L"--max-rate";
        const bool flag = word == L"--headless" || word == L"--no-install" || word == L"--repair" ||
                          word == L"--help" || word == L"-h" || word == L"--version";
        if (hasInline && flag) {
            refuse(i, disk::Utf8(word) + " takes no value");
            continue;
        }
        if (takesValue && !hasInline && i + 1 >= args.size()) {
            // Falling back to the default folder or the built-in server would
            // install a whole game where the player did not ask for it.
            refuse(i, disk::Utf8(word) + " needs a value");
            continue;
        }
        if (takesValue) {
            const size_t at = hasInline ? i : i + 1;
            const std::wstring value = hasInline ? inlineValue : args[++i];
            if (word == L"--url") {
                options->url = disk::Utf8(value);
                if (options->url.empty() || options->url.back() != '/') {
                    options->url.push_back('/');
                }
                urlAt = Forwardable(value) ? 0 : at;
            } else if (word == L"--dir") {
                options->dir = value;
                dirAt = Forwardable(value) ? 0 : at;
            } else if (word == L"--screenshot") {
                options->screenshot = value;
                options->noInstall = true;
            } else if (ParseRate(disk::Utf8(value), &options->maxRate)) {
                options->maxRateGiven = true;
            } else {
                refuse(at, "the value of --max-rate is not a rate of at least 10k: " + disk::Utf8(value) +
                               " (bytes per second, for example 500k or 2M; 0 for no limit)");
            }
        } else if (word == L"--headless") {
            options->headless = true;
        } else if (word == L"--no-install") {
            options->noInstall = true;
        } else if (word == L"--repair") {
            options->repair = true;
        } else if (word == L"--help" || word == L"-h") {
            options->help = true;
        } else if (word == L"--version") {
            options->version = true;
        } else if (word.starts_with(L"-") && word != L"-" && word != L"--updated" && !word.starts_with(L"-psn_")) {
            // A mistyped option must not start a run on another folder or
            // server than the one the player meant.
            refuse(i, disk::Utf8(args[i]) + " is not an option (--help lists them)");
        } else {
            // A system may pass words of its own (the restart's --updated,
            // an older macOS's process number); they are no reason to stop.
            options->ignored.push_back(disk::Utf8(args[i]));
        }
    }
    // Only the window road may start another copy of the launcher (the
    // hand-over, the restart after an update); the headless, --no-install
    // and --screenshot roads pass nothing on.
    const bool forwards = !options->headless && !options->noInstall;
    for (const auto& [at, option] : {std::pair{urlAt, "--url"}, std::pair{dirAt, "--dir"}}) {
        if (forwards && at != 0 && at < faultAt) {
            fault = QuoteFault(option);
            faultAt = at;
        }
    }
    if (!fault.empty()) {
        *error = fault;
        return false;
    }
    return true;
}

std::wstring ForwardedArguments(const TLaunchOptions& options) {
    std::wstring line;
    if (options.url != install::UPDATE_URL) {
        line += L"--url \"" + disk::Wide(options.url) + L"\" ";
    }
    line += L"--dir \"" + options.dir + L"\" ";
    if (options.maxRateGiven) {
        line += L"--max-rate " + std::to_wstring(options.maxRate) + L" ";
    }
    if (options.repair) {
        line += L"--repair ";
    }
    return line;
}

std::string HelpText() {
    return std::string(
               "Usage: BrevarnLauncher [options]\n"
               "Brings the game Brevarn up to date and lets you play it.\n"
               "\n"
               "  --dir <folder>         install folder (default: $HOME/Library/Application Support/Brevarn);\n"
               "                         an empty folder or one that already holds Brevarn\n"
               "  --url <url>            base URL of the update server (default: ") +
           install::UPDATE_URL +
           ")\n"
           "  --headless             one update without a window; log lines on standard output\n"
           "  --repair               check every installed file in full and install what differs\n"
           "  --max-rate <rate>      download at most this many bytes per second, all downloads\n"
           "                         together (500k, 2M; k = 1000, M = 1000000; 0: no limit)\n"
           "  --no-install           run from where it was started: neither install the launcher\n"
           "                         into the install folder nor restart it after an update\n"
           "  --screenshot <file>    render the window into an image file after 4 seconds instead\n"
           "                         of showing it (never installs or restarts)\n"
           "  --version              print the launcher's version\n"
           "  -h, --help             print this text\n"
           "Options that take a value also take it as --option=value.\n"
           "\n"
           "Exit codes: 0 done (headless: up to date, or offline with a complete install),\n"
           "1 failed (headless: the last line is \"FAILED: \" and the reason),\n"
           "2 headless only: the launcher's own files were updated.\n";
}

}  // namespace launcher
