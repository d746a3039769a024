// brevarn-publish: the command line of the publishing tool.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/publish/progress_text.h"
#include "tools/publish/publish.h"
#include "tools/publish/signing.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr char HELP[] =
    "Usage:\n"
    "  brevarn-publish keygen --out PREFIX [--passphrase-file FILE]\n"
    "  brevarn-publish release --key PEM --program DIR --game-data DIR --root DIR --version TEXT\n"
    "                          [--executable NAME] [--passphrase-file FILE] [--preset 0-9] [--prune]\n"
    "                          [--jobs N] [--quiet]\n"
    "  brevarn-publish channel --key PEM --source DIR --out DIR --list NAME --stamp NAME\n"
    "                          --version TEXT [--executable NAME] [--passphrase-file FILE]\n"
    "                          [--preset 0-9] [--prune] [--jobs N] [--quiet]\n"
    "  brevarn-publish --help\n"
    "\n"
    "keygen   makes an RSA-3072 signing key: PREFIX.pem (private, mode 0600), PREFIX.pub\n"
    "         (what the launcher's build setting BREVARN_SIGNING_KEY takes) and PREFIX.pub.pem.\n"
    "         The folder of PREFIX must exist. Existing files are never overwritten.\n"
    "release  publishes a whole release into a server root: the program channel from\n"
    "         --program into ROOT/launcher/brevarn-mac-current/ (package.json) and the\n"
    "         game data channel from --game-data into ROOT/launcher/assets-current/\n"
    "         (assets.json). Serve ROOT with a static web server that does not serve names\n"
    "         starting with \".\" (see the README); the launcher's base URL is then\n"
    "         http://HOST/launcher/.\n"
    "channel  publishes one channel folder (the channel's list and stamp names given).\n"
    "\n"
    "Source folders hold the files exactly as they are installed, relative to the install\n"
    "folder. The program folder holds the game program at its top (the one --executable\n"
    "names) and the launcher bundle as launcher/BrevarnLauncher.app/Contents/MacOS/...;\n"
    "the game data folder holds everything else. Refused, before anything is written:\n"
    "names that are not plain ASCII or hold a control character, \":\" or \"\\\", names\n"
    "ending in \".old\", names under update/, game data under launcher/, one name in both\n"
    "folders, names that differ only in letter case, a name beside the same name + \".part\",\n"
    "links and special files.\n"
    "\n"
    "--key PEM             the private signing key\n"
    "--passphrase-file F   the passphrase of an encrypted key (keygen: encrypt the new key\n"
    "                      with it); the tool never asks on the terminal\n"
    "--out PREFIX | DIR    keygen: where the key files go; channel: the channel folder\n"
    "--program DIR         release: the program channel's source folder\n"
    "--game-data DIR       release: the game data channel's source folder\n"
    "--root DIR            release: the server root\n"
    "--source DIR          channel: the source folder\n"
    "--list NAME           channel: the list's file name (its signature is NAME.sig)\n"
    "--stamp NAME          channel: the stamp's file name\n"
    "--version TEXT        the version written into each list that changes\n"
    "--executable NAME     the program the launcher starts for Play: a file with its execute\n"
    "                      bit set at the top of the program folder\n"
    "--preset N            LZMA preset, 0 (fastest) to 9 (smallest); default 6\n"
    "--prune               remove packed files that the new lists no longer name (clients\n"
    "                      still updating from the previous list may then fail once and retry)\n"
    "--jobs N              packing threads; default one per processor, as memory allows\n"
    "--quiet               no progress lines on stderr\n"
    "\n"
    "Republishing packs only files whose content changed. A channel whose files did not\n"
    "change keeps its list, signature and stamp exactly as they were, its version with\n"
    "them, so its players fetch nothing. Both channels are packed, signed and checked\n"
    "before anything a client fetches changes; then the lists and signatures go in place\n"
    "(game data first, each list before its signature) and the stamps last. The tool's\n"
    "own bookkeeping (packing index, temporaries, lock) is in each channel folder's\n"
    "\".brevarn-publish/\". One publisher works on a folder at a time: a second one is\n"
    "refused while the first runs.\n"
    "\n"
    "Progress goes to stderr (one line rewritten in place on a terminal, plain lines\n"
    "otherwise); the summary goes to stdout.\n"
    "Exit status: 0 done, 1 failed (the message names the option or file and the reason),\n"
    "2 bad usage.\n";

struct TArguments {
    std::string command;
    std::map<std::string, std::string> values;
    bool prune = false;
    bool quiet = false;
};

int Usage(const std::string& message) {
    std::fprintf(stderr, "brevarn-publish: %s\nRun \"brevarn-publish --help\" for the usage.\n", message.c_str());
    return EXIT_USAGE;
}

// Reads "--name value" and "--name=value" options; `allowed` lists the value
// options of the command; "--prune" and "--quiet" are the flags of channel
// and release.
bool ReadArguments(int argc, char** argv, const std::vector<std::string>& allowed, TArguments* arguments,
                   std::string* error) {
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        if ((argument == "--prune" || argument == "--quiet") && arguments->command != "keygen") {
            (argument == "--prune" ? arguments->prune : arguments->quiet) = true;
            continue;
        }
        std::string name = argument;
        std::string value;
        bool inline_value = false;
        size_t equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            inline_value = true;
        }
        bool known = false;
        for (const std::string& option : allowed) {
            known = known || option == name;
        }
        if (!known) {
            *error = "unknown option for " + arguments->command + ": " + argument;
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                *error = name + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (arguments->values.count(name) != 0) {
            *error = name + " is given twice";
            return false;
        }
        arguments->values[name] = value;
    }
    return true;
}

bool Require(const TArguments& arguments, const std::vector<std::string>& names, std::string* error) {
    for (const std::string& name : names) {
        if (arguments.values.count(name) == 0) {
            *error = arguments.command + " needs " + name;
            return false;
        }
    }
    return true;
}

bool ReadNumber(const TArguments& arguments, const std::string& name, int lowest, int highest, int* number,
                std::string* error) {
    auto found = arguments.values.find(name);
    if (found == arguments.values.end()) {
        return true;
    }
    char* end = nullptr;
    long value = std::strtol(found->second.c_str(), &end, 10);
    if (found->second.empty() || *end != '\0' || value < lowest || value > highest) {
        *error = name + " " + found->second + ": not a number from " + std::to_string(lowest) + " to " +
                 std::to_string(highest);
        return false;
    }
    *number = static_cast<int>(value);
    return true;
}

std::string Value(const TArguments& arguments, const std::string& name) {
    auto found = arguments.values.find(name);
    return found == arguments.values.end() ? std::string() : found->second;
}

// Progress on stderr: on a terminal one line rewritten in place, otherwise
// plain lines (the end of each phase, and every ten seconds in between) so
// that logs of long runs show where they stand.
class TProgressLines {
public:
    explicit TProgressLines(bool quiet) : quiet(quiet), terminal(isatty(STDERR_FILENO) == 1) {}
    ~TProgressLines() { clear(); }

    publish::TProgressFunction callback() {
        if (quiet) {
            return nullptr;
        }
        return [this](const publish::TProgress& progress) { show(progress); };
    }

    void clear() {
        if (drawn) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            drawn = false;
            last.clear();
        }
    }

private:
    using TClock = std::chrono::steady_clock;

    void show(const publish::TProgress& progress) {
        TClock::time_point now = TClock::now();
        if (progress.what != phase) {
            phase = progress.what;
            phaseStart = now;
            printed = now;
            phaseFinished = false;
        }
        if (phaseFinished) {
            return;  // the last workers' tick and the final report may both say "done"
        }
        double seconds = std::chrono::duration<double>(now - phaseStart).count();
        std::string text = publish::ProgressText(progress, seconds);
        bool finished = progress.filesDone >= progress.filesTotal;
        phaseFinished = finished;
        if (terminal) {
            if (text != last) {
                std::fprintf(stderr, "\r\033[K%s", text.c_str());
                drawn = true;
                last = text;
            }
            if (finished) {
                std::fputs("\n", stderr);
                drawn = false;
                last.clear();
            }
        } else if (finished || now - printed >= std::chrono::seconds(10)) {
            std::fprintf(stderr, "%s\n", text.c_str());
            printed = now;
        }
        std::fflush(stderr);
    }

    bool quiet;
    bool terminal;
    bool drawn = false;
    std::string last;
    std::string phase;
    bool phaseFinished = false;
    TClock::time_point phaseStart;
    TClock::time_point printed;
};

void PrintSummary(const std::string& where, const publish::TChannelReport& report) {
    std::printf("%s: %zu files, %zu packed, %zu reused, %zu pruned, list %s\n", where.c_str(), report.files,
                report.packed, report.reused, report.pruned, report.listChanged ? "changed" : "unchanged");
}

int Failed(TProgressLines& lines, const std::string& error) {
    lines.clear();
    std::fprintf(stderr, "brevarn-publish: %s\n", error.c_str());
    return EXIT_FAILED;
}

void WarnAboutSecret(const std::string& path) {
    std::string warning = path.empty() ? std::string() : publish::SecretFileWarning(path);
    if (!warning.empty()) {
        std::fprintf(stderr, "brevarn-publish: %s\n", warning.c_str());
    }
}

int Keygen(const TArguments& arguments) {
    std::string error;
    if (!Require(arguments, {"--out"}, &error)) {
        return Usage(error);
    }
    const std::string prefix = Value(arguments, "--out");
    WarnAboutSecret(Value(arguments, "--passphrase-file"));
    if (!publish::GenerateKey(prefix, Value(arguments, "--passphrase-file"), &error)) {
        std::fprintf(stderr, "brevarn-publish: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    std::printf("%s.pem: private key (keep it secret)\n%s.pub: public key for BREVARN_SIGNING_KEY\n"
                "%s.pub.pem: public key, PEM\n",
                prefix.c_str(), prefix.c_str(), prefix.c_str());
    return 0;
}

// Reads the options that channel and release share, and checks that every
// option in `required` is there.
template <typename TOptions>
bool ReadShared(const TArguments& arguments, std::vector<std::string> required, TOptions* options,
                std::string* error) {
    required.insert(required.begin(), "--key");
    required.push_back("--version");
    if (!Require(arguments, required, error) || !ReadNumber(arguments, "--preset", 0, 9, &options->preset, error) ||
        !ReadNumber(arguments, "--jobs", 1, 256, &options->jobs, error)) {
        return false;
    }
    options->keyPath = Value(arguments, "--key");
    options->passphraseFile = Value(arguments, "--passphrase-file");
    WarnAboutSecret(options->keyPath);
    WarnAboutSecret(options->passphraseFile);
    options->version = Value(arguments, "--version");
    options->executable = Value(arguments, "--executable");
    options->prune = arguments.prune;
    return true;
}

int Channel(const TArguments& arguments) {
    std::string error;
    publish::TChannelOptions options;
    if (!ReadShared(arguments, {"--source", "--out", "--list", "--stamp"}, &options, &error)) {
        return Usage(error);
    }
    options.sourceDir = Value(arguments, "--source");
    options.outDir = Value(arguments, "--out");
    options.listName = Value(arguments, "--list");
    options.stampName = Value(arguments, "--stamp");
    TProgressLines lines(arguments.quiet);
    options.progress = lines.callback();
    publish::TChannelReport report;
    if (!publish::PublishChannel(options, &report, &error)) {
        return Failed(lines, error);
    }
    lines.clear();
    PrintSummary(options.outDir, report);
    return 0;
}

int Release(const TArguments& arguments) {
    std::string error;
    publish::TReleaseOptions options;
    if (!ReadShared(arguments, {"--program", "--game-data", "--root"}, &options, &error)) {
        return Usage(error);
    }
    options.programSource = Value(arguments, "--program");
    options.gameDataSource = Value(arguments, "--game-data");
    options.root = Value(arguments, "--root");
    TProgressLines lines(arguments.quiet);
    options.progress = lines.callback();
    publish::TChannelReport program;
    publish::TChannelReport gameData;
    if (!publish::PublishRelease(options, &program, &gameData, &error)) {
        return Failed(lines, error);
    }
    lines.clear();
    PrintSummary(options.root + "/launcher/brevarn-mac-current", program);
    PrintSummary(options.root + "/launcher/assets-current", gameData);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage("a command is needed: keygen, channel or release");
    }
    TArguments arguments;
    arguments.command = argv[1];
    if (arguments.command == "--help" || arguments.command == "-h" || arguments.command == "help") {
        std::fputs(HELP, stdout);
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--help") {
            std::fputs(HELP, stdout);
            return 0;
        }
    }
    static const std::map<std::string, std::vector<std::string>> OPTIONS = {
        {"keygen", {"--out", "--passphrase-file"}},
        {"channel",
         {"--key", "--source", "--out", "--list", "--stamp", "--version", "--executable", "--preset", "--jobs",
          "--passphrase-file"}},
        {"release",
         {"--key", "--program", "--game-data", "--root", "--version", "--executable", "--preset", "--jobs",
          "--passphrase-file"}},
    };
    auto command = OPTIONS.find(arguments.command);
    if (command == OPTIONS.end()) {
        return Usage("unknown command: " + arguments.command);
    }
    std::string error;
    if (!ReadArguments(argc, argv, command->second, &arguments, &error)) {
        return Usage(error);
    }
    if (arguments.command == "keygen") {
        return Keygen(arguments);
    }
    return arguments.command == "channel" ? Channel(arguments) : Release(arguments);
}
