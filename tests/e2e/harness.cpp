#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/dev_release.h"
#include "tests/support/loopback_socket.h"

namespace fs = std::filesystem;

namespace e2e {

namespace {

// An absolute path, because execl does not search PATH.
constexpr const char NGINX_BINARY[] = "/usr/sbin/nginx";
// Readiness of a freshly started nginx and the appearance of log lines are
// waited for in short steps, up to this long; nothing measures time.
constexpr int WAIT_STEPS = 1000;
// 1000 steps of 10 ms sleep about ten seconds in total; the work done in each step comes on top.
constexpr auto WAIT_STEP = std::chrono::milliseconds(10);

// Returns a connected descriptor that the caller must close, or -1. SOCK_CLOEXEC keeps it from
// leaking into an nginx or launcher started with exec meanwhile.
int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One HTTP/1.0 request, the answer read to the end and thrown away.
// The whole answer (status line, headers, body) to one HTTP/1.0 request;
// empty when the connection fails.
std::string Exchange(int port, const std::string& method, const std::string& path) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return "";
    std::string answer;
    // HTTP/1.0 without keep-alive makes the server close the connection after its answer, which is
    // what ends the read loop below.
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return answer;
}

void GetAndDiscard(int port, const std::string& path) { Exchange(port, "GET", path); }

// 128 random bits as hexadecimal text: what no other server answers with.
std::string RandomToken() {
    std::random_device random;
    std::string token;
    for (int part = 0; part < 4; ++part) {
        char digits[9];
        // Padding to eight digits keeps the token at 32 characters whatever the values are: 0x2a
        // becomes "0000002a". The ninth byte of the buffer is the terminator.
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
        token += digits;
    }
    return token;
}

// True when the server on `port` answers "GET /e2e-token-<token>" with 200
// and exactly `token`. A server that is not ours may hold the connection
// open, so the answer is waited for half a second at most (a slow start of
// ours is asked again at the next step).
bool AnswersWithToken(int port, const std::string& token) {
    int fd = ConnectLoopback(port);
    if (fd < 0) {
        return false;
    }
    const timeval limit{0, 500000};
    // When the limit expires, read returns -1 and ends the loop just as the end of the data would;
    // the comparison at the end then judges whatever has arrived.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string request = "GET /e2e-token-" + token + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string answer;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // The size is tested before each read, so a stranger that keeps sending is cut off after
        // at most 65535 + 4096 bytes.
        for (ssize_t got; answer.size() < 65536 && (got = read(fd, buffer, sizeof buffer)) > 0;) {
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    // nginx puts HTTP/1.1 in its status line even for an HTTP/1.0 request. Requiring the blank
    // line directly before the token means the body is the token and nothing else, so a page that
    // merely echoes the requested path does not pass.
    return answer.starts_with("HTTP/1.1 200 ") && answer.ends_with("\r\n\r\n" + token);
}

// Blank lines are kept, a last line without a newline still counts, and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

}  // namespace

// Only stores the settings; ports, token, config and process come into being in start().
TNginx::TNginx(std::string prefix, std::string root, TServeMode mode)
    : prefix_(std::move(prefix)), root_(std::move(root)), mode_(mode) {}

TNginx::~TNginx() { stop(); }

// The port is chosen in start(), so the URL means something only after that. stop() leaves port_
// alone, so the URL can still be read while the server is down.
std::string TNginx::baseUrl() const {
    return (certificate_.empty() ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(port_) +
           "/launcher/";
}

// Takes effect at the next start(), which is when the config is written; the same holds for
// redirect().
void TNginx::useTls(const std::string& certificate, const std::string& key) {
    certificate_ = certificate;
    key_ = key;
}

void TNginx::redirect(const std::string& uri, const std::string& location) {
    redirects_.emplace_back(uri, location);
}

// Needs port_, plainPort_ and token_ set by start(). Two streams are built: conf for the main and
// http level, and site for the lines that belong inside the documented server block.
bool TNginx::writeConfig(std::string* error) const {
    std::ostringstream conf;
    // Workers started by root would otherwise run as nobody and could not
    // read the test's private temporary folders.
    if (geteuid() == 0) conf << "user root;\n";
    // logLines relies on there being a single worker. served(), protocols() and connections()
    // parse these log formats by position, so a field moved here must move there too. Each format
    // also keeps the URI between two spaces, which is how sentinel lines are recognised.
    conf << "worker_processes 1;\n"
         << "pid " << prefix_ << "/nginx.pid;\n"
         << "error_log " << prefix_ << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format e2e '$request_method $request_uri $status \"$http_user_agent\"';\n"
         << "  access_log " << prefix_ << "/access.log e2e;\n"
         << "  log_format e2e_protocol '$server_protocol $connection $request_uri $status';\n"
         << "  access_log " << prefix_ << "/protocol.log e2e_protocol;\n"
         << "  log_format e2e_bytes '$status $request_uri $bytes_sent \"$http_range\"';\n"
         << "  access_log " << prefix_ << "/bytes.log e2e_bytes;\n";
    // Bytes per second for each response; without this line nginx does not throttle.
    if (rateLimit_ > 0) conf << "  limit_rate " << rateLimit_ << ";\n";
    // nginx creates these folders itself at startup, but not their parent, so start() makes the
    // tmp folder beforehand.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "  " << kind << "_temp_path " << prefix_ << "/tmp/" << kind << ";\n";
    conf << "  default_type application/octet-stream;\n";
    std::ostringstream site;
    site << "    root " << root_ << ";\n";
    if (certificate_.empty()) {
        site << "    listen 127.0.0.1:" << port_ << ";\n";
    } else {
        // The second listener speaks plain HTTP, so the token probe, the sentinels and head() need
        // no TLS client.
        site << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
             << "    listen 127.0.0.1:" << plainPort_ << ";\n"
             << "    ssl_certificate " << certificate_ << ";\n"
             << "    ssl_certificate_key " << key_ << ";\n";
    }
    // An exact "location =" wins over prefix and regex locations, so nothing in the documented
    // block can shadow a redirect or the token below.
    for (const auto& [uri, location] : redirects_)
        site << "    location = " << uri << " { return 302 " << location << "; }\n";
    site << "    location = /e2e-token-" << token_ << " { return 200 \"" << token_ << "\"; }\n";
    // nginx tries regex locations in file order, and the site lines go in at the top of the server
    // block, so this one is tried before the documented ones. Without "always", add_header would
    // leave the header off a 403.
    if (mode_ == TServeMode::CLOUDFLARE_STAMPS) {
        site << "    location ~ \\.(version|sha256)$ {\n"
             << "      add_header cf-mitigated challenge always;\n"
             << "      return 403;\n"
             << "    }\n";
    }
    // The README's server configuration as studios get it, but for its site
    // lines: bookkeeping and dot names hidden, packed files cached for good,
    // stamps, lists and signatures revalidated.
    std::ifstream documented(std::string(E2E_SOURCE_DIR) + "/docs/nginx-brevarn.conf");
    std::string line;
    bool server = false;
    while (std::getline(documented, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        // These are dropped because site brings its own values. The first word is read past any
        // indentation, and a blank line gives an empty word and is copied.
        if (first == "listen" || first == "root" || first == "ssl_certificate" || first == "ssl_certificate_key") {
            continue;
        }
        conf << "  " << line << "\n";
        // The match needs "server {" at the very start of the line; the site lines follow directly
        // after it.
        if (line.starts_with("server {")) {
            conf << site.str();
            server = true;
        }
    }
    // A file that cannot be opened yields no lines, so it ends here too, with the same message as
    // a file without a server block.
    if (!server) {
        *error = std::string("cannot read the server block of ") + E2E_SOURCE_DIR + "/docs/nginx-brevarn.conf";
        return false;
    }
    conf << "}\n";
    std::ofstream file(prefix_ + "/nginx.conf", std::ios::binary | std::ios::trunc);
    file << conf.str();
    // Flushing here brings out a failed open or a full disk; the destructor would close the file
    // without reporting either.
    if (!file.flush()) {
        *error = "cannot write " + prefix_ + "/nginx.conf";
        return false;
    }
    return true;
}

// Each attempt takes fresh ports (unless one is given), a new token and a new config. Passing the
// previous port keeps the URL unchanged across stop() and start(). The error text counts only when
// the result is false: a successful start may leave the message of an earlier attempt in it.
bool TNginx::start(std::string* error, int port) {
    stop();
    std::error_code ignored;
    fs::create_directories(prefix_ + "/tmp", ignored);
    // The port is free when probed; another process may take it before nginx
    // binds it, so a bind failure is retried with a fresh port (a given port
    // gets one attempt).
    for (int attempt = 0; attempt < (port != 0 ? 1 : 5); ++attempt) {
        port_ = port != 0 ? port : UnusedPort();
        // Without TLS both numbers are the same, so the helpers can use plainPort_ in either case.
        plainPort_ = certificate_.empty() ? port_ : UnusedPort();
        if (port_ <= 0 || plainPort_ <= 0) {
            *error = "no free port on 127.0.0.1";
            return false;
        }
        token_ = RandomToken();
        if (!writeConfig(error)) return false;
        const std::string errorLog = prefix_ + "/error.log";
        // Emptying the log means the search for "Address already in use" sees this attempt only.
        // It also creates the file, which the child opens without O_CREAT.
        WriteFile(errorLog, "");
        pid_t pid = fork();
        if (pid < 0) {
            *error = "fork failed";
            return false;
        }
        if (pid == 0) {
            // nginx must not outlive a test process that dies early.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = open(errorLog.c_str(), O_WRONLY | O_APPEND);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            const std::string conf = prefix_ + "/nginx.conf";
            // "-e" sends errors to the log even before the config is read. "daemon off;" keeps
            // nginx in the foreground, so the forked pid is the master process that waitpid and
            // stop() deal with.
            execl(NGINX_BINARY, "nginx", "-p", prefix_.c_str(), "-e", errorLog.c_str(), "-c", conf.c_str(), "-g",
                  "daemon off;", static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process.
            _exit(127);
        }
        pid_ = pid;
        // Something may answer on the port before nginx does (or instead of
        // it): only this start's token shows that nginx holds its ports.
        bool answered = false;
        for (int step = 0; step < WAIT_STEPS; ++step) {
            int status = 0;
            // An nginx that gave up, for example on a failed bind, is reaped here. Setting pid_ to
            // -1 turns the stop() below into a no-op, so a reaped pid is never signalled.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            int fd = ConnectLoopback(port_);
            if (fd >= 0) {
                close(fd);
                answered = true;
                // nginx binds all its listeners before it serves, so the token arriving on the
                // plain port shows that it holds the TLS port as well.
                if (AnswersWithToken(plainPort_, token_)) {
                    clearRequests();
                    return true;
                }
            }
            std::this_thread::sleep_for(WAIT_STEP);
        }
        const std::string log = ReadFile(errorLog);
        stop();
        // Another attempt makes sense only for port trouble: the log says so, or something
        // accepted a connection. Anything else, such as a bad config or a missing binary, would
        // fail the same way on a fresh port.
        if (log.find("Address already in use") == std::string::npos && !answered) {
            *error = "nginx did not start: " + log;
            return false;
        }
        const std::string ports =
            plainPort_ == port_ ? std::to_string(port_) : std::to_string(port_) + " or " + std::to_string(plainPort_);
        *error = "127.0.0.1:" + ports + " is held by another program: it answered, but not with this server's token; " +
                 "nginx: " + log;
    }
    if (port == 0) {
        *error = "nginx found no free port: " + *error;
    }
    return false;
}

// May be called repeatedly. The guard matters because kill with 0 or -1 would signal a whole group
// of processes. The blocking wait means nginx has gone and released its ports on return, so a test
// can bind the same port next.
void TNginx::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::vector<std::string> TNginx::requests() { return logLines("access.log"); }

std::vector<TServed> TNginx::served() {
    std::vector<TServed> result;
    for (const std::string& line : logLines("bytes.log")) {
        std::istringstream fields(line);
        TServed served;
        // A line such as 206 /launcher/a.bin 1234 "bytes=0-99" gives status 206, the URI, 1234
        // bytes and, once its quotes are cut, the range bytes=0-99. $bytes_sent includes the
        // response headers, so the count exceeds the body size.
        fields >> served.status >> served.uri >> served.bytes;
        std::getline(fields >> std::ws, served.range);
        if (served.range.size() >= 2) served.range = served.range.substr(1, served.range.size() - 2);
        // nginx logs an absent header as "-"; an empty range therefore means the request had no
        // Range header.
        if (served.range == "-") served.range.clear();
        result.push_back(served);
    }
    return result;
}

// One entry for each request, in log order and with duplicates kept.
std::vector<std::string> TNginx::protocols() {
    std::vector<std::string> result;
    for (const std::string& line : logLines("protocol.log")) result.push_back(line.substr(0, line.find(' ')));
    return result;
}

std::set<std::string> TNginx::connections() {
    std::set<std::string> result;
    for (const std::string& line : logLines("protocol.log")) {
        // In "HTTP/2.0 17 /launcher/a 200" the first space is at 8, so start is 9; the next space
        // is at 11, which leaves "17". The set's size is the number of distinct connections.
        const size_t start = line.find(' ') + 1;
        result.insert(line.substr(start, line.find(' ', start) - start));
    }
    return result;
}

// With nginx stopped, the file is read as it stands, so the logs stay available until the next
// start() clears them.
std::vector<std::string> TNginx::logLines(const std::string& logName) {
    const std::string logPath = prefix_ + "/" + logName;
    const std::string sentinelPrefix = "/e2e-sentinel-";
    if (pid_ > 0) {
        // nginx writes a request's log line just after sending its answer, so
        // the launcher may have exited before the line is there. A request of
        // our own, served after everything the launcher asked for by the one
        // worker, shows in the log only once every earlier line is there.
        const std::string sentinel = sentinelPrefix + std::to_string(++sentinels_);
        // The counter gives each call its own sentinel, so the line of an earlier call cannot end
        // the wait too soon.
        GetAndDiscard(plainPort_, sentinel);
        for (int step = 0; step < WAIT_STEPS; ++step) {
            // The surrounding spaces keep /e2e-sentinel-1 from matching /e2e-sentinel-12. If the
            // steps run out, the lines present by then are returned.
            if (ReadFile(logPath).find(" " + sentinel + " ") != std::string::npos) break;
            std::this_thread::sleep_for(WAIT_STEP);
        }
    }
    std::vector<std::string> result;
    for (const std::string& line : SplitLines(ReadFile(logPath)))
        if (line.find(" " + sentinelPrefix) == std::string::npos) result.push_back(line);
    return result;
}

// Truncated in place rather than deleted: nginx holds these files open for appending and would go
// on writing to a deleted one.
void TNginx::clearRequests() {
    truncate((prefix_ + "/access.log").c_str(), 0);
    truncate((prefix_ + "/protocol.log").c_str(), 0);
    truncate((prefix_ + "/bytes.log").c_str(), 0);
}

// Returns the status line and headers without the closing blank line, or an empty string when the
// connection fails.
std::string TNginx::head(const std::string& path) const {
    std::string answer = Exchange(plainPort_, "HEAD", path);
    return answer.substr(0, answer.find("\r\n\r\n"));
}

// The port is free only at the moment of the call, since the socket is closed again; callers must
// cope with losing it, as start() does by trying again.
int UnusedPort() {
    int port = 0;
    int fd = BindLoopbackSocket(&port);
    if (fd < 0) return -1;
    close(fd);
    return port;
}

// The socket stays open for the object's lifetime, so the port remains taken until destruction;
// only then can a server be started on it. After a failed bind port_ is -1.
TRefusingPort::TRefusingPort(int port) : port_(port) {
    fd_ = BindLoopbackSocket(&port_);
    if (fd_ < 0) port_ = -1;
}

TRefusingPort::~TRefusingPort() {
    if (fd_ >= 0) close(fd_);
}

TLauncherRun RunLauncher(const std::string& url, const std::string& dir, const std::string& home,
                         const std::string& scratch, const std::string& caFile) {
    TLaunch launch;
    launch.url = url;
    launch.dir = dir;
    launch.home = home;
    launch.scratch = scratch;
    launch.caFile = caFile;
    return Launch(launch);
}

namespace {

// Resident memory of a running process in KiB, from /proc; 0 when unknown.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // "VmRSS:" is six characters long; atol skips the blanks and stops at the unit, so "VmRSS:
        // 2048 kB" gives 2048. A process that has ended but is not yet reaped has no such line and
        // counts as 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

}  // namespace

// Blocks until the child has ended or been killed. A failed fork returns the run with its default
// values.
TLauncherRun Launch(const TLaunch& launch) {
    TLauncherRun run;
    const std::string outPath = launch.scratch + "/launcher.out";
    const std::string errPath = launch.scratch + "/launcher.err";
    // A wrapper comes first and so becomes argv[0]. execve does not search PATH, so it has to be
    // given as a path.
    std::vector<std::string> arguments = launch.wrapper;
    const std::string program = launch.caFile.empty() ? E2E_LAUNCHER : E2E_TEST_LAUNCHER;
    for (const std::string& argument : {program, std::string("--headless"), std::string("--url"),
                                        launch.url, std::string("--dir"), launch.dir})
        arguments.push_back(argument);
    arguments.insert(arguments.end(), launch.options.begin(), launch.options.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of arguments, which must not change from here until the
    // exec; envp depends on environment in the same way.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The environment is made before fork: the test may run threads (a
    // server), so the child calls nothing that allocates.
    std::vector<std::string> environment = {"HOME=" + launch.home};
    // The test launcher trusts the certificate authorities of this file.
    if (!launch.caFile.empty()) environment.push_back("BREVARN_TEST_CA_FILE=" + launch.caFile);
    // The inherited HOME is left out so that the child sees only the one set above; with two
    // entries, which one counts would depend on the reader.
    for (char** entry = environ; *entry; ++entry)
        if (std::string(*entry).rfind("HOME=", 0) != 0) environment.push_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Both codes show up in exitCode: 126 when the output files cannot be opened, 127 when the
        // exec fails.
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        // Runs after the redirection, so whatever it prints lands in the run's output files. It is
        // bound by the rule above: nothing that allocates.
        if (launch.beforeExec) launch.beforeExec();
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        // wait4 reports the resource use of this one child, where getrusage would mix in all
        // children reaped so far. It returns 0 while the child is still running.
        const pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // A limit of 0 means no limit, for memory as well.
        if (launch.maxSeconds > 0 && seconds > launch.maxSeconds) run.timedOut = true;
        if (launch.maxKb > 0 && ResidentKb(pid) > launch.maxKb) run.overMemory = true;
        if (run.timedOut || run.overMemory || (launch.watch && launch.watch())) {
            // SIGKILL cannot be caught, so the blocking wait4 is sure to return. Unless the child
            // ended by itself just before, the run then reports signal 9 and exitCode keeps its
            // default.
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Linux gives ru_maxrss in KiB, the same unit as maxKb.
    run.peakKb = usage.ru_maxrss;
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    run.lines = SplitLines(run.out);
    return run;
}

bool MakeTestCertificates(const std::string& folder) {
    const std::string command = "bash '" + std::string(E2E_SOURCE_DIR) + "/scripts/lib/test_ca.sh' '" + folder + "'";
    return std::system(command.c_str()) == 0;
}

// A missing path is not an error, and a symbolic link is removed without touching its target.
void RemoveTree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// lstat does not follow links, so a dangling link counts as existing.
bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

unsigned FileMode(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The same size, seed and kind give the same bytes each time, so a test can recreate the expected
// content instead of storing it.
std::string MakeContent(size_t size, unsigned seed, char kind) {
    static const char* const WORDS[] = {"stone", "river", "north", "gate", "ember", "vale", "crown", "ash"};
    std::string content;
    content.reserve(size + 64);
    uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator that wraps at 2^64 repeat quickly, so only the upper 31 bits
        // are handed out.
        return state >> 33;
    };
    while (content.size() < size) {
        if (kind == 't') {
            content += "line " + std::to_string(content.size() % 997) + ":";
            for (int i = 0; i < 6; ++i) content += std::string(" ") + WORDS[next() % 8];
            content += "\n";
        } else {
            content += static_cast<char>(next() & 0xff);
        }
    }
    // Cuts the overshoot, so the last line of text may end in the middle of a word.
    content.resize(size);
    return content;
}

// Two snapshots are equal when names, modes, contents and link targets are; timestamps are not
// part of it. A file maps to "0644 " plus its content, and a folder's key ends in "/". An error
// ends the walk with what was gathered so far, so a missing folder gives an empty snapshot.
TTreeSnapshot Snapshot(const std::string& folder) {
    TTreeSnapshot snapshot;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Lexically: fs::relative would resolve links and name their targets.
        const std::string relative = it->path().lexically_relative(folder).generic_string();
        const std::string path = it->path().string();
        char mode[16];
        snprintf(mode, sizeof mode, "%04o ", FileMode(path));
        // Has to be tested first: is_directory follows links and would record a link to a folder
        // as a folder.
        if (it->is_symlink())
            snapshot[relative] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            snapshot[relative + "/"] = mode;
        else
            snapshot[relative] = mode + ReadFile(path);
    }
    return snapshot;
}

bool PublishDevRelease(const TDevRelease& release, std::string* error, publish::TChannelReport* gameData) {
    publish::TReleaseOptions options =
        support::DevReleaseOptions(release.programSource, release.gameDataSource, release.root);
    options.version = release.version;
    options.preset = release.preset;
    options.prune = release.prune;
    options.placed = release.placed;
    options.chunkThreshold = release.chunkThreshold;
    options.dryRun = release.dryRun;
    return support::PublishDevRelease(options, error, gameData);
}

// The five paths are built from folder_, so it must stay declared before them: members are
// initialised in declaration order.
TScene::TScene()
    : home(folder_.path() + "/home"),
      install(folder_.path() + "/install"),
      root(folder_.path() + "/server"),
      programSource(folder_.path() + "/studio/program"),
      gameDataSource(folder_.path() + "/studio/game-data") {
    WriteFile(home + "/.keep", "");
    fs::create_directories(root);
    fs::create_directories(programSource);
    fs::create_directories(gameDataSource);
}

// The servers go before the folder they serve.
TScene::~TScene() {
    nginx_.reset();
    scripted_.reset();
}

bool TScene::publish(const std::string& version, std::string* error, publish::TPlacedFunction placed) const {
    return PublishDevRelease({.programSource = programSource,
                              .gameDataSource = gameDataSource,
                              .root = root,
                              .version = version,
                              .preset = 1,
                              .prune = true,
                              .placed = std::move(placed)},
                             error);
}

bool TScene::serveWithNginx(std::string* error, TServeMode mode) {
    // Replacing an earlier TNginx destroys it, which stops its process before the new one starts
    // on the same prefix folder.
    nginx_ = std::make_unique<TNginx>(folder() + "/nginx", root, mode);
    return nginx_->start(error);
}

bool TScene::serveScripted(std::string* error) {
    scripted_ = std::make_unique<support::TScriptedServer>(root);
    return scripted_->start(error);
}

std::string TScene::baseUrl() const {
    // nginx takes precedence when both servers exist; with neither, the URL is empty.
    if (nginx_) return nginx_->baseUrl();
    return scripted_ ? scripted_->url("/launcher/") : "";
}

TLauncherRun TScene::run(const std::string& url, const std::string& caFile) const {
    TLaunch launch;
    launch.url = url;
    launch.caFile = caFile;
    return run(std::move(launch));
}

// Fills in only what the caller left empty, so a test sets just the fields in which its run
// differs from the scene.
TLauncherRun TScene::run(TLaunch launch) const {
    if (launch.url.empty()) launch.url = baseUrl();
    if (launch.dir.empty()) launch.dir = install;
    if (launch.home.empty()) launch.home = home;
    if (launch.scratch.empty()) launch.scratch = folder();
    return Launch(launch);
}

}  // namespace e2e
