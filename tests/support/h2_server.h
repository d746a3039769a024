// An HTTP/2 server over TLS on 127.0.0.1 for tests of how the launcher's
// downloads share one connection: it serves a folder's files and shapes the
// line the way servers and players' lines really behave. Responses go out in
// order (one stream's body after another, as RFC 9218 recommends for equal
// urgency) or round robin; the server can allow few concurrent streams, limit
// the line's bandwidth (and lower it half-way), delay every response's first
// byte, reset a queued stream, or send GOAWAY in the middle of a run.
//
// Unknown paths get 404. Every connection runs on a thread of its own;
// requests() may be called from the test's thread at any time. stop() (and the
// destructor) ends every connection and waits for the threads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct TH2Behaviour {
    enum class TOrder { IN_ORDER, ROUND_ROBIN };
    TOrder order = TOrder::ROUND_ROBIN;
    unsigned maxStreams = 100;                 // SETTINGS_MAX_CONCURRENT_STREAMS
    unsigned long long bytesPerSecond = 0;     // the line for response bodies; 0: unlimited
    unsigned long long slowerAfterBytes = 0;   // after this many body bytes (0: never) ...
    unsigned long long slowerBytesPerSecond = 0;  // ... the line carries only this
    int firstByteMilliseconds = 0;             // every response waits this long
    bool resetFirstQueued = false;             // once: RST_STREAM for a request queued behind another
    unsigned goawayAfterResponses = 0;         // 0: never; else GOAWAY once this many bodies went out
};

class TH2Server {
public:
    // `root`: the folder whose files are served ("/a/b" is root + "/a/b").
    // `certificate` and `key`: PEM files for 127.0.0.1.
    TH2Server(std::string root, std::string certificate, std::string key, TH2Behaviour behaviour);
    ~TH2Server();
    TH2Server(const TH2Server&) = delete;
    TH2Server& operator=(const TH2Server&) = delete;

    // Listens on a free port. On failure `*error` holds the reason.
    [[nodiscard]] bool start(std::string* error);
    void stop();

    // "https://127.0.0.1:<port>" + path.
    std::string url(const std::string& path) const;
    // The request paths so far, in the order they arrived.
    std::vector<std::string> requests() const;

private:
    class TConnection;
    void acceptLoop();

    std::string root_;
    std::string certificate_;
    std::string key_;
    TH2Behaviour behaviour_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> resetDone_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;  // guards everything below
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
};

}  // namespace support
