// brevarn-publish: the command line of the publishing tool.
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "brevarn_version.h"
#include "tools/publish/file_io.h"
#include "tools/publish/progress_text.h"
#include "tools/publish/publish.h"
#include "tools/publish/rollout.h"
#include "tools/publish/signing.h"
#include "tools/publish/source_tree.h"
#include "tools/publish/site_check.h"
#include "update/layout.h"
#include "update/server_layout.h"

namespace {

// The command ran and failed, or check found at least one problem.
constexpr int EXIT_FAILED = 1;
// The command line itself was refused. The Usage calls all come before the publishing, rollout or
// check call, so nothing has been published when a script sees this status.
constexpr int EXIT_USAGE = 2;

// Written with fputs, not as a printf format, so a percent sign in it stands for itself. Nothing
// ties this text to the OPTIONS table in main or to the flags in ReadArguments: a new option has
// to be entered in each place by hand.
constexpr char HELP[] =
    "Usage:\n"
    "  brevarn-publish keygen --out PREFIX [--passphrase-file FILE]\n"
    "  brevarn-publish release --key PEM --program DIR --game-data DIR --root DIR --version TEXT\n"
    "                          (--executable NAME | --no-executable) [--passphrase-file FILE]\n"
    "                          [--allow-empty program|game-data] [--sequence-floor N] [--dry-run]\n"
    "                          [--preset 0-9] [--prune] [--jobs N] [--chunk-threshold BYTES] [--full-check]\n"
    "                          [--quiet] [--exclude GLOB]... [--new-key] [--rollout PERCENT [--predownload]]\n"
    "  brevarn-publish rollout --root DIR --key PEM --percent PERCENT [--passphrase-file FILE]\n"
    "                          [--dry-run] [--new-key]\n"
    "  brevarn-publish promote --root DIR --key PEM [--passphrase-file FILE] [--dry-run] [--new-key]\n"
    "  brevarn-publish channel --key PEM --source DIR --out DIR --list NAME --stamp NAME\n"
    "                          --version TEXT [--executable NAME] [--passphrase-file FILE]\n"
    "                          [--allow-empty] [--sequence-floor N] [--dry-run]\n"
    "                          [--preset 0-9] [--prune] [--jobs N] [--chunk-threshold BYTES] [--full-check]\n"
    "                          [--quiet] [--exclude GLOB]... [--new-key]\n"
    "  brevarn-publish check --url URL --key PUB [--cacert FILE] [--full]\n"
    "  brevarn-publish --help\n"
    "  brevarn-publish --version\n"
    "\n"
    "keygen   makes an RSA-3072 signing key: PREFIX.pem (private, mode 0600), PREFIX.pub\n"
    "         (what the launcher's build setting BREVARN_SIGNING_KEY takes) and PREFIX.pub.pem.\n"
    "         The folder of PREFIX must exist; PREFIX itself must not be a folder.\n"
    "         Existing files are never overwritten.\n"
    "release  publishes a whole release into a server root: the program channel from\n"
    "         --program into ROOT/launcher/brevarn-mac-current/ (package.json) and the\n"
    "         game data channel from --game-data into ROOT/launcher/assets-current/\n"
    "         (assets.json). Serve ROOT with a static web server that does not serve names\n"
    "         starting with \".\" (see the README); the launcher's base URL is then\n"
    "         http://HOST/launcher/.\n"
    "rollout  changes the share of installs offered the release in rollout (0 halts it: no\n"
    "         further install takes it; those that took it keep it).\n"
    "promote  makes the release in rollout current for everyone and ends the rollout.\n"
    "channel  publishes one channel folder (the channel's list and stamp names given).\n"
    "check    reads a served site as a launcher would (URL is the launchers' base URL,\n"
    "         http(s)://HOST/launcher/; PUB the .pub of the key the launcher is built with)\n"
    "         and prints one line per fault with its fix. Problems (exit 1): a stamp, list,\n"
    "         signature or packed file missing or of another size; a list that\n"
    "         does not verify with PUB, lacks \"sequence\" or \"channel\", or names another\n"
    "         channel than its folder; a stamp that names another list and signature; a body\n"
    "         sent with a Content-Encoding other than identity; the bookkeeping folder\n"
    "         .brevarn-publish/ served. Warnings (exit 0): a packed file whose\n"
    "         \"Range: bytes=0-0\" gets no 206; stamps, lists or signatures without\n"
    "         Cache-Control or kept longer than 60 s; a list compressed for clients that ask\n"
    "         for gzip without \"Vary: Accept-Encoding\"; a stamp in another form than the\n"
    "         SHA-256 of list and signature; a chunk index or chunk missing or damaged\n"
    "         (launchers then take the whole file).\n"
    "\n"
    "Source folders hold the files exactly as they are installed, relative to the install\n"
    "folder. The program folder holds the game program at its top (the one --executable\n"
    "names) and the launcher bundle as launcher/BrevarnLauncher.app/Contents/MacOS/...;\n"
    "the game data folder holds everything else. Refused, before anything is written:\n"
    "names that are not plain ASCII or hold a control character, \":\" or \"\\\", names\n"
    "ending in \".old\", names under update/, game data under launcher/, one name in both\n"
    "folders, names that differ only in letter case, a name beside the same name + \".part\",\n"
    "links and special files; an empty channel (the launcher would delete its installed\n"
    "files) unless --allow-empty names it; a release without --executable unless\n"
    "--no-executable. A program folder without launcher/BrevarnLauncher.app/Contents/MacOS/\n"
    "BrevarnLauncher is published with a warning; that program without its execute bit is\n"
    "refused. Also refused: lists in place signed by another key than --key, unless\n"
    "--new-key is given; the message names both keys' fingerprints (keygen prints one).\n"
    "Files that desktops make (.DS_Store, ._*, Thumbs.db, desktop.ini), the folders of\n"
    "version control (.git, .svn, .hg, and a submodule's .git file; .gitignore and .github\n"
    "stay) and what --exclude matches are left out of every list and named in the summary.\n"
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
    "--no-executable       release: the lists name no program (Play starts none of its own)\n"
    "--allow-empty CH      release: publish the channel CH (program or game-data) even when\n"
    "                      its folder is empty; channel: publish an empty list\n"
    "--sequence-floor N    the lowest sequence a changed list gets (default: the\n"
    "                      milliseconds since 1970 at publishing), for a machine whose\n"
    "                      clock is wrong\n"
    "--dry-run             publish nothing; print what the release would change and cost,\n"
    "                      and keep its packing for the release right after it\n"
    "--preset N            LZMA preset, 0 (fastest) to 9 (smallest); default 6\n"
    "--prune               remove packed files that the new lists no longer name (clients\n"
    "                      still updating from the previous list may then fail once and retry)\n"
    "--jobs N              packing threads; default one per processor, as memory allows\n"
    "--chunk-threshold N   files of N bytes or more also get chunks of about 64 KiB and a\n"
    "                      chunk index, so launchers that know them fetch only the chunks\n"
    "                      that changed (default 16777216, 16 MiB; 0: no chunks). Chunks\n"
    "                      already on the server are reused; --prune removes the ones no\n"
    "                      list names\n"
    "--full-check          unpack every chunk already on the server to check it, instead of\n"
    "                      trusting the chunks whose files match the chunk manifest that\n"
    "                      earlier publishes wrote in .brevarn-publish/\n"
    "--quiet               no progress lines on stderr\n"
    "--exclude GLOB        leave out every file and folder whose name relative to the source\n"
    "                      folder matches GLOB (\"*\", \"?\" and \"[...]\" never match \"/\": \"*.psd\"\n"
    "                      is the top only, \"art/*.psd\" in art/; a match on a folder leaves out\n"
    "                      all of it; a GLOB ending in \"/\" matches folders only); may be given\n"
    "                      again; release: in both source folders\n"
    "--new-key             publish over lists signed by another key: a deliberate change of\n"
    "                      keys, once players have a launcher that trusts the new key too\n"
    "                      (see key rotation in the README)\n"
    "--rollout PERCENT     release: a staged rollout. Each channel that changes gets the new list\n"
    "                      as its next list, offered to PERCENT % (0 to 100) of installs, each\n"
    "                      install choosing by a random id of its own; every other install,\n"
    "                      and every launcher that knows no rollouts, stays on the current list,\n"
    "                      whose list, signature and stamp stay as they are. Replaces a rollout\n"
    "                      in place; without it a release over a rollout is refused\n"
    "--predownload         release with --rollout: the rollout file asks installs outside the\n"
    "                      rollout to fetch the next release's new files ahead (launchers of\n"
    "                      this version do not fetch ahead yet)\n"
    "--percent PERCENT     rollout: the new share, 0 to 100; the same installs stay in and a\n"
    "                      higher share adds others; 0 halts\n"
    "--url URL             check: the launchers' base URL\n"
    "--cacert FILE         check: trust the certificate authorities of this PEM file instead\n"
    "                      of the system's (a staging server)\n"
    "--full                check: also download every packed file, chunk index, chunk tree\n"
    "                      and group index, check their hashes and sizes, unpack each\n"
    "                      packed file (one at a time in memory) and find every chunk\n"
    "                      the indexes name\n"
    "\n"
    "Republishing packs only files whose content changed. A channel whose files did not\n"
    "change keeps its list, signature and stamp exactly as they were, its version with\n"
    "them, so its players fetch nothing. Both channels are packed, signed and checked\n"
    "before anything a client fetches changes; then the lists and signatures go in place\n"
    "(game data first, each list before its signature) and the stamps last. The tool's\n"
    "own bookkeeping (packing index, temporaries, lock, the public half of the key that\n"
    "signs) is in each channel folder's \".brevarn-publish/\".\n"
    "One publisher works on a folder at a time: a second one is refused while the first\n"
    "runs.\n"
    "\n"
    "A changed list's sequence is above the previous one and never below the time of\n"
    "publishing, so a server folder rebuilt from scratch (a new machine, a backup) still\n"
    "publishes lists that installed launchers accept.\n"
    "\n"
    "Progress goes to stderr (one line rewritten in place on a terminal, plain lines\n"
    "otherwise); the summary goes to stdout: per channel the files added, changed and\n"
    "removed, the bytes a player of the previous release and a new player download, and\n"
    "which of list, signature and stamp changed. Warnings go to stderr.\n"
    "Exit status: 0 done (check: a launcher installs the site, warnings or not), 1 failed\n"
    "(the message names the option or file and the reason; check: a problem found),\n"
    "2 bad usage.\n";

// The command line after parsing, before a command interprets it. `values` is keyed by the
// option's name with its dashes and holds raw text; numbers are converted later by ReadNumber and
// ReadCount. A flag is true once it was given, and giving it again changes nothing.
struct TArguments {
    std::string command;
    std::map<std::string, std::string> values;
    bool prune = false;
    bool quiet = false;
    bool dryRun = false;
    bool noExecutable = false;
    bool allowEmpty = false;  // channel's flag; release takes a value
    bool newKey = false;
    bool predownload = false;           // release's flag
    bool fullCheck = false;
    std::vector<std::string> excludes;  // --exclude, which may be given again and again
    bool full = false;                  // check's flag
};

// Returns the exit status, so that a caller can end with `return Usage(...)`. It points at --help
// instead of printing the long text, which would push the message out of sight.
int Usage(const std::string& message) {
    std::fprintf(stderr, "brevarn-publish: %s\nRun \"brevarn-publish --help\" for the usage.\n", message.c_str());
    return EXIT_USAGE;
}

// Reads "--name value" and "--name=value" options; `allowed` lists the value
// options of the command; "--prune" and "--quiet" are the flags of channel
// and release.
bool ReadArguments(int argc, char** argv, const std::vector<std::string>& allowed, TArguments* arguments,
                   std::string* error) {
    // Starts behind the program name and the command. The first fault ends the loop, so
    // `*arguments` is complete only when true is returned.
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        if (arguments->command == "check" && argument == "--full") {
            arguments->full = true;
            continue;
        }
        // Flags are matched on the whole argument, so --prune=1 matches none of them, goes on as a
        // value option named --prune and is refused as unknown.
        if (arguments->command != "keygen" && arguments->command != "check") {
            // The tests of the command matter for --allow-empty: for channel it is a flag, for
            // release it falls through to the value options and takes the channel's name.
            // --no-executable or --predownload given to channel falls through as well and is
            // refused as unknown.
            bool* flag = argument == "--prune"                                              ? &arguments->prune
                         : argument == "--quiet"                                            ? &arguments->quiet
                         : argument == "--dry-run"                                          ? &arguments->dryRun
                         : argument == "--new-key"                                          ? &arguments->newKey
                         : argument == "--full-check"                                       ? &arguments->fullCheck
                         : argument == "--no-executable" && arguments->command == "release" ? &arguments->noExecutable
                         : argument == "--allow-empty" && arguments->command == "channel"   ? &arguments->allowEmpty
                         : argument == "--predownload" && arguments->command == "release"   ? &arguments->predownload
                                                                                            : nullptr;
            if (flag) {
                *flag = true;
                continue;
            }
        }
        std::string name = argument;
        std::string value;
        bool inline_value = false;
        size_t equals = argument.find('=');
        // The first '=' splits, so --version=a=b gives the value a=b. An argument without leading
        // dashes keeps its whole text as the name, and since the allowed names all have them, it
        // is refused below.
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            inline_value = true;
        }
        bool known = false;
        for (const std::string& option : allowed) {
            known = known || option == name;
        }
        // Tested before a value is taken, so that a mistyped name is reported as unknown, even as
        // the last argument, rather than as lacking a value.
        if (!known) {
            *error = "unknown option for " + arguments->command + ": " + argument;
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                *error = name + " needs a value";
                return false;
            }
            // Advancing i here keeps the loop from reading the value as an option. The next
            // argument is taken whatever it looks like: after --version, the text --quiet would
            // become the version.
            value = argv[++i];
        }
        // Comes before the test for repeats, which would otherwise refuse the second pattern. The
        // patterns keep the order in which they were given.
        if (name == "--exclude") {
            arguments->excludes.push_back(value);
            continue;
        }
        // A repeated option is refused instead of letting the later one win, so two conflicting
        // values cannot pass unnoticed.
        if (arguments->values.count(name) != 0) {
            *error = name + " is given twice";
            return false;
        }
        arguments->values[name] = value;
    }
    return true;
}

// Tests presence alone: an option given with an empty value counts as given. The names are tried
// in order and the first one absent goes into `*error`, so the caller's order decides which
// message a user sees.
bool Require(const TArguments& arguments, const std::vector<std::string>& names, std::string* error) {
    for (const std::string& name : names) {
        if (arguments.values.count(name) == 0) {
            *error = arguments.command + " needs " + name;
            return false;
        }
    }
    return true;
}

// Reads an optional whole number. When the option is absent the result is true and `*number` keeps
// what the caller's options struct holds, so the defaults live there and not here. A refused value
// leaves `*number` unchanged as well.
bool ReadNumber(const TArguments& arguments, const std::string& name, int lowest, int highest, int* number,
                std::string* error) {
    auto found = arguments.values.find(name);
    if (found == arguments.values.end()) {
        return true;
    }
    char* end = nullptr;
    long value = std::strtol(found->second.c_str(), &end, 10);
    // The parse must reach the end of the text, so 6x is refused; an empty text meets that
    // condition too and needs its own test. For a number too large for long, strtol returns the
    // nearest limit, which lies outside the ranges passed here (0 to 9, 1 to 256, 0 to 100), so
    // errno is not read. For --preset, 9 passes and 10 is refused.
    if (found->second.empty() || *end != '\0' || value < lowest || value > highest) {
        *error = name + " " + found->second + ": not a number from " + std::to_string(lowest) + " to " +
                 std::to_string(highest);
        return false;
    }
    *number = static_cast<int>(value);
    return true;
}

// The same contract as ReadNumber, for 64-bit counts: absent means true with `*number` untouched.
// Signs and overflow are caught in another way, because `highest` can be the largest value the
// type has.
bool ReadCount(const TArguments& arguments, const std::string& name, uint64_t highest, uint64_t* number,
               std::string* error) {
    auto found = arguments.values.find(name);
    if (found == arguments.values.end()) {
        return true;
    }
    const std::string& text = found->second;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts a sign and turns -1 into 18446744073709551615 without an error, hence the
    // test of the first character. The errno test is what refuses 18446744073709551616 under a
    // limit of UINT64_MAX: the call then returns that limit, which is not above it.
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value > highest) {
        *error = name + " " + text + ": not a number from 0 to " + std::to_string(highest);
        return false;
    }
    *number = value;
    return true;
}

// Absent and empty give the same text. A caller that must tell them apart asks `values.count`, as
// Release does for --rollout.
std::string Value(const TArguments& arguments, const std::string& name) {
    auto found = arguments.values.find(name);
    return found == arguments.values.end() ? std::string() : found->second;
}

// Progress on stderr: on a terminal one line rewritten in place, otherwise
// plain lines (the end of each phase, and every ten seconds in between) so
// that logs of long runs show where they stand.
class TProgressLines {
public:
    // Whether stderr is a terminal is settled once, for the object's life; show then picks between
    // redrawing a line and printing plain ones.
    explicit TProgressLines(bool quiet) : quiet(quiet), terminal(isatty(STDERR_FILENO) == 1) {}
    // Erases an unfinished line on a return path that did not call clear itself.
    ~TProgressLines() { clear(); }

    publish::TProgressFunction callback() {
        // With --quiet the publishing call gets a null function and show is not reached, so clear
        // has nothing to erase either.
        if (quiet) {
            return nullptr;
        }
        // The function holds `this`: the object must stay where it is and outlive the publishing
        // call that the function is handed to.
        return [this](const publish::TProgress& progress) { show(progress); };
    }

    // To be called before other output, which would otherwise be appended to a line drawn without
    // its newline. A second call does nothing, because `drawn` is false by then.
    void clear() {
        if (drawn) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            drawn = false;
            // Forgets the text as well: show skips a text equal to the last one, and that one is
            // no longer on the screen.
            last.clear();
        }
    }

private:
    using TClock = std::chrono::steady_clock;

    // Takes one report, finds out whether a new phase began, and draws or prints the text. It
    // changes the members without a lock, so calls must come one after another.
    void show(const publish::TProgress& progress) {
        TClock::time_point now = TClock::now();
        // A new phase is known by its name alone. Setting `printed` to its start makes the first
        // plain line wait for ten seconds or the end: reports at 4, 11, 15 and 18 s, the last one
        // complete, give lines at 11 and 18 s.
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
        // A phase with no files counts as finished at its first report, 0 being at least 0, so it
        // still gets its line.
        bool finished = progress.filesDone >= progress.filesTotal;
        phaseFinished = finished;
        if (terminal) {
            // The carriage return goes back to the start of the line and the escape erases to its
            // end, so a shorter text leaves no rest of a longer one. An unchanged text is not
            // redrawn.
            if (text != last) {
                std::fprintf(stderr, "\r\033[K%s", text.c_str());
                drawn = true;
                last = text;
            }
            // The newline makes the finished line permanent: with `drawn` false, clear leaves it
            // alone, and the next phase starts on a fresh line.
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
    // True while the terminal shows a line without its newline, the one state in which clear has
    // work to do.
    bool drawn = false;
    // The text on that unfinished line; empty when there is none.
    std::string last;
    std::string phase;
    // Stays true until another phase name arrives, so that later reports of the same phase are
    // dropped.
    bool phaseFinished = false;
    TClock::time_point phaseStart;
    // Time of the last plain line, or of the phase's start when there is none yet.
    TClock::time_point printed;
};

// Decimal megabytes, not units of 1048576 bytes: 1234567 gives "1.2 MB (1234567 bytes)". The
// largest 64-bit count makes 48 characters, which fits the buffer.
std::string Megabytes(uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MB (%" PRIu64 " bytes)", static_cast<double>(bytes) / 1e6, bytes);
    return text;
}

// "list, signature and stamp", "signature and stamp", or empty.
std::string ChangedParts(const publish::TChannelReport& report) {
    // The names are collected first because the joining word depends on how many there are: the
    // second of two gets " and ", the second of three a comma.
    std::vector<const char*> parts;
    for (const auto& [changed, name] : {std::pair{report.listChanged, "list"},
                                        {report.signatureChanged, "signature"},
                                        {report.stampChanged, "stamp"}}) {
        if (changed) {
            parts.push_back(name);
        }
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + std::string(parts[i]);
    }
    return text;
}

// The first five of `names`, and "..." when there are more.
std::string FirstNames(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < 5; ++i) {
        text += (i == 0 ? "" : ", ") + publish::PrintableName(names[i]);
    }
    // Exactly five names are shown without dots; with six, five are shown and the dots stand for
    // the sixth.
    return names.size() > 5 ? text + ", ..." : text;
}

// A dry run names what the patch holds: every entry added, changed and
// removed, up to a screenful of each kind, then how many more there are.
void PrintNames(const std::string& where, const publish::TChannelReport& report) {
    constexpr size_t SHOWN = 20;
    // Pointers go into the pairs, so the name vectors are not copied into the initializer list.
    // The order here is the order of the output.
    for (const auto& [names, what] : {std::pair{&report.addedNames, "added"},
                                      {&report.changedNames, "changed"},
                                      {&report.removedNames, "removed"}}) {
        for (size_t i = 0; i < names->size() && i < SHOWN; ++i) {
            std::printf("%s: %s %s\n", where.c_str(), what, publish::PrintableName((*names)[i]).c_str());
        }
        // Also guards the subtraction, which is unsigned: 23 names print 20 lines and then "3
        // more", while 20 names print no such line.
        if (names->size() > SHOWN) {
            std::printf("%s: ... and %zu more %s\n", where.c_str(), names->size() - SHOWN, what);
        }
    }
}

// The summary of one channel on stdout; its warnings on stderr.
void PrintSummary(const std::string& where, const publish::TChannelReport& report, bool dryRun) {
    // A dry run does not look for what --prune would remove.
    const std::string pruned = dryRun ? std::string() : ", " + std::to_string(report.pruned) + " pruned";
    // Tells how much of the packing was already done by an earlier dry run; left out when that is
    // none.
    const std::string byDryRun = report.packedByDryRun == 0
                                     ? std::string()
                                     : " (" + std::to_string(report.packedByDryRun) + " by the dry run before)";
    // The counts come from the report in both cases; a dry run changes the wording to what would
    // happen, here and in the lines below.
    std::printf("%s: %zu files: %zu added, %zu changed, %zu removed; %zu %spacked%s, %zu reused%s\n", where.c_str(),
                report.files, report.added, report.changed, report.removed, report.packed, dryRun ? "would be " : "",
                byDryRun.c_str(), report.reused, pruned.c_str());
    // A channel with no chunk work at all gets no such line, instead of one full of zeros.
    if (report.chunksPacked + report.chunksReused + report.chunkIndexes + report.chunksPruned > 0) {
        const std::string chunksPruned = dryRun ? std::string() : ", " + std::to_string(report.chunksPruned) + " pruned";
        std::printf("%s: chunks: %zu %spacked, %zu reused, %zu new index%s%s\n", where.c_str(), report.chunksPacked,
                    dryRun ? "would be " : "", report.chunksReused, report.chunkIndexes,
                    report.chunkIndexes == 1 ? "" : "es", chunksPruned.c_str());
    }
    // The first figure depends on what the previous release left in place, the second does not.
    // "at most" appears when the report marks the first one as an upper limit.
    std::printf("%s: download for a player of the previous release %s%s, for a new player %s\n", where.c_str(),
                report.updateBytesAtMost ? "at most " : "", Megabytes(report.updateBytes).c_str(),
                Megabytes(report.installBytes).c_str());
    if (dryRun) {
        PrintNames(where, report);
    }
    const std::string changed = ChangedParts(report);
    // The rollout case is asked about first: with `next` set, the current list, signature and
    // stamp stay in place, so the wording made from `changed` would tell the reader the wrong
    // thing.
    if (report.next) {
        std::printf("%s: the next list and signature %s; the current list, signature and stamp stay %s\n",
                    where.c_str(), dryRun ? "would change" : "changed", report.currentVersion.c_str());
    } else if (changed.empty()) {
        std::printf("%s: nothing %schanged (players fetch nothing)\n", where.c_str(), dryRun ? "would be " : "");
    } else {
        std::printf("%s: %s %s\n", where.c_str(), changed.c_str(), dryRun ? "would change" : "changed");
    }
    // A kind with no names prints nothing. The count is the full one while FirstNames cuts the
    // names in brackets: 8 system files show as 8, with five names and dots.
    for (const auto& [names, what] : {std::pair{&report.leftOut, "system file"},
                                      {&report.versionControl, "version control folder"},
                                      {&report.excluded, "excluded name"}}) {
        if (!names->empty()) {
            std::printf("%s: left out: %zu %s%s (%s)\n", where.c_str(), names->size(), what,
                        names->size() == 1 ? "" : "s", FirstNames(*names).c_str());
        }
    }
    for (const std::string& warning : report.warnings) {
        std::fprintf(stderr, "brevarn-publish: warning: %s\n", warning.c_str());
    }
}

// The progress line goes first, since the message would otherwise follow it on the same line.
// Returns the status, so that a command can end with `return Failed(...)`.
int Failed(TProgressLines& lines, const std::string& error) {
    lines.clear();
    std::fprintf(stderr, "brevarn-publish: %s\n", error.c_str());
    return EXIT_FAILED;
}

// An empty path means that the option was not given, and nothing is looked up. A warning is
// printed and no more: the command goes on with the file.
void WarnAboutSecret(const std::string& path) {
    std::string warning = path.empty() ? std::string() : publish::SecretFileWarning(path);
    if (!warning.empty()) {
        std::fprintf(stderr, "brevarn-publish: %s\n", warning.c_str());
    }
}

// Makes the key through GenerateKey, which gets an empty passphrase path when the option is
// absent, then names the three files on stdout. From there on the key exists, and what follows can
// no longer make the command fail.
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
    std::string pub;
    publish::TSigningKey key;
    // Reads the public file back, so the fingerprint is that of what is on disk. If this does not
    // work the line is left out and the status is still 0, because the key was made.
    if (publish::ReadWholeFile(prefix + ".pub", &pub, &error) && publish::ParsePublicKeyText(pub, &key)) {
        std::printf("fingerprint: %s\n", publish::KeyFingerprint(key).c_str());
    }
    return 0;
}

// Reads the options that channel and release share, and checks that every
// option in `required` is there.
template <typename TOptions>
bool ReadShared(const TArguments& arguments, std::vector<std::string> required, TOptions* options,
                std::string* error) {
    // `required` is a copy, so it can be extended here. --key goes in front and --version at the
    // end, which is the order in which Require looks: without --key and --source the message names
    // --key.
    required.insert(required.begin(), "--key");
    required.push_back("--version");
    // The numbers go straight into the options, so an absent --preset or --jobs leaves the
    // struct's default. Both callers treat a false result of this function as bad usage.
    if (!Require(arguments, required, error) || !ReadNumber(arguments, "--preset", 0, 9, &options->preset, error) ||
        !ReadNumber(arguments, "--jobs", 1, 256, &options->jobs, error)) {
        return false;
    }
    // TOptions is TChannelOptions or TReleaseOptions. The fields set from here on must exist under
    // the same names in both, or one of the two calls does not compile.
    options->keyPath = Value(arguments, "--key");
    options->passphraseFile = Value(arguments, "--passphrase-file");
    WarnAboutSecret(options->keyPath);
    WarnAboutSecret(options->passphraseFile);
    options->version = Value(arguments, "--version");
    options->executable = Value(arguments, "--executable");
    options->prune = arguments.prune;
    options->dryRun = arguments.dryRun;
    options->fullCheck = arguments.fullCheck;
    options->newKey = arguments.newKey;
    options->excludes = arguments.excludes;
    // UINT64_MAX leaves overflow as the one upper limit of the threshold, and 0 passes too: the
    // help text gives it the meaning of no chunks. The floor has a limit of its own, from the
    // publishing code.
    return ReadCount(arguments, "--sequence-floor", publish::MAX_SEQUENCE_FLOOR, &options->sequenceFloor, error) &&
           ReadCount(arguments, "--chunk-threshold", UINT64_MAX, &options->chunkThreshold, error);
}

// Publishes one folder whose list and stamp names come from the command line. Bad options end with
// EXIT_USAGE, a failed publish with EXIT_FAILED, and the summary names the folder just as --out
// gave it.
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
    options.allowEmpty = arguments.allowEmpty;
    TProgressLines lines(arguments.quiet);
    options.progress = lines.callback();
    publish::TChannelReport report;
    if (!publish::PublishChannel(options, &report, &error)) {
        return Failed(lines, error);
    }
    // Comes before the summary: stdout and stderr may be the same terminal, and an unfinished
    // progress line would run into the first line of it.
    lines.clear();
    PrintSummary(options.outDir, report, options.dryRun);
    return 0;
}

// Who gets what: the rollout's share, what every other install keeps, and
// what a launcher that knows no rollouts does.
void PrintWhoGetsWhat(const publish::TRolloutReport& report, bool dryRun) {
    const char* will = dryRun ? "would " : "";
    for (const auto& c : report.channels) {
        // 0 is worded as a halt, because it does not take the release back from installs that have
        // it. `next` and `current` are version texts: the one on offer and the one that the other
        // installs stay on.
        if (report.percentAfter == 0) {
            std::printf(
                "rollout: %s %s: %shalted: no further install takes it, the installs that took it keep it; "
                "the others stay on %s\n",
                c.label.c_str(), c.next.c_str(), will, c.current.c_str());
        } else {
            std::printf(
                "rollout: %s %s %sgo%s to %u %% of installs; the others, and launchers that know no "
                "rollouts, stay on %s%s\n",
                c.label.c_str(), c.next.c_str(), will, dryRun ? "" : "es", report.percentAfter, c.current.c_str(),
                report.predownload ? " and fetch its new files ahead" : "");
        }
    }
}

void PrintReleaseRollout(const publish::TReleaseOptions& options,
                         const std::vector<std::pair<const char*, const publish::TChannelReport*>>& channels) {
    // PublishRelease fills two channel reports but no rollout report, so one is put together here,
    // and PrintWhoGetsWhat then words release and rollout alike. `percentBefore` is not set, as
    // that function does not print it.
    publish::TRolloutReport report;
    // The caller must have checked that the percent is not negative: -1 would turn into 4294967295
    // in this cast.
    report.percentAfter = static_cast<unsigned>(options.rolloutPercent);
    report.predownload = options.predownload;
    for (const auto& [label, channel] : channels) {
        // A channel without a next list takes no part in the rollout: when game data alone has
        // one, one line follows.
        if (channel->next) {
            // The order is label, version in place, version on offer, matching what
            // PrintWhoGetsWhat reads as `label`, `current` and `next`.
            report.channels.push_back({label, channel->currentVersion, options.version});
        }
    }
    if (report.channels.empty()) {
        std::printf("rollout: no channel changed, so nothing %sgoes into a rollout\n", options.dryRun ? "would " : "");
        return;
    }
    PrintWhoGetsWhat(report, options.dryRun);
}

// Publishes both channels with one call. The checks made here concern the option texts and how
// they go together; they come before the progress object exists, so their messages have no line to
// clear.
int Release(const TArguments& arguments) {
    std::string error;
    publish::TReleaseOptions options;
    // --executable is not in this list, because --no-executable may be given in its place.
    if (!ReadShared(arguments, {"--program", "--game-data", "--root"}, &options, &error)) {
        return Usage(error);
    }
    options.programSource = Value(arguments, "--program");
    options.gameDataSource = Value(arguments, "--game-data");
    options.root = Value(arguments, "--root");
    // The two together contradict each other and are bad usage. Giving neither is not caught here:
    // `requireExecutable` is then true and hands the demand on to PublishRelease.
    if (arguments.noExecutable && !options.executable.empty()) {
        return Usage("--executable " + options.executable + " and --no-executable: give one of them");
    }
    options.requireExecutable = !arguments.noExecutable;
    // Without the option neither channel is allowed to be empty. ReadArguments refuses a repeated
    // option, so at most one of the two fields below becomes true.
    const std::string allowEmpty = Value(arguments, "--allow-empty");
    if (!allowEmpty.empty() && allowEmpty != "program" && allowEmpty != "game-data") {
        return Usage("--allow-empty " + allowEmpty + ": not a channel (program or game-data)");
    }
    options.allowEmptyProgram = allowEmpty == "program";
    options.allowEmptyGameData = allowEmpty == "game-data";
    if (arguments.values.count("--rollout") != 0 &&
        !ReadNumber(arguments, "--rollout", 0, 100, &options.rolloutPercent, &error)) {
        return Usage(error);
    }
    // A negative percent stands for no rollout, here and at the end of the function, since 0 is a
    // real share: --predownload with --rollout 0 passes this test.
    if (arguments.predownload && options.rolloutPercent < 0) {
        return Usage("--predownload goes with --rollout PERCENT");
    }
    options.predownload = arguments.predownload;
    TProgressLines lines(arguments.quiet);
    options.progress = lines.callback();
    publish::TChannelReport program;
    publish::TChannelReport gameData;
    if (!publish::PublishRelease(options, &program, &gameData, &error)) {
        return Failed(lines, error);
    }
    lines.clear();
    if (options.dryRun) {
        std::printf("dry run: nothing was published\n");
    }
    // The folders are worked out from the root again to label the lines, program first, then game
    // data.
    PrintSummary(update::ServerChannelFolder(options.root, update::PROGRAM_ROW), program, options.dryRun);
    PrintSummary(update::ServerChannelFolder(options.root, update::GAME_DATA_ROW), gameData, options.dryRun);
    if (options.rolloutPercent >= 0) {
        PrintReleaseRollout(options, {{"program", &program}, {"game data", &gameData}});
    }
    return 0;
}

// rollout and promote: the rollout in place, changed or made current.
int Rollout(const TArguments& arguments) {
    std::string error;
    // One function serves two commands, which differ in the call they make, in --percent and in
    // the closing text. For promote, --percent is not in the option table, so ReadArguments has
    // refused it already.
    const bool promote = arguments.command == "promote";
    std::vector<std::string> required = {"--root", "--key"};
    if (!promote) {
        required.push_back("--percent");
    }
    publish::TRolloutOptions options;
    // The test of `promote` keeps the number check away from a command that has no such option;
    // `percent` then stays at the struct's default.
    if (!Require(arguments, required, &error) ||
        (!promote && !ReadNumber(arguments, "--percent", 0, 100, &options.percent, &error))) {
        return Usage(error);
    }
    options.root = Value(arguments, "--root");
    options.keyPath = Value(arguments, "--key");
    options.passphraseFile = Value(arguments, "--passphrase-file");
    options.dryRun = arguments.dryRun;
    options.newKey = arguments.newKey;
    WarnAboutSecret(options.keyPath);
    WarnAboutSecret(options.passphraseFile);
    publish::TRolloutReport report;
    // Both calls fill the same report type. There is no progress object in this command, so a
    // failure is printed directly and not through Failed.
    const bool done =
        promote ? publish::PromoteRollout(options, &report, &error) : publish::ChangeRollout(options, &report, &error);
    if (!done) {
        std::fprintf(stderr, "brevarn-publish: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    if (options.dryRun) {
        std::printf("dry run: nothing was published\n");
    }
    // The change of share comes first, then what it means: going from 10 to 0 prints both figures
    // and then, for each channel, that the rollout is halted.
    if (!promote) {
        std::printf("rollout: the share %s from %u %% to %u %%\n", options.dryRun ? "would go" : "went",
                    report.percentBefore, report.percentAfter);
        PrintWhoGetsWhat(report, options.dryRun);
        return 0;
    }
    // `percentBefore` is the share the release was offered to before this call, and `current` the
    // version that the installs outside the rollout move away from. `percentAfter` plays no part
    // in this text.
    for (const auto& c : report.channels) {
        std::printf(
            "promote: %s %s %s current for every install (it was offered to %u %%); installs on %s %s it "
            "at their next run, launchers that know no rollouts included\n",
            c.label.c_str(), c.next.c_str(), options.dryRun ? "would be" : "is", report.percentBefore,
            c.current.c_str(), options.dryRun ? "would take" : "take");
    }
    return 0;
}

// The site check: findings on stdout, one line each, then the verdict.
int Check(const TArguments& arguments) {
    // Two outcomes share EXIT_FAILED: CheckSite returning false, with the reason on stderr and no
    // verdict, and a finished check that found problems, with findings and verdict on stdout.
    std::string error;
    if (!Require(arguments, {"--url", "--key"}, &error)) {
        return Usage(error);
    }
    publish::TCheckOptions options;
    options.url = Value(arguments, "--url");
    options.publicKeyPath = Value(arguments, "--key");
    options.caFile = Value(arguments, "--cacert");
    options.full = arguments.full;
    publish::TCheckReport report;
    if (!publish::CheckSite(options, &report, &error)) {
        std::fprintf(stderr, "brevarn-publish: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    for (const publish::TCheckFinding& finding : report.findings) {
        std::printf("%s: %s\n", finding.problem ? "problem" : "warning", finding.text.c_str());
    }
    // Taken once, because the count decides the plural, the verdict and the exit status together.
    const size_t problems = report.problems();
    // Goes into the line only with --full. One chunk and 1234567 bytes read ", 1 chunk, 1.2 MB
    // (1234567 bytes) downloaded".
    const std::string full = ", " + std::to_string(report.chunks) + (report.chunks == 1 ? " chunk, " : " chunks, ") +
                             Megabytes(report.downloaded) + " downloaded";
    std::printf("check: %zu packed file%s, %zu chunk index%s%s; %zu problem%s, %zu warning%s: %s\n", report.packedFiles,
                report.packedFiles == 1 ? "" : "s", report.chunkIndexes, report.chunkIndexes == 1 ? "" : "es",
                options.full ? full.c_str() : "", problems, problems == 1 ? "" : "s", report.warnings(),
                report.warnings() == 1 ? "" : "s",
                problems == 0 ? "a launcher installs this site" : "a launcher does not install this site");
    // Warnings do not count: three warnings and no problem end with "a launcher installs this
    // site" and status 0, a single problem with EXIT_FAILED.
    return problems == 0 ? 0 : EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[1] is read right below, so a call without a command has to end here.
    if (argc < 2) {
        return Usage("a command is needed: keygen, channel, release, rollout, promote or check");
    }
    TArguments arguments;
    arguments.command = argv[1];
    // Taken in the command's place, before the lookup in OPTIONS, which would refuse these words
    // as unknown commands. -h and help work in this place alone.
    if (arguments.command == "--help" || arguments.command == "-h" || arguments.command == "help") {
        std::fputs(HELP, stdout);
        return 0;
    }
    if (arguments.command == "--version") {
        std::printf("brevarn-publish %s\n", brevarn::VERSION);
        return 0;
    }
    // --help behind the command wins over the checks that follow, so it also answers a wrong
    // command or an incomplete set of options. It is looked for before options are parsed, and so
    // it wins even where it stands as the value of another option.
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--help") {
            std::fputs(HELP, stdout);
            return 0;
        }
    }
    // The commands and, for each, the options that take a value; ReadArguments knows the flags
    // itself. An option entered here is accepted, but has no effect until the command's function
    // reads it. --allow-empty stands under release alone, because for channel it is a flag.
    static const std::map<std::string, std::vector<std::string>> OPTIONS = {
        {"keygen", {"--out", "--passphrase-file"}},
        {"check", {"--url", "--key", "--cacert"}},
        {"channel",
         {"--key", "--source", "--out", "--list", "--stamp", "--version", "--executable", "--preset", "--jobs",
          "--passphrase-file", "--sequence-floor", "--chunk-threshold", "--exclude"}},
        {"release",
         {"--key", "--program", "--game-data", "--root", "--version", "--executable", "--preset", "--jobs",
          "--passphrase-file", "--sequence-floor", "--allow-empty", "--chunk-threshold", "--exclude", "--rollout"}},
        {"rollout", {"--root", "--key", "--percent", "--passphrase-file"}},
        {"promote", {"--root", "--key", "--passphrase-file"}},
    };
    // The table decides what a command is, so a name missing from it ends here, before its options
    // are looked at.
    auto command = OPTIONS.find(arguments.command);
    if (command == OPTIONS.end()) {
        return Usage("unknown command: " + arguments.command);
    }
    std::string error;
    // `arguments.command` must be set before this call, because ReadArguments decides by it which
    // flags there are and names it in its messages.
    if (!ReadArguments(argc, argv, command->second, &arguments, &error)) {
        return Usage(error);
    }
    if (arguments.command == "keygen") {
        return Keygen(arguments);
    }
    if (arguments.command == "check") {
        return Check(arguments);
    }
    if (arguments.command == "rollout" || arguments.command == "promote") {
        return Rollout(arguments);
    }
    // Channel and release are what is left: the lookup above refused names outside the table, and
    // the other four have returned. A new command in the table needs its own branch before this
    // line, or it would run as a release.
    return arguments.command == "channel" ? Channel(arguments) : Release(arguments);
}
