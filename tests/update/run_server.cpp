/*
 * Serves the files below a root folder over HTTP on a loopback port and spoils the answers for
 * chosen paths. One GET handler does the work: under the mutex it records the request and copies
 * the rule for its path, then it builds the response with the lock released. The owning test sets
 * rules and reads the records through methods that take the same mutex. start() must succeed
 * before baseUrl() names a usable port, and stop() releases stalled answers before it joins the
 * listening thread.
 */
#include "tests/update/run_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

const std::string PREFIX = "/launcher/";

// An unopenable file gives nullopt, an empty file an empty string, so the handler can answer 404
// for the first and 200 for the second.
std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TRunServer::TRunServer(std::string root) : root_(std::move(root)), server_(std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string path =
            request.path.starts_with(PREFIX) ? request.path.substr(PREFIX.size()) : request.path;
        // A copy, because answer() or clearAnswers() may change the map once the lock is released.
        std::optional<TRule> rule;
        const std::string range = request.get_header_value("Range");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(path);
            ranges_.emplace_back(path, range);
            if (auto found = rules_.find(path); found != rules_.end()) {
                rule = found->second;
                // Once broken off, the path is served as asked.
                if (rule->answer == TAnswer::BREAK_OFF_ONCE) {
                    // Erasing under the lock lets just one of several simultaneous requests be
                    // broken off; the copy becomes BREAK_OFF, so the code below handles a single
                    // case.
                    rules_.erase(found);
                    rule->answer = TAnswer::BREAK_OFF;
                }
            }
        }
        std::optional<std::string> body;
        // Replacement bytes need no file on disk. Otherwise request.path keeps its prefix, so root
        // "/tmp/s" and "/launcher/a" read "/tmp/s/launcher/a".
        if (rule && rule->answer == TAnswer::REPLACE)
            body = rule->bytes;
        else if (request.path.starts_with(PREFIX) && path.find("..") == std::string::npos)
            body = ReadFile(root_ + request.path);
        // Dropping the body sends an existing file down the shared 404 branch.
        if (rule && rule->answer == TAnswer::NOT_FOUND) body.reset();
        if (rule && rule->answer == TAnswer::CLOUDFLARE) {
            response.status = 403;
            response.set_header("cf-mitigated", "challenge");
            response.set_content("Just a moment...", "text/html");
            return;
        }
        if (!body) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        // Parsing stops at the dash: "bytes=500-" gives 500, and no header gives 0.
        const size_t from = range.starts_with("bytes=") ? std::strtoull(range.c_str() + 6, nullptr, 10) : 0;
        // A start at or past the end skips these cases; it also means the body is not empty here,
        // so size() - 1 cannot wrap.
        if (rule && !range.empty() && from < body->size()) {
            if (rule->answer == TAnswer::IGNORE_RANGE) {
                // The server library cuts every answer to the ranges asked
                // for; a server that ignores them is one that never read them.
                const_cast<httplib::Request&>(request).ranges.clear();
                response.set_content(*body, "application/octet-stream");
                return;
            }
            if (rule->answer == TAnswer::WRONG_RANGE) {
                // For 1000 bytes and "bytes=500-" this sends the 499 bytes from 501 on, labelled
                // "bytes 501-999/1000": header and body agree with each other but not with the
                // request.
                response.status = 206;
                response.body = body->substr(from + 1);
                response.set_header("Content-Range", "bytes " + std::to_string(from + 1) + "-" +
                                                         std::to_string(body->size() - 1) + "/" +
                                                         std::to_string(body->size()));
                return;
            }
        }
        // Only the header changes; the bytes are not compressed, and the answer goes on to the
        // ordinary path below.
        if (rule && rule->answer == TAnswer::COMPRESSED) response.set_header("Content-Encoding", "gzip");
        if (rule && rule->answer == TAnswer::BREAK_OFF) {
            // The provider runs after this handler has returned, so it needs its own copy of the
            // bytes.
            const std::string data = *body;
            // Declines to go on after half of what was asked, so the client
            // sees a body that stops short and a closed connection.
            response.set_content_provider(data.size(), "application/octet-stream",
                                          [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                              // With a range, offset and length describe that
                                              // range: "bytes=500-" of 1000 bytes writes 250 bytes
                                              // from offset 500.
                                              sink.write(data.data() + offset, length / 2);
                                              return false;
                                          });
            return;
        }
        if (rule && rule->answer == TAnswer::STALL) {
            const std::string data = *body;
            // A server that stops sending: the client waits on an open
            // connection until its own limits or the test give up.
            response.set_content_provider(data.size(), "application/octet-stream",
                                          [this, data](size_t offset, size_t length, httplib::DataSink& sink) {
                                              sink.write(data.data() + offset, length / 2);
                                              while (!stopping_) {
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                              }
                                              return false;
                                          });
            return;
        }
        response.set_content(*body, "application/octet-stream");
    });
}

TRunServer::~TRunServer() {
    // The handler uses this object's members, and destroying a joinable std::thread would
    // terminate the process.
    stop();
}

bool TRunServer::start() {
    // Binding happens before the thread starts, so the port is known when start() returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!server_->is_running()) std::this_thread::yield();
    return true;
}

void TRunServer::stop() {
    // Covers a server that never started and a second call, such as the destructor's after an
    // explicit stop().
    if (!thread_.joinable()) return;
    // Must come before the join: a stalled answer loops until this is set and would keep the
    // listening thread from finishing.
    stopping_ = true;
    server_->stop();
    thread_.join();
}

std::string TRunServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + PREFIX;
}

void TRunServer::answer(const std::string& path, TAnswer answer, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier rule for the same path.
    rules_[path] = TRule{answer, bytes};
}

void TRunServer::clearAnswers() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

std::vector<std::string> TRunServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> TRunServer::ranges(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ranges;
    for (const auto& [asked, range] : ranges_)
        if (asked == path) ranges.push_back(range);
    return ranges;
}

void TRunServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both records are cleared under one lock, so they keep describing the same requests.
    requests_.clear();
    ranges_.clear();
}
