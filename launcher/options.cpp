#include "launcher/options.h"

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

bool ParseCommandLine(int argc, const char* const* argv, TLaunchOptions* options, std::string* error) {
    std::vector<std::wstring> args;
    args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i) {
        args.push_back(disk::Wide(argv[i]));
    }

    // The first missing value, and where the last --url and --dir values
    // stand: a value is refused only if it is the one a started copy would
    // receive, and then only as the first fault by position.
    std::string fault;
    size_t faultAt = args.size();
    size_t urlAt = 0;
    size_t dirAt = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::wstring& word = args[i];
        const bool takesValue = word == L"--url" || word == L"--dir" || word == L"--screenshot";
        if (takesValue && i + 1 >= args.size()) {
            // Falling back to the default folder or the built-in server would
            // install a whole game where the player did not ask for it.
            if (fault.empty()) {
                fault = disk::Utf8(word) + " needs a value";
                faultAt = i;
            }
        } else if (word == L"--headless") {
            options->headless = true;
        } else if (word == L"--no-install") {
            options->noInstall = true;
        } else if (word == L"--repair") {
            options->repair = true;
        } else if (word == L"--help") {
            options->help = true;
        } else if (word == L"--version") {
            options->version = true;
        } else if (word == L"--url") {
            const std::wstring& value = args[++i];
            options->url = disk::Utf8(value);
            if (options->url.empty() || options->url.back() != '/') {
                options->url.push_back('/');
            }
            urlAt = Forwardable(value) ? 0 : i;
        } else if (word == L"--dir") {
            const std::wstring& value = args[++i];
            options->dir = value;
            dirAt = Forwardable(value) ? 0 : i;
        } else if (word == L"--screenshot") {
            options->screenshot = args[++i];
            options->noInstall = true;
        } else {
            // A system may pass words of its own; they are no reason to stop.
            options->ignored.push_back(disk::Utf8(word));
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
    if (options.repair) {
        line += L"--repair ";
    }
    return line;
}

std::string HelpText() {
    return std::string("Usage: BrevarnLauncher [options]\n"
                       "Brings the game Brevarn up to date and lets you play it.\n"
                       "\n"
                       "  --dir <folder>         install folder (default: $HOME/Library/Application Support/Brevarn);\n"
                       "                         an empty folder or one that already holds Brevarn\n"
                       "  --url <url>            base URL of the update server (default: ") +
           install::UPDATE_URL +
           ")\n"
           "  --headless             one update without a window; log lines on standard output\n"
           "  --repair               check every installed file in full and install what differs\n"
           "  --no-install           run from where it was started: neither install the launcher\n"
           "                         into the install folder nor restart it after an update\n"
           "  --screenshot <file>    render the window into an image file after 4 seconds instead\n"
           "                         of showing it (never installs or restarts)\n"
           "  --version              print the launcher's version\n"
           "  --help                 print this text\n"
           "\n"
           "Exit codes: 0 done (headless: up to date, or offline with a complete install),\n"
           "1 failed (headless: the last line is \"FAILED: \" and the reason),\n"
           "2 headless only: the launcher's own files were updated.\n";
}

}  // namespace launcher
