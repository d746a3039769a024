// brevarn-publish: the command line of the publishing tool.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/publish/publish.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr char HELP[] =
    "Usage:\n"
    "  brevarn-publish keygen --out PREFIX\n"
    "  brevarn-publish channel --key PEM --source DIR --out DIR --list NAME --stamp NAME\n"
    "                          --version TEXT [--executable NAME] [--preset 0-9] [--prune] [--jobs N]\n"
    "  brevarn-publish release --key PEM --program DIR --game-data DIR --root DIR\n"
    "                          --version TEXT [--executable NAME] [--preset 0-9] [--prune] [--jobs N]\n"
    "  brevarn-publish --help\n"
    "\n"
    "keygen   makes an RSA-3072 signing key: PREFIX.pem (private, mode 0600), PREFIX.pub\n"
    "         (what the launcher's build setting BREVARN_SIGNING_KEY takes) and PREFIX.pub.pem.\n"
    "         Existing files are never overwritten.\n"
    "channel  publishes the files of the source folder, exactly as they must be installed,\n"
    "         into one channel folder of the update server: packed files under \"files/\",\n"
    "         the list, its signature (list name + \".sig\") and the stamp.\n"
    "release  publishes both channels into a server root: ROOT/launcher/brevarn-mac-current/\n"
    "         (package.json, from --program) and ROOT/launcher/assets-current/ (assets.json,\n"
    "         from --game-data). Serve ROOT with any static web server; the launcher's base\n"
    "         URL is then http://HOST/launcher/.\n"
    "\n"
    "--executable  the program the launcher starts for playing (written into the list)\n"
    "--preset      LZMA preset, 0 (fastest) to 9 (smallest); default 6\n"
    "--prune       remove packed files that the new list no longer names (clients still\n"
    "              updating from the previous list may then fail once and retry)\n"
    "--jobs        packing threads; default one per processor, as memory allows\n"
    "\n"
    "Republishing packs only files whose content changed. Files are published in the order\n"
    "packed files, list and signature, stamp, each renamed into place when complete.\n"
    "Exit status: 0 done, 1 failed (the message names the file and the reason), 2 bad usage.\n";

struct TArguments {
    std::string command;
    std::map<std::string, std::string> values;
    bool prune = false;
};

int Usage(const std::string& message) {
    std::fprintf(stderr, "brevarn-publish: %s\nRun \"brevarn-publish --help\" for the usage.\n", message.c_str());
    return EXIT_USAGE;
}

// Reads "--name value" and "--name=value" options; `allowed` lists the value
// options of the command, "--prune" is the only flag.
bool ReadArguments(int argc, char** argv, const std::vector<std::string>& allowed, TArguments* arguments,
                   std::string* error) {
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--prune" && arguments->command != "keygen") {
            arguments->prune = true;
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

// A progress bar on stderr, drawn only when stderr is a terminal so that logs
// and pipes get the summary lines alone.
class TProgressBar {
public:
    TProgressBar() : enabled(isatty(STDERR_FILENO) == 1) {}
    ~TProgressBar() { clear(); }

    std::function<void(unsigned long long, unsigned long long)> callback() {
        if (!enabled) {
            return nullptr;
        }
        return [this](unsigned long long done, unsigned long long total) { draw(done, total); };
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
    void draw(unsigned long long done, unsigned long long total) {
        constexpr int WIDTH = 30;
        double share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
        share = share > 1.0 ? 1.0 : share;
        int filled = static_cast<int>(share * WIDTH);
        char line[160];
        std::snprintf(line, sizeof line, "\rpacking [%s%s] %3d%%  %.1f of %.1f MB",
                      std::string(static_cast<size_t>(filled), '#').c_str(),
                      std::string(static_cast<size_t>(WIDTH - filled), '.').c_str(), static_cast<int>(share * 100),
                      static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0);
        if (last != line) {
            std::fputs(line, stderr);
            std::fflush(stderr);
            last = line;
            drawn = true;
        }
    }

    bool enabled;
    bool drawn = false;
    std::string last;
};

void PrintSummary(const std::string& where, const publish::TChannelReport& report) {
    std::printf("%s: %zu files, %zu packed, %zu reused, %zu pruned, list %s\n", where.c_str(), report.files,
                report.packed, report.reused, report.pruned, report.listChanged ? "changed" : "unchanged");
}

int Failed(TProgressBar& bar, const std::string& error) {
    bar.clear();
    std::fprintf(stderr, "brevarn-publish: %s\n", error.c_str());
    return EXIT_FAILED;
}

int Keygen(const TArguments& arguments) {
    std::string error;
    if (!Require(arguments, {"--out"}, &error)) {
        return Usage(error);
    }
    const std::string prefix = Value(arguments, "--out");
    if (!publish::GenerateKey(prefix, &error)) {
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
    TProgressBar bar;
    options.progress = bar.callback();
    publish::TChannelReport report;
    if (!publish::PublishChannel(options, &report, &error)) {
        return Failed(bar, error);
    }
    bar.clear();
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
    TProgressBar bar;
    options.progress = bar.callback();
    publish::TChannelReport program;
    publish::TChannelReport gameData;
    if (!publish::PublishRelease(options, &program, &gameData, &error)) {
        return Failed(bar, error);
    }
    bar.clear();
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
        {"keygen", {"--out"}},
        {"channel",
         {"--key", "--source", "--out", "--list", "--stamp", "--version", "--executable", "--preset", "--jobs"}},
        {"release",
         {"--key", "--program", "--game-data", "--root", "--version", "--executable", "--preset", "--jobs"}},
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
