// Harness of the end-to-end tests: a private nginx on 127.0.0.1, the real
// launcher binary run as a child process, and small file helpers.
//
// Everything lives below one temporary folder per test. TNginx stops its
// server in its destructor whatever happened in the test. Single-threaded:
// the test's own thread calls everything.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_folder.h"
#include "tools/publish/publish.h"

namespace e2e {

// The last line a headless run prints when it ends up to date, or offline
// with a complete install.
inline constexpr char UP_TO_DATE[] = "Brevarn is up to date.";
inline constexpr char OFFLINE[] = "Offline: the update could not be checked.";

// How the server answers.
enum class TServeMode {
    FILES,             // the folder as it is
    CLOUDFLARE_STAMPS  // stamp files answered 403 with "cf-mitigated: challenge"
};

// One request as nginx served it.
struct TServed {
    std::string uri;
    int status = 0;
    unsigned long long bytes = 0;  // sent on the wire, headers included ($bytes_sent)
    std::string range;             // the Range header, or empty
};

class TNginx {
public:
    // prefix: a folder for nginx's config, logs, pid and temp folders.
    // root: the folder served at "/"; the launcher's base URL is root + "/launcher/".
    TNginx(std::string prefix, std::string root, TServeMode mode = TServeMode::FILES);
    ~TNginx();
    TNginx(const TNginx&) = delete;
    TNginx& operator=(const TNginx&) = delete;

    // Starts nginx on a free port (or on `port` when it is not 0, for a
    // server that comes back where it was) and waits until it answers a
    // request for a token of its own (a random name and text in its
    // configuration), so that a port another program took between the probe
    // and nginx's bind is never taken for this server: a free port is then
    // tried again, a given one fails. On failure `*error` holds the reason
    // and nginx's error log.
    [[nodiscard]] bool start(std::string* error, int port = 0);
    // Stops nginx and waits for it; harmless when it is not running.
    void stop();

    // Before start(): serve HTTPS (and offer HTTP/2) with these PEM files;
    // baseUrl() then begins with "https://".
    void useTls(const std::string& certificate, const std::string& key);
    // Before start(): answer `uri` with a 302 to `location`.
    void redirect(const std::string& uri, const std::string& location);
    // Before start(): send every answer at most this fast (bytes a second).
    void limitRate(unsigned long long bytesPerSecond) { rateLimit_ = bytesPerSecond; }

    int port() const { return port_; }
    std::string baseUrl() const;

    // The status line and headers of the answer to "HEAD path" (path from
    // "/"), lines ending in CR LF; empty when nginx cannot be reached.
    std::string head(const std::string& path) const;

    // The requests served since the start or the last clearRequests(), one
    // "METHOD URI STATUS USER-AGENT" text each, in the order nginx finished them.
    std::vector<std::string> requests();
    void clearRequests();
    // Those requests with the bytes sent for each, same order.
    std::vector<TServed> served();
    // The protocol of each of those requests ("HTTP/1.1", "HTTP/2.0"), same order.
    std::vector<std::string> protocols();
    // nginx's serial numbers of the connections those requests came on.
    std::set<std::string> connections();

private:
    [[nodiscard]] bool writeConfig(std::string* error) const;

    // The requests' log lines, waited for as requests() describes.
    std::vector<std::string> logLines(const std::string& logName);

    std::string prefix_;
    std::string root_;
    TServeMode mode_;
    std::string certificate_;
    std::string key_;
    std::vector<std::pair<std::string, std::string>> redirects_;
    int port_ = 0;
    int plainPort_ = 0;  // with TLS: a plain listener for the harness's own requests
    int pid_ = -1;
    int sentinels_ = 0;
    std::string token_;  // this start's token; served at "/e2e-token-" + token_
    unsigned long long rateLimit_ = 0;
};

// A port on 127.0.0.1 on which nothing listens at the moment of the call.
int UnusedPort();

// A port on 127.0.0.1 that refuses connections for the object's lifetime: it
// is bound but never listened on, so no other process can take it meanwhile.
// Port 0 picks a free one; a given port is taken over once its server is gone.
class TRefusingPort {
public:
    explicit TRefusingPort(int port = 0);
    ~TRefusingPort();
    TRefusingPort(const TRefusingPort&) = delete;
    TRefusingPort& operator=(const TRefusingPort&) = delete;
    int port() const { return port_; }  // -1 when no port could be bound

private:
    int fd_ = -1;
    int port_ = -1;
};

struct TLauncherRun {
    int exitCode = -1;            // the exit status, or -1 if it did not exit normally
    int signal = 0;               // the signal that ended it, or 0
    std::string out;              // standard output
    std::string err;              // standard error
    std::vector<std::string> lines;  // standard output split at line feeds
    double seconds = 0;           // wall time
    long peakKb = 0;              // peak resident memory (the child's rusage)
    bool timedOut = false;        // killed for passing TLaunch::maxSeconds
    bool overMemory = false;      // killed for passing TLaunch::maxKb
};

// One start of the launcher, with bounds. The child is killed with SIGKILL
// once it passes either bound, so that a hostile case can fail but never hang
// or exhaust the machine.
struct TLaunch {
    std::string url;
    std::string dir;
    std::string home;
    std::string scratch;                  // receives the captured output files
    std::string caFile;                   // non-empty: the test launcher, trusting these authorities
    std::vector<std::string> wrapper;     // a program and its arguments put in front (strace ...)
    std::vector<std::string> options;     // put after --dir DIR (--repair ...)
    std::function<void()> beforeExec;     // runs in the child just before exec (async-signal-safe calls only); may be empty
    std::function<bool()> watch;          // called every 10 ms while it runs; true kills it (SIGKILL); may be empty
    double maxSeconds = 0;                // 0: no bound
    long maxKb = 0;                       // resident memory; 0: no bound
};

// Runs `[wrapper...] BrevarnLauncher --headless --url URL --dir DIR
// [options...]` with HOME set and waits for it (or kills it at a bound).
TLauncherRun Launch(const TLaunch& launch);

// Runs `BrevarnLauncher --headless --url URL --dir DIR` with HOME set to
// `home` and waits for it. `scratch` receives the captured output files.
// With a `caFile`, runs the test launcher instead, which trusts the
// certificate authorities of that file instead of the system's.
TLauncherRun RunLauncher(const std::string& url, const std::string& dir, const std::string& home,
                         const std::string& scratch, const std::string& caFile = "");

// Makes a test authority and server certificates in `folder` (see
// scripts/lib/test_ca.sh for the files); false when openssl fails.
[[nodiscard]] bool MakeTestCertificates(const std::string& folder);

// A new empty folder below TMPDIR (or /tmp); "" when none can be made.
using support::MakeTempFolder;
void RemoveTree(const std::string& path);

// Whole files, as every test reads and writes them (tests/support/files.h).
using support::ReadFile;
using support::WriteFile;
bool Exists(const std::string& path);
unsigned FileMode(const std::string& path);  // permission bits only

// Deterministic bytes: kind 't' text lines that pack well, anything else
// pseudo-random bytes that do not.
std::string MakeContent(size_t size, unsigned seed, char kind);

// A release of two studio folders, signed with the development key, as the
// tests serve it: `root` is the folder served at "/". The game program is
// "Brevarn".
struct TDevRelease {
    std::string programSource;
    std::string gameDataSource;
    std::string root;
    std::string version;
    int preset = 1;
    bool prune = false;
    publish::TPlacedFunction placed = nullptr;  // may be empty
    uint64_t chunkThreshold = publish::DEFAULT_CHUNK_THRESHOLD;  // files this large or larger get chunks
    bool dryRun = false;
};

// Publishes it with the publishing library; `*gameData` (when given) receives
// the game data channel's report. On failure `*error` holds why.
[[nodiscard]] bool PublishDevRelease(const TDevRelease& release, std::string* error,
                                     publish::TChannelReport* gameData = nullptr);

// One test's world: a temporary folder (removed with the scene) holding a
// player's home, an install folder, the studio's two source folders and the
// server's root; releases of those sources published with the development
// key, served by nginx or by the scripted server, and the launcher run
// against them. The constructor throws when no folder can be made, which
// fails the test. The test's own thread calls everything.
class TScene {
    support::TTempFolder folder_;  // first: everything below lives in it

public:
    TScene();
    ~TScene();
    TScene(const TScene&) = delete;
    TScene& operator=(const TScene&) = delete;

    const std::string& folder() const { return folder_.path(); }
    const std::string home;            // HOME of the launcher, with a file in it
    const std::string install;         // not made: the launcher makes it
    const std::string root;            // served at "/"
    const std::string programSource;   // the studio's program channel
    const std::string gameDataSource;  // the studio's game data channel

    // Publishes both sources as `version` with preset 1 (small fixtures,
    // quick tests), dropping what the release no longer names; `placed`, when
    // set, is called as each list, signature and stamp goes in place. On
    // failure `*error` holds why.
    [[nodiscard]] bool publish(const std::string& version, std::string* error,
                               publish::TPlacedFunction placed = nullptr) const;

    // Serves the root with nginx (started on a free port), or with the
    // scripted server, which scripted() then reaches. On failure `*error`
    // holds why.
    [[nodiscard]] bool serveWithNginx(std::string* error, TServeMode mode = TServeMode::FILES);
    [[nodiscard]] bool serveScripted(std::string* error);
    TNginx& nginx() { return *nginx_; }
    support::TScriptedServer& scripted() { return *scripted_; }
    // The launcher's base URL on whichever serves: ".../launcher/".
    std::string baseUrl() const;

    // Runs the launcher headless on `url` with the scene's install folder and
    // home (the test launcher with a `caFile`).
    TLauncherRun run(const std::string& url, const std::string& caFile = "") const;
    // The same with options and bounds; url, dir, home and scratch are the
    // scene's where `launch` leaves them empty.
    TLauncherRun run(TLaunch launch) const;

private:
    std::unique_ptr<TNginx> nginx_;
    std::unique_ptr<support::TScriptedServer> scripted_;
};

// What a folder holds: relative path ("/" separators) -> mode + content, for
// regular files and symbolic links; folders appear with a trailing "/".
using TTreeSnapshot = std::map<std::string, std::string>;
TTreeSnapshot Snapshot(const std::string& folder);

}  // namespace e2e
