#include "update/http.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "update/transfer.h"
#include "update/transfer_loop.h"

namespace update {
namespace {

using TProgress = std::function<void(unsigned long long, unsigned long long)>;

const TProgress NO_PROGRESS;

bool Get(THttpSession* session, const std::string& url, std::string* body, const TProgress& progress, TFailure* failure,
         unsigned long long limit) {
    body->clear();
    TTransfer transfer(
        url, limit,
        [body](const char* data, size_t length) {
            body->append(data, length);
            return true;
        },
        &progress);
    if (!transfer.prepare(failure)) {
        return false;
    }
    const CURLcode result = session ? session->loop().run(transfer) : LoadCurl()->perform(transfer.handle());
    if (!transfer.finish(result, failure)) {
        body->clear();
        return false;
    }
    if (session) {
        session->loop().setMultiplexed(transfer.httpVersion() >= CURL_HTTP_VERSION_2_0);
    }
    return true;
}

// Get for a caller that only prints the failure.
bool GetText(THttpSession* session, const std::string& url, std::string* body, const TProgress& progress,
             std::string* error, unsigned long long limit) {
    TFailure failure;
    if (!Get(session, url, body, progress, &failure, limit)) {
        *error = std::move(failure.text);
        return false;
    }
    return true;
}

}  // namespace

bool HttpGet(const std::string& url, std::string* body, const TProgress& progress, std::string* error,
             unsigned long long limit) {
    return GetText(nullptr, url, body, progress, error, limit);
}

bool HttpGet(THttpSession& session, const std::string& url, std::string* body, const TProgress& progress,
             std::string* error, unsigned long long limit) {
    return GetText(&session, url, body, progress, error, limit);
}

bool HttpGetBoth(THttpSession& session, TRequest* first, TRequest* second, unsigned long long limit) {
    return HttpGetTogether(session, {first, second}, limit);
}

bool HttpGetTogether(THttpSession& session, const std::vector<TRequest*>& requests, unsigned long long limit) {
    for (TRequest* request : requests) {
        request->ok = false;
        request->body.clear();
        request->failure = TFailure();
    }
    TRequest* first = requests.front();
    TTransferLoop& loop = session.loop();
    if (!loop.shared()) {
        first->ok = Get(&session, first->url, &first->body, NO_PROGRESS, &first->failure, limit);
        for (size_t i = 1; first->ok && i < requests.size(); ++i) {
            requests[i]->ok =
                Get(&session, requests[i]->url, &requests[i]->body, NO_PROGRESS, &requests[i]->failure, limit);
        }
        return first->ok;
    }
    std::vector<std::unique_ptr<TTransfer>> transfers;
    for (TRequest* request : requests) {
        std::string* body = &request->body;
        transfers.push_back(std::make_unique<TTransfer>(
            request->url, limit,
            [body](const char* data, size_t length) {
                body->append(data, length);
                return true;
            },
            nullptr));
    }
    if (!transfers[0]->prepare(&first->failure)) {
        return false;
    }
    // A later request that cannot even be prepared fails on its own, and the
    // others go without it.
    std::vector<TTransfer*> running = {transfers[0].get()};
    std::vector<size_t> asked = {0};
    for (size_t i = 1; i < requests.size(); ++i) {
        if (transfers[i]->prepare(&requests[i]->failure)) {
            running.push_back(transfers[i].get());
            asked.push_back(i);
        }
    }
    std::vector<CURLcode> results(running.size(), CURLE_OK);
    (void)loop.runTogether(running.data(), running.size(), results.data());
    first->ok = transfers[0]->finish(results[0], &first->failure);
    if (!first->ok) {
        first->body.clear();
        for (size_t i = 1; i < requests.size(); ++i) {
            requests[i]->body.clear();
            requests[i]->failure = TFailure();
        }
        return false;
    }
    loop.setMultiplexed(transfers[0]->httpVersion() >= CURL_HTTP_VERSION_2_0);
    for (size_t k = 1; k < asked.size(); ++k) {
        TRequest* request = requests[asked[k]];
        request->ok = transfers[asked[k]]->finish(results[k], &request->failure);
        if (!request->ok && !request->failure.serverRefused() && request->failure.kind != TFailureKind::COMPRESSED) {
            // A transfer that failed beside another (a stream the server
            // reset, a connection closed after the first answer) gets the try
            // it would have had alone, so asking together never costs a
            // caller an answer. An answer of the server's own stands.
            request->failure = TFailure();
            request->body.clear();
            request->ok = Get(&session, request->url, &request->body, NO_PROGRESS, &request->failure, limit);
        }
        if (!request->ok) {
            request->body.clear();
        }
    }
    return true;
}

// Compares names exactly, so `name` must be in lower case, as HttpProbe stores them. A header
// present without a value gives the same empty text as an absent one.
std::string TProbeAnswer::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) {
            return value;
        }
    }
    return std::string();
}

bool HttpProbe(THttpSession& session, const std::string& url, const TProbe& probe, TProbeAnswer* answer,
               TFailure* failure, unsigned long long limit) {
    *answer = TProbeAnswer();
    TTransfer transfer(
        url, limit, [&probe](const char* data, size_t length) { return !probe.sink || probe.sink(data, length); },
        nullptr);
    transfer.observeHeaders([answer](const std::string& line) {
        if (line.starts_with("HTTP/") || line.starts_with("http/")) {
            const size_t space = line.find(' ');
            answer->status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
            answer->headers.clear();
            return;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return;
        }
        std::string name = line.substr(0, colon);
        for (char& c : name) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        const size_t first = line.find_first_not_of(" \t", colon + 1);
        const size_t last = line.find_last_not_of(" \t\r\n");
        answer->headers.emplace_back(
            name, first == std::string::npos || last < first ? std::string() : line.substr(first, last + 1 - first));
    });
    if (!transfer.prepare(failure)) {
        return false;
    }
    TCurlFunctions* curl = LoadCurl();
    if (!probe.range.empty()) {
        curl->setopt(transfer.handle(), CURLOPT_RANGE, probe.range.c_str());
    }
    curl->setopt(transfer.handle(), CURLOPT_ACCEPT_ENCODING, probe.acceptEncoding.c_str());
    // A probe looks at how the server answers: a compressed body is part of
    // that answer, for the caller to judge.
    transfer.acceptEncodedBody();
    const CURLcode result = session.loop().run(transfer);
    TFailure ended;
    if (!transfer.finish(result, &ended) && result != CURLE_OK) {
        *failure = std::move(ended);
        return false;
    }
    return true;
}

}  // namespace update
