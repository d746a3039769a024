#include "update/http.h"

#include <cstdlib>

#include "update/transfer.h"

namespace update {
namespace {

// The multi handle's connection limit: every request of a run shares one
// connection to the server, HTTP/2 multiplexing them when it is offered.
constexpr long CONNECTIONS_PER_HOST = 1;

using TProgress = std::function<void(unsigned long long, unsigned long long)>;

}  // namespace

void ReadHeaderLine(std::string line, unsigned long long* contentLength, bool* cloudflare) {
    for (char& c : line) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // Redirects and interim responses pass through here too; a status line
    // starts a new response, so only the final one's headers count.
    if (line.starts_with("http/")) {
        *contentLength = 0;
        *cloudflare = false;
    } else if (line.starts_with("content-length:")) {
        *contentLength = std::strtoull(line.c_str() + 15, nullptr, 10);
    } else if (line.starts_with("cf-mitigated:")) {
        *cloudflare = true;
    }
}

THttpSession::THttpSession() {
    TCurlFunctions* curl = LoadCurl();
    if (!curl || !curl->multiInit) {
        return;
    }
    CURLM* multi = curl->multiInit();
    if (!multi) {
        return;
    }
    if (ReuseConnections()) {
        curl->multiSetopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, CONNECTIONS_PER_HOST);
    }
    curl->multiSetopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    multi_ = multi;
}

THttpSession::~THttpSession() {
    if (multi_) {
        LoadCurl()->multiCleanup(static_cast<CURLM*>(multi_));
    }
}

namespace {

// Runs one prepared transfer on the session's multi handle until it ends.
CURLcode RunOnSession(CURLM* handle, TTransfer& transfer) {
    TCurlFunctions* curl = LoadCurl();
    if (curl->multiAdd(handle, transfer.handle()) != CURLM_OK) {
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
        int running = 0;
        if (curl->multiPerform(handle, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* message = curl->multiInfoRead(handle, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.handle()) {
                result = message->data.result;
                done = true;
            }
        }
        if (!done) {
            curl->multiPoll(handle, nullptr, 0, 1000, nullptr);
        }
    }
    curl->multiRemove(handle, transfer.handle());
    return result;
}

bool Get(THttpSession* session, const std::string& url, std::string* body, const TProgress& progress,
         std::string* error, unsigned long long limit) {
    body->clear();
    TTransfer transfer(
        url, limit,
        [body](const char* data, size_t length) {
            body->append(data, length);
            return true;
        },
        &progress);
    if (!transfer.prepare(error)) {
        return false;
    }
    CURLM* multi = session ? TSessionAccess::multi(*session) : nullptr;
    const CURLcode result = multi ? RunOnSession(multi, transfer) : LoadCurl()->perform(transfer.handle());
    if (!transfer.finish(result, error)) {
        body->clear();
        return false;
    }
    if (session) {
        TSessionAccess::setMultiplexed(*session, transfer.httpVersion() >= CURL_HTTP_VERSION_2_0);
    }
    return true;
}

}  // namespace

bool HttpGet(const std::string& url, std::string* body, const TProgress& progress, std::string* error,
             unsigned long long limit) {
    return Get(nullptr, url, body, progress, error, limit);
}

bool HttpGet(THttpSession& session, const std::string& url, std::string* body, const TProgress& progress,
             std::string* error, unsigned long long limit) {
    return Get(&session, url, body, progress, error, limit);
}

}  // namespace update
