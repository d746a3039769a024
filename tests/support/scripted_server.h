// A small HTTP server on 127.0.0.1 that can lie, for tests that play a
// hostile update server against the real launcher: wrong lengths, endless and
// dripping bodies, connections closed early, redirects anywhere, odd headers.
//
// Unscripted paths are answered from a folder (200 with the file, or 404),
// honouring a "bytes=N-" Range request as a web server does. Every connection
// gets one answer and is closed. The server runs its own
// threads; script() and requests() may be called from the test's thread at
// any time. stop() (and the destructor) ends every connection, endless and
// stalled ones included, and waits for the threads; later requests find no
// server.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace support {

struct TScriptedAnswer {
    enum TBody {
        WHOLE,    // the body, then close
        CUT,      // the header promises `contentLength` bytes, the body is shorter, then close
        ENDLESS,  // `body` (or zero bytes if empty) repeated without end, no Content-Length
        DRIP,     // one byte of `body` (cycled) every `dripMilliseconds`, without end
        STALL,     // the header promises the whole body, its first half follows, then silence until stop()
        BREAK_OFF  // the header promises the whole body, its first half follows, then close
    };
    // How the answer meets a "bytes=N-" (or "bytes=N-M") Range request (the body meant is the
    // one a request without Range would get).
    enum TRange {
        IGNORED,   // sent as scripted: a server that never reads the header
        HONOURED,  // 206 with the body from N (to M) and its Content-Range; 416 for N at or past the end
        SHIFTED,   // 206 whose Content-Range starts a byte after N (a continuation from elsewhere)
        OVERRUN    // as HONOURED, then OVERRUN_BYTES more bytes past the range's end
    };
    static constexpr size_t OVERRUN_BYTES = 1 << 20;
    int status = 200;
    std::vector<std::string> headers;  // extra header lines, "Name: value"
    std::string body;
    TBody kind = WHOLE;
    long long contentLength = -1;      // -1: the body's length (none for ENDLESS and DRIP)
    bool noContentLength = false;      // no Content-Length at all: the body ends as the connection closes
    int dripMilliseconds = 1000;
    // WHOLE: the first half of the body, this long a pause, then the rest;
    // a client then sees a transfer that is under way.
    int pauseMilliseconds = 0;
    TRange range = IGNORED;
    // The body is the path's file in the folder, read when the request comes
    // (404 when there is none), instead of `body`.
    bool fromFile = false;
    // Only the first request gets this answer; later ones are answered from
    // the folder.
    bool once = false;
};

// A redirect answer to `location`.
TScriptedAnswer Redirect(const std::string& location, int status = 302);
// 404 with a short text.
TScriptedAnswer NotFound();
// 403 with "cf-mitigated: challenge", as Cloudflare's challenge page.
TScriptedAnswer CloudflareChallenge();
// 200 with `bytes` instead of the file's (ranges honoured on them).
TScriptedAnswer Replaced(const std::string& bytes);
// The path's own file sent as `kind`, meeting a Range request as `range`.
TScriptedAnswer FromFile(TScriptedAnswer::TBody kind, TScriptedAnswer::TRange range = TScriptedAnswer::HONOURED);

class TScriptedServer {
public:
    // `root`: the folder whose files answer unscripted paths ("/a/b" is root + "/a/b").
    explicit TScriptedServer(std::string root);
    ~TScriptedServer();
    TScriptedServer(const TScriptedServer&) = delete;
    TScriptedServer& operator=(const TScriptedServer&) = delete;

    // Listens on a free port. On failure `*error` holds the reason.
    [[nodiscard]] bool start(std::string* error);
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path) const;

    // From now on `path` (the request target, e.g. "/launcher/assets-current/assets.json")
    // gets `answer`.
    void script(const std::string& path, const TScriptedAnswer& answer);
    // From now on `hook` (may be empty) is called with each request target
    // on the connection's thread before the answer; the answer waits for it,
    // so a test can act at a chosen moment of a client's run or hold the
    // client there. It must return before stop() can end.
    void onRequest(std::function<void(const std::string&)> hook);
    // Every scripted path is answered from the folder again.
    void clearScripts();
    // The request targets served since the start or the last clearRequests(),
    // in the order they arrived.
    std::vector<std::string> requests() const;
    // The Range header of each request for `path` since then ("" for none).
    std::vector<std::string> ranges(const std::string& path) const;
    // The header `name` (any case) of each request for `path` since then,
    // its value as sent after the colon and spaces, up to CR LF ("" for
    // none).
    std::vector<std::string> headers(const std::string& path, const std::string& name) const;
    void clearRequests();

private:
    void acceptLoop();
    void serve(int connection);
    void answer(int connection, const TScriptedAnswer& answer);
    [[nodiscard]] bool sendAll(int connection, const std::string& bytes);

    std::string root_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;  // guards everything below
    std::map<std::string, TScriptedAnswer> scripts_;
    std::function<void(const std::string&)> hook_;
    std::vector<std::string> requests_;
    std::vector<std::pair<std::string, std::string>> heads_;  // target, the request up to its empty line
    std::vector<std::thread> connections_;
    std::vector<int> openConnections_;
};

}  // namespace support
