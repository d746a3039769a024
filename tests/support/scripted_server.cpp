/*
 * Answers HTTP/1.1 requests with scripted answers, or with the root folder's files where nothing
 * is scripted. An accepting thread gives each connection its own thread in serve(), which reads
 * one request, calls the hook, picks the answer, cuts it to the requested range and sends it
 * through answer() before closing. Tests set scripts and read the recorded requests meanwhile, so
 * these, the hook and the open connections are guarded by one mutex. Waits are cut into short
 * polls so that stop() is noticed, and stop() also shuts down open connections to wake their
 * threads.
 */
#include "tests/support/scripted_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include "tests/support/loopback_socket.h"

namespace support {

namespace {

// How often blocked loops look whether the server is stopping.
constexpr int POLL_MILLISECONDS = 50;

// The reason phrase of the status line. A status not listed still gets a well-formed line, such as
// "HTTP/1.1 418 Status".
std::string StatusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// False when the file cannot be opened, which keeps a missing file apart from an empty one.
bool ReadFileBytes(const std::string& path, std::string* content) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    *content = bytes.str();
    return true;
}

// The value of the request's header `wanted` (lower case); "" when it has none.
std::string HeaderValue(const std::string& request, const std::string& wanted) {
    // Starting at the first line break skips the request line.
    size_t line = request.find("\r\n");
    while (line != std::string::npos && line + 2 < request.size()) {
        const size_t start = line + 2;
        line = request.find("\r\n", start);
        // Without a further line break the header runs to the end of the text, as the last one
        // does in heads_, where the blank line is cut off.
        const std::string header = request.substr(start, line == std::string::npos ? line : line - start);
        const size_t colon = header.find(':');
        std::string name = header.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (colon != std::string::npos && name == wanted) {
            // Spaces after the colon are dropped, so "Range:  bytes=5-" gives "bytes=5-".
            const size_t value = header.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? "" : header.substr(value);
        }
    }
    return "";
}

// Meets a "bytes=N-" or "bytes=N-M" Range request as `reply.range` says;
// other forms of the header get the whole answer.
void ApplyRange(const std::string& range, TScriptedAnswer* reply) {
    // A comma means several ranges, which are not met. A scripted status other than 200 also stays
    // as it is.
    if (range.empty() || reply->status != 200 || reply->range == TScriptedAnswer::IGNORED ||
        !range.starts_with("bytes=") || range.find('-') == std::string::npos || range.find(',') != std::string::npos) {
        return;
    }
    const unsigned long long from = std::strtoull(range.c_str() + 6, nullptr, 10);
    const unsigned long long size = reply->body.size();
    const std::string to = range.substr(range.find('-') + 1);
    // A start at or past the end leaves nothing to send, which holds for any start in an empty
    // body. The kind becomes WHOLE so that the refusal goes out without the script's stall or
    // break.
    if (from >= size) {
        reply->status = 416;
        reply->headers.push_back("Content-Range: bytes */" + std::to_string(size));
        reply->body.clear();
        reply->kind = TScriptedAnswer::WHOLE;
        return;
    }
    // SHIFTED starts one byte late and says so in Content-Range: for "bytes=2-5" of 10 bytes it
    // sends 3-5, three bytes, where an honoured range sends 2-5, four bytes.
    const unsigned long long first = reply->range == TScriptedAnswer::SHIFTED ? from + 1 : from;
    reply->status = 206;
    // The last byte asked for; past the end, or none, means the end.
    const unsigned long long end =
        to.empty() ? size - 1 : std::min<unsigned long long>(std::strtoull(to.c_str(), nullptr, 10), size - 1);
    reply->headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" +
                             std::to_string(size));
    reply->body = reply->body.substr(first, end + 1 - first);
    if (reply->range == TScriptedAnswer::OVERRUN) {
        // Content-Range is already written, so the body is longer than the range it names.
        reply->body.append(TScriptedAnswer::OVERRUN_BYTES, 'x');
    }
}

}  // namespace

TScriptedAnswer NotFound() {
    TScriptedAnswer answer;
    answer.status = 404;
    answer.body = "not found\n";
    return answer;
}

// A 403 in the form of Cloudflare's browser check: the cf-mitigated header tells it from a plain
// refusal.
TScriptedAnswer CloudflareChallenge() {
    TScriptedAnswer answer;
    answer.status = 403;
    answer.headers = {"cf-mitigated: challenge", "Content-Type: text/html"};
    answer.body = "Just a moment...";
    return answer;
}

// Serves these bytes in place of the folder's file; Range requests are cut from them as well.
TScriptedAnswer Replaced(const std::string& bytes) {
    TScriptedAnswer answer;
    answer.body = bytes;
    answer.range = TScriptedAnswer::HONOURED;
    return answer;
}

// The body stays empty here. serve() loads it at each request, so a file changed in between is
// sent as it is then.
TScriptedAnswer FromFile(TScriptedAnswer::TBody kind, TScriptedAnswer::TRange range) {
    TScriptedAnswer answer;
    answer.kind = kind;
    answer.range = range;
    answer.fromFile = true;
    return answer;
}

TScriptedAnswer Redirect(const std::string& location, int status) {
    TScriptedAnswer answer;
    answer.status = status;
    answer.headers.push_back("Location: " + location);
    return answer;
}

TScriptedServer::TScriptedServer(std::string root) : root_(std::move(root)) {}

TScriptedServer::~TScriptedServer() { stop(); }

// The system picks a port at every start, so a url() taken before an earlier stop() may no longer
// fit.
bool TScriptedServer::start(std::string* error) {
    int port = 0;
    listener_ = BindLoopbackSocket(&port);
    if (listener_ < 0 || listen(listener_, 64) != 0) {
        *error = "cannot listen on 127.0.0.1";
        return false;
    }
    port_ = port;
    // Cleared before the thread starts, or its loop would end at once after an earlier stop().
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

// The accepting thread ends first, so that no connection is added after the lists are handled.
void TScriptedServer::stop() {
    stopping_ = true;
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Wakes threads that are blocked on a client. serve() removes and closes a socket under
        // this same mutex, so each number here still belongs to its connection.
        for (int connection : openConnections_) {
            shutdown(connection, SHUT_RDWR);
        }
        connections.swap(connections_);
    }
    // Joined without the lock, which serve() needs to finish.
    for (std::thread& connection : connections) {
        connection.join();
    }
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    }
}

std::string TScriptedServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces an earlier script for the path. The path is compared with the whole request target, so
// a query string is part of it.
void TScriptedServer::script(const std::string& path, const TScriptedAnswer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[path] = answer;
}

// The hook runs on the connection's thread before the answer is looked up, so it can call script()
// and change the answer to the very request it is called for. An empty function removes it.
void TScriptedServer::onRequest(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

void TScriptedServer::clearScripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

std::vector<std::string> TScriptedServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// One entry for each request of the path, in recorded order, with "" for a request without a Range
// header.
std::vector<std::string> TScriptedServer::ranges(const std::string& path) const {
    return headers(path, "range");
}

std::vector<std::string> TScriptedServer::headers(const std::string& path, const std::string& name) const {
    std::string wanted = name;
    // HeaderValue compares in lower case, so the name is lowered once here.
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> values;
    for (const auto& [target, head] : heads_) {
        if (target == path) {
            values.push_back(HeaderValue(head, wanted));
        }
    }
    return values;
}

// Both lists describe the same requests, so they are emptied together.
void TScriptedServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    heads_.clear();
}

void TScriptedServer::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, POLL_MILLISECONDS) <= 0) {
            continue;
        }
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        // The socket and its thread are added under one lock, so stop() sees both or neither. A
        // quick serve() needs the same lock to remove its socket and so finds it in the list.
        std::lock_guard<std::mutex> lock(mutex_);
        openConnections_.push_back(connection);
        connections_.emplace_back([this, connection] { serve(connection); });
    }
}

// Handles one connection from its request to the close. Reading ends at the blank line, at 64 KiB,
// when the client closes or when the server stops. Text without two spaces gets no answer.
void TScriptedServer::serve(int connection) {
    std::string request;
    char buffer[4096];
    while (!stopping_ && request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd waiting{connection, POLLIN, 0};
        if (poll(&waiting, 1, POLL_MILLISECONDS) <= 0) {
            continue;
        }
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        request.append(buffer, static_cast<size_t>(got));
    }
    // "GET <target> HTTP/1.1"
    const size_t start = request.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from 4
    // on.
    const size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
    if (end != std::string::npos) {
        const std::string target = request.substr(start + 1, end - start - 1);
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied out so that it runs without the lock; a hook that calls script() or
            // requests() would otherwise block on it.
            hook = hook_;
        }
        if (hook) {
            hook(target);
        }
        const std::string range = HeaderValue(request, "range");
        // Unscripted: the folder's file, as a web server sends it.
        TScriptedAnswer reply = FromFile(TScriptedAnswer::WHOLE);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the answer goes out, so a client that has its answer finds its
            // request in the list. The hook ran earlier and does not see it yet.
            requests_.push_back(target);
            heads_.emplace_back(target, request.substr(0, request.find("\r\n\r\n")));
            const auto found = scripts_.find(target);
            if (found != scripts_.end()) {
                reply = found->second;
                // reply is a copy, so it outlives the erased script; the next request for the path
                // gets the folder's file.
                if (reply.once) {
                    scripts_.erase(found);
                }
            }
        }
        if (reply.fromFile &&
            (target.find("..") != std::string::npos || !ReadFileBytes(root_ + target, &reply.body))) {
            reply = NotFound();
        }
        // Comes after the file is loaded, because the range is measured against the body's size.
        ApplyRange(range, &reply);
        answer(connection, reply);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Removed and closed under one lock, so stop() cannot shut down a number that the system has
    // already given to another socket.
    openConnections_.erase(std::remove(openConnections_.begin(), openConnections_.end(), connection),
                           openConnections_.end());
    close(connection);
}

// Repeats partial sends until all bytes are out. False means that the server is stopping or the
// client is gone; MSG_NOSIGNAL makes the latter an error instead of a SIGPIPE.
bool TScriptedServer::sendAll(int connection, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (stopping_) {
            return false;
        }
        pollfd waiting{connection, POLLOUT, 0};
        if (poll(&waiting, 1, POLL_MILLISECONDS) <= 0) {
            continue;
        }
        const ssize_t put = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        sent += static_cast<size_t>(put);
    }
    return true;
}

void TScriptedServer::answer(int connection, const TScriptedAnswer& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) + "\r\n";
    head += "Connection: close\r\n";
    // The announced length may differ from the body: a contentLength that is set wins over the
    // size, and noContentLength wins over both. ENDLESS and DRIP have no size to announce, so
    // without a set length the client reads until the close.
    long long length = reply.contentLength;
    if (reply.noContentLength) {
        length = -1;
    } else if (length < 0 && (reply.kind == TScriptedAnswer::WHOLE || reply.kind == TScriptedAnswer::CUT ||
                              reply.kind == TScriptedAnswer::STALL || reply.kind == TScriptedAnswer::BREAK_OFF)) {
        length = static_cast<long long>(reply.body.size());
    }
    if (length >= 0) {
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    for (const std::string& line : reply.headers) {
        head += line + "\r\n";
    }
    head += "\r\n";
    if (!sendAll(connection, head)) {
        return;
    }
    switch (reply.kind) {
    case TScriptedAnswer::WHOLE:
        if (reply.pauseMilliseconds > 0) {
            const size_t half = reply.body.size() / 2;
            if (!sendAll(connection, reply.body.substr(0, half))) {
                return;
            }
            // The pause goes in steps of 50 ms and rounds up: 120 takes three steps, 150 ms.
            for (int waited = 0; waited < reply.pauseMilliseconds && !stopping_; waited += POLL_MILLISECONDS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MILLISECONDS));
            }
            (void)sendAll(connection, reply.body.substr(half));
            return;
        }
        (void)sendAll(connection, reply.body);
        return;
    // Closes after the full body, so a contentLength above its size leaves the client short of
    // bytes.
    case TScriptedAnswer::CUT:
        (void)sendAll(connection, reply.body);
        return;
    // Unless the script sets another length, a body of 10 bytes is announced as 10 and ends after
    // 5.
    case TScriptedAnswer::BREAK_OFF:
        (void)sendAll(connection, reply.body.substr(0, reply.body.size() / 2));
        return;
    case TScriptedAnswer::STALL:
        // A server that stops sending: the client waits on an open
        // connection until its own limits or the test give up.
        if (sendAll(connection, reply.body.substr(0, reply.body.size() / 2))) {
            while (!stopping_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MILLISECONDS));
            }
        }
        return;
    case TScriptedAnswer::ENDLESS: {
        // With an empty piece sendAll would succeed without sending or looking at stopping_, and
        // the loop would never end.
        const std::string piece = reply.body.empty() ? std::string(65536, '\0') : reply.body;
        while (sendAll(connection, piece)) {
        }
        return;
    }
    case TScriptedAnswer::DRIP: {
        // The fallback keeps the modulo below from dividing by zero.
        const std::string bytes = reply.body.empty() ? std::string("0") : reply.body;
        // Sends one byte at a time and starts over at the end: "abc" goes out as a, b, c, a, until
        // the client leaves or the server stops.
        for (size_t i = 0;; ++i) {
            if (!sendAll(connection, bytes.substr(i % bytes.size(), 1))) {
                return;
            }
            for (int waited = 0; waited < reply.dripMilliseconds; waited += POLL_MILLISECONDS) {
                if (stopping_) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MILLISECONDS));
            }
        }
    }
    }
}

}  // namespace support
