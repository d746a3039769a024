// An update server for the run's tests: serves a published release folder on
// 127.0.0.1, records every request, and answers chosen paths with a refusal,
// other bytes or a connection that breaks off. Started and stopped by the test
// that owns it; one instance per test.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

class TRunServer {
public:
    enum class TAnswer {
        NOT_FOUND,   // 404
        CLOUDFLARE,  // 403 with "cf-mitigated: challenge"
        REPLACE,     // 200 with the given bytes instead of the file's
        BREAK_OFF,   // 200 announcing the whole file, then half of it and a closed connection
        STALL,       // 200 announcing the whole file, then half of it and silence until stop()
        COMPRESSED,      // the file (or the range asked for) with "Content-Encoding: gzip"
        BREAK_OFF_ONCE,  // the first request as BREAK_OFF, every later one as asked
        // For Range requests (other requests get the file):
        IGNORE_RANGE,    // 200 with the whole file
        WRONG_RANGE,     // 206 whose Content-Range starts a byte after the one asked for
    };

    // `root` holds the "launcher" folder that PublishRelease writes.
    explicit TRunServer(std::string root);
    ~TRunServer();
    TRunServer(const TRunServer&) = delete;
    TRunServer& operator=(const TRunServer&) = delete;

    // False when no port could be bound.
    [[nodiscard]] bool start();
    // Closes the port; later requests find no server (no connection).
    void stop();

    // "http://127.0.0.1:<port>/launcher/"
    std::string baseUrl() const;

    // `path` is relative to the base URL, as "assets-current/assets.json".
    void answer(const std::string& path, TAnswer answer, const std::string& bytes = std::string());
    void clearAnswers();

    // The paths asked for since the last clearRequests, relative to the base URL.
    std::vector<std::string> requests() const;
    // The Range header of each request for `path` so far ("" for none).
    std::vector<std::string> ranges(const std::string& path) const;
    void clearRequests();

private:
    struct TRule {
        TAnswer answer;
        std::string bytes;
    };

    std::string root_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};  // releases stalled answers
    mutable std::mutex mutex_;
    std::map<std::string, TRule> rules_;
    std::vector<std::string> requests_;
    std::vector<std::pair<std::string, std::string>> ranges_;  // path, Range
};
