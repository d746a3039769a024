#include "update/transfer.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "update/extra_authorities.h"
#include "update/late_setting.h"
#include "update/limits.h"
#include "update/rate_limit.h"
#include "update/testing.h"

namespace update {
namespace {

unsigned long long minimumRate = MIN_AVERAGE_BYTES_PER_SECOND;
std::chrono::milliseconds rateWindow = std::chrono::seconds(RATE_WINDOW_SECONDS);

std::string& CertificateAuthorities() {
    static std::string file;
    return file;
}

// The system's authorities (the bundle file libcurl would read) followed by
// the build's extra ones, made once; empty when libcurl cannot name its
// bundle (before 7.84) or it cannot be read: the system's store then stands
// alone rather than being replaced by the extra authorities.
const std::string& SystemAndExtraAuthorities(TCurlFunctions* curl) {
    static const std::string text = [curl] {
        CURL* handle = curl->init();
        char* path = nullptr;
        if (!handle || curl->getinfo(handle, CURLINFO_CAINFO, &path) != CURLE_OK || !path) {
            if (handle) {
                curl->cleanup(handle);
            }
            return std::string();
        }
        std::ifstream file(path, std::ios::binary);
        curl->cleanup(handle);
        std::ostringstream system;
        system << file.rdbuf();
        return file && !system.str().empty() ? system.str() + "\n" + EXTRA_CERTIFICATE_AUTHORITIES : std::string();
    }();
    return text;
}

// Only http and https, for the request and for every redirect; a request
// that starts over HTTPS stays on HTTPS, since a redirect to plain HTTP would
// hand the download to anyone on the way. libcurl before 7.85 knows only the
// older bitmask options, which newer headers mark as deprecated; their numbers
// are stable, so they are named by number here.
bool RestrictProtocols(TCurlFunctions* curl, CURL* handle, const std::string& url) {
    const bool secure = url.starts_with("https:");
    if (curl->setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl->setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") == CURLE_OK) {
        return true;
    }
    const auto protocols = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
    const auto redirectProtocols = static_cast<CURLoption>(CURLOPTTYPE_LONG + 182);
    const long allowed = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    return curl->setopt(handle, protocols, allowed) == CURLE_OK &&
           curl->setopt(handle, redirectProtocols, secure ? long{CURLPROTO_HTTPS} : allowed) == CURLE_OK;
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

// Digits only, without sign or overflow (strtoull accepts both).
bool ReadNumber(const std::string& text, unsigned long long* number) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *number = std::stoull(text);
    return true;
}

bool HeaderIs(const std::string& line, const char* name, std::string* value) {
    const size_t length = std::char_traits<char>::length(name);
    if (line.size() <= length || line[length] != ':') {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
        if (c != name[i]) {
            return false;
        }
    }
    *value = Trimmed(line.substr(length + 1));
    return true;
}

}  // namespace

void ReadHeaderLine(std::string line, unsigned long long* contentLength, bool* cloudflare, bool* encoded) {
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
        if (encoded) {
            *encoded = false;
        }
    } else if (encoded && line.starts_with("content-encoding:")) {
        const size_t first = line.find_first_not_of(" \t\r\n", 17);
        const size_t last = line.find_last_not_of(" \t\r\n");
        const std::string value = first == std::string::npos ? std::string() : line.substr(first, last + 1 - first);
        if (!value.empty() && value != "identity") {
            *encoded = true;
        }
    } else if (line.starts_with("content-length:")) {
        *contentLength = std::strtoull(line.c_str() + 15, nullptr, 10);
    } else if (line.starts_with("cf-mitigated:")) {
        *cloudflare = true;
    }
}

bool IsStrongEntityTag(const std::string& tag) {
    if (tag.size() < 2 || tag.size() > MAX_TAG_LENGTH || tag.front() != '"' || tag.back() != '"') {
        return false;
    }
    return std::all_of(tag.begin() + 1, tag.end() - 1, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == 0x21 || (byte >= 0x23 && byte <= 0x7E) || byte >= 0x80;
    });
}

bool ParseContentRange(const std::string& value, unsigned long long* first, unsigned long long* last,
                       unsigned long long* total) {
    std::string text = Trimmed(value);
    if (text.size() < 6 || (text.compare(0, 6, "bytes ") != 0 && text.compare(0, 6, "BYTES ") != 0)) {
        return false;
    }
    text = Trimmed(text.substr(6));
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) {
        return false;
    }
    unsigned long long a = 0, b = 0, c = 0;
    if (!ReadNumber(Trimmed(text.substr(0, dash)), &a) || !ReadNumber(Trimmed(text.substr(dash + 1, slash - dash - 1)), &b) ||
        !ReadNumber(Trimmed(text.substr(slash + 1)), &c) || a > b || b >= c) {
        return false;
    }
    *first = a;
    *last = b;
    *total = c;
    return true;
}

unsigned long long RateRuleBytesPerSecond() {
    return minimumRate;
}

bool ReuseConnections() {
    // Benchmarks build a launcher without reuse to show what it buys.
    return BREVARN_REUSE_CONNECTION != 0;
}

TFailure FailureOfEndedTransfer(const std::string& url, CURLcode result, long status, TTransferAbort abort,
                                const char* curlText) {
    switch (abort) {
        case TTransferAbort::BAD_RANGE:
            return ServerAnswered(url, status, false);
        case TTransferAbort::COMPRESSED:
            return SentCompressed(url);
        case TTransferAbort::TOO_LARGE:
            return TooLarge(url);
        case TTransferAbort::NONE:
        case TTransferAbort::TOO_SLOW:
        case TTransferAbort::FAILED:
        case TTransferAbort::NOT_STORED:
            break;
    }
    if (status != 0) {
        return BrokeOff(url);
    }
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
        return CertificateRefused(url, curlText);
    }
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
        return InvalidAddress(url);
    }
    return abort == TTransferAbort::TOO_SLOW ? TooSlowToConnect(url) : NoConnection(url, curlText);
}

TTransfer::TTransfer(std::string url, unsigned long long limit, TSink sink, const TProgress* progress,
                     const std::atomic<bool>* cancel)
    : url_(std::move(url)), limit_(limit), sink_(std::move(sink)), progress_(progress), cancel_(cancel) {
    ++LiveTransfers();
}

TTransfer::~TTransfer() {
    --LiveTransfers();
    if (handle_) {
        LoadCurl()->cleanup(handle_);
    }
    if (headers_) {
        LoadCurl()->slistFree(headers_);
    }
}

void TTransfer::resumeFrom(unsigned long long from, unsigned long long total, std::string strongTag,
                           std::function<bool()> restart) {
    from_ = from;
    total_ = total;
    // A header line is built from it: a CR or LF would start a header of
    // its own.
    ifRange_ = IsStrongEntityTag(strongTag) ? std::move(strongTag) : std::string();
    restart_ = std::move(restart);
}

std::string TTransfer::strongTag() const {
    return IsStrongEntityTag(tag_) ? tag_ : std::string();
}

bool TTransfer::prepare(TFailure* failure) {
    TCurlFunctions* curl = LoadCurl();
    handle_ = curl ? curl->init() : nullptr;
    if (!handle_) {
        *failure = CurlMissing(url_);
        return false;
    }
    if (!RestrictProtocols(curl, handle_, url_)) {
        *failure = CurlUnrestricted(url_);
        return false;
    }
    curl_write_callback bodyCallback = BodyCallback;
    curl_write_callback headerCallback = HeaderCallback;
    curl->setopt(handle_, CURLOPT_URL, url_.c_str());
    curl->setopt(handle_, CURLOPT_USERAGENT, "BrevarnLauncher/1.0");
    // Hashes and signatures are of the bytes as published: ask for exactly
    // those, and never let libcurl unpack anything on the way.
    curl->setopt(handle_, CURLOPT_ACCEPT_ENCODING, "identity");
    curl->setopt(handle_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl->setopt(handle_, CURLOPT_WRITEFUNCTION, bodyCallback);
    curl->setopt(handle_, CURLOPT_WRITEDATA, this);
    curl->setopt(handle_, CURLOPT_HEADERFUNCTION, headerCallback);
    curl->setopt(handle_, CURLOPT_HEADERDATA, this);
    curl->setopt(handle_, CURLOPT_ERRORBUFFER, errorText_);
    curl->setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    curl->setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl->setopt(handle_, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl->setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    if (!due_) {
        curl->setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, STALL_BYTES_PER_SECOND);
        curl->setopt(handle_, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS);
        measuring_ = true;
        measuredSince_ = windowStart_;
        lastMove_ = windowStart_;
    } else {
        ownStall_ = true;
    }
    // The stall rule alone lets a byte a second go on for ever; the rate rule
    // and the body limit together bound the time of every transfer.
    curl_xferinfo_callback rateCallback = RateCallback;
    curl->setopt(handle_, CURLOPT_XFERINFOFUNCTION, rateCallback);
    curl->setopt(handle_, CURLOPT_XFERINFODATA, this);
    curl->setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    // Requests started together wait for the first connection rather than
    // each opening one, so that HTTP/2 carries them all on it.
    curl->setopt(handle_, CURLOPT_PIPEWAIT, 1L);
    if (!ReuseConnections()) {
        curl->setopt(handle_, CURLOPT_FRESH_CONNECT, 1L);
        curl->setopt(handle_, CURLOPT_FORBID_REUSE, 1L);
    }
    if (from_ > 0) {
        const std::string range = std::to_string(from_) + "-";
        curl->setopt(handle_, CURLOPT_RANGE, range.c_str());
        if (!ifRange_.empty()) {
            headers_ = curl->slistAppend(nullptr, ("If-Range: " + ifRange_).c_str());
            curl->setopt(handle_, CURLOPT_HTTPHEADER, headers_);
        }
    }
    if (!CertificateAuthorities().empty()) {
        curl->setopt(handle_, CURLOPT_CAINFO, CertificateAuthorities().c_str());
        curl->setopt(handle_, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else if (sizeof EXTRA_CERTIFICATE_AUTHORITIES > 1 && !SystemAndExtraAuthorities(curl).empty()) {
        const std::string& trusted = SystemAndExtraAuthorities(curl);
        curl_blob blob{const_cast<char*>(trusted.data()), trusted.size(), CURL_BLOB_NOCOPY};
        curl->setopt(handle_, CURLOPT_CAINFO_BLOB, &blob);
    }
    return true;
}

void TTransfer::limitBy(TRateLimit* limit) {
    rateLimit_ = limit;
    TCurlFunctions* curl = LoadCurl();
    // libcurl's stall rule would count the time the limit holds the
    // transfer as the line's; this class keeps its own clock instead.
    curl->setopt(handle_, CURLOPT_LOW_SPEED_TIME, 0L);
    ownStall_ = true;
    curl->setopt(handle_, CURLOPT_BUFFERSIZE, limit->pieceSize());
}

void TTransfer::release() {
    if (!held_) {
        return;
    }
    const TClock::duration held = TClock::now() - heldSince_;
    windowStart_ += held;
    measuredSince_ += held;
    lastMove_ += held;
    held_ = false;
}

bool TTransfer::finish(CURLcode result, TFailure* failure) {
    TCurlFunctions* curl = LoadCurl();
    long status = 0;
    curl->getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    curl->getinfo(handle_, CURLINFO_HTTP_VERSION, &httpVersion_);
    tooSlow_ = abort_ == TTransferAbort::TOO_SLOW || result == CURLE_OPERATION_TIMEDOUT;
    if (result != CURLE_OK) {
        interrupted_ = (abort_ == TTransferAbort::NONE || abort_ == TTransferAbort::TOO_SLOW) &&
                       result != CURLE_PEER_FAILED_VERIFICATION && result != CURLE_URL_MALFORMAT &&
                       result != CURLE_UNSUPPORTED_PROTOCOL;
        if (abort_ == TTransferAbort::BAD_RANGE) {
            rangeRefused_ = true;
        }
        *failure = FailureOfEndedTransfer(url_, result, status, abort_, errorText_);
        return false;
    }
    const bool resumed = from_ > 0 && status == 206 && rangeAccepted();
    // An empty body never met acceptBody().
    if ((status == 200 || resumed) && encoded_ && !encodingAsked_) {
        *failure = SentCompressed(url_);
        return false;
    }
    if (status == 200) {
        startedAt_ = 0;
        return true;
    }
    if (resumed) {
        startedAt_ = from_;
        return true;
    }
    // Nothing lies beyond a complete body: the server confirms its end.
    if (from_ > 0 && from_ == total_ && status == 416) {
        startedAt_ = from_;
        return true;
    }
    if (from_ > 0 && (status == 206 || status == 416)) {
        rangeRefused_ = true;
    }
    *failure = ServerAnswered(url_, status, cloudflare_);
    return false;
}

// Returning fewer bytes than offered makes libcurl end the transfer with a
// failure. No exception may leave here: these are C frames.
size_t TTransfer::BodyCallback(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TTransfer*>(user);
    const size_t bytes = size * count;
    // libcurl keeps a paused piece and hands it over again once unpaused.
    if (transfer->rateLimit_ && !transfer->rateLimit_->take(bytes)) {
        transfer->held_ = true;
        transfer->heldSince_ = TClock::now();
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!transfer->bodySeen_) {
        transfer->bodySeen_ = true;
        try {
            if (!transfer->acceptBody()) {
                return 0;
            }
        } catch (...) {
            transfer->abort_ = TTransferAbort::FAILED;
            return 0;
        }
    }
    if (transfer->discard_) {
        return bytes;
    }
    // A continuation that runs past its range is no continuation, however
    // right its Content-Range: the caller asks for the whole body instead.
    if (transfer->startedAt_ > 0 && bytes > transfer->total_ - transfer->from_ - transfer->received_) {
        transfer->abort_ = TTransferAbort::BAD_RANGE;
        return 0;
    }
    if (bytes > transfer->limit_ - transfer->startedAt_ - transfer->received_) {
        transfer->abort_ = TTransferAbort::TOO_LARGE;
        return 0;
    }
    try {
        if (!transfer->sink_(data, bytes)) {
            transfer->abort_ = TTransferAbort::NOT_STORED;
            return 0;
        }
        transfer->received_ += bytes;
        if (transfer->progress_ && *transfer->progress_) {
            (*transfer->progress_)(transfer->received_, transfer->contentLength_);
        }
    } catch (...) {
        transfer->abort_ = TTransferAbort::FAILED;
        return 0;
    }
    return bytes;
}

bool TTransfer::rangeAccepted() const {
    return hasRange_ && rangeFirst_ == from_ && rangeLast_ + 1 == total_ && rangeTotal_ == total_;
}

bool TTransfer::acceptBody() {
    // Compressed bytes would fail their signature or hash check (or, being
    // longer, the signed size) and send the studio looking at its key
    // instead of its server: refused before a byte is taken, so that the
    // text names the fault whatever the body's length.
    if (encoded_ && !encodingAsked_ && (status_ == 200 || (status_ == 206 && from_ > 0))) {
        abort_ = TTransferAbort::COMPRESSED;
        return false;
    }
    if (status_ == 200) {
        if (from_ > 0 && restart_ && !restart_()) {
            abort_ = TTransferAbort::NOT_STORED;
            return false;
        }
        startedAt_ = 0;
        return true;
    }
    if (status_ == 206 && from_ > 0) {
        // A declared length other than the range's is a body that runs past
        // it (or stops short): refused at once rather than after the bytes.
        if (!rangeAccepted() || (contentLength_ != 0 && contentLength_ != total_ - from_)) {
            abort_ = TTransferAbort::BAD_RANGE;
            return false;
        }
        startedAt_ = from_;
        return true;
    }
    // An error page, or an answer that is not the file: finish() reads the
    // status, and the bytes must not land among the file's.
    discard_ = true;
    return true;
}

size_t TTransfer::HeaderCallback(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TTransfer*>(user);
    const size_t bytes = size * count;
    // The copy may fail to allocate; no exception may leave here (C frames),
    // and a header that cannot be read ends the transfer.
    try {
        const std::string line(data, bytes);
        ReadHeaderLine(line, &transfer->contentLength_, &transfer->cloudflare_, &transfer->encoded_);
        std::string value;
        if (line.size() > 5 && (line.starts_with("HTTP/") || line.starts_with("http/"))) {
            const size_t space = line.find(' ');
            transfer->status_ = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
            transfer->hasRange_ = false;
            transfer->tag_.clear();
            transfer->bodySeen_ = false;
            transfer->discard_ = false;
        } else if (HeaderIs(line, "content-range", &value)) {
            transfer->hasRange_ = ParseContentRange(value, &transfer->rangeFirst_, &transfer->rangeLast_,
                                                    &transfer->rangeTotal_);
        } else if (HeaderIs(line, "etag", &value)) {
            transfer->tag_ = value;
        }
        if (transfer->headerObserver_) {
            transfer->headerObserver_(line);
        }
    } catch (...) {
        transfer->abort_ = TTransferAbort::FAILED;
        return 0;
    }
    return bytes;
}

// Called by libcurl about once a second and with every piece; enforces the
// rate rule and ends a cancelled transfer. Non-zero ends the transfer.
int TTransfer::RateCallback(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<TTransfer*>(user);
    if (transfer->cancel_ && transfer->cancel_->load()) {
        transfer->abort_ = TTransferAbort::FAILED;
        return 1;
    }
    // Held back by the rate limit: no rule counts this time.
    if (transfer->held_) {
        return 0;
    }
    const TClock::time_point now = TClock::now();
    if (!transfer->measuring_) {
        if (received == 0 && !transfer->due_->load()) {
            return 0;
        }
        transfer->measuring_ = true;
        transfer->measuredSince_ = now;
        transfer->measuredFrom_ = static_cast<unsigned long long>(received);
        transfer->windowStart_ = now;
        transfer->windowBytes_ = static_cast<unsigned long long>(received);
        transfer->lastMove_ = now;
        transfer->lastBytes_ = static_cast<unsigned long long>(received);
    }
    if (transfer->ownStall_) {
        // libcurl's stall rule would count from the transfer's creation (or
        // the time a rate limit holds it), so such a transfer keeps its own.
        if (static_cast<unsigned long long>(received) > transfer->lastBytes_) {
            transfer->lastBytes_ = static_cast<unsigned long long>(received);
            transfer->lastMove_ = now;
        } else if (now - transfer->lastMove_ >= std::chrono::seconds(STALL_SECONDS)) {
            transfer->abort_ = TTransferAbort::TOO_SLOW;
            return 1;
        }
    }
    if (now - transfer->windowStart_ < rateWindow) {
        return 0;
    }
    const unsigned long long moved = static_cast<unsigned long long>(received) - transfer->windowBytes_;
    const unsigned long long needed =
        minimumRate *
        static_cast<unsigned long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->windowStart_).count()) /
        1000;
    if (moved < needed) {
        transfer->abort_ = TTransferAbort::TOO_SLOW;
        return 1;
    }
    transfer->windowStart_ = now;
    transfer->windowBytes_ = static_cast<unsigned long long>(received);
    return 0;
}

bool TTransfer::lagging() const {
    if (!measuring_) {
        return false;
    }
    // While held, the rules' clocks stand still.
    const TClock::time_point now = held_ ? heldSince_ : TClock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart_).count();
    if (elapsed * 2 < rateWindow.count()) {
        return false;
    }
    const unsigned long long needed = minimumRate * static_cast<unsigned long long>(elapsed) / 1000;
    return received_ - std::min(received_, windowBytes_) < needed;
}

unsigned long long TTransfer::measuredRate() const {
    if (!measuring_) {
        return 0;
    }
    const TClock::time_point now = held_ ? heldSince_ : TClock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - measuredSince_).count();
    const unsigned long long bytes = received_ - std::min(received_, measuredFrom_);
    return bytes * 1000 / static_cast<unsigned long long>(std::max<long long>(elapsed, 1));
}

bool SetRateRule(unsigned long long bytesPerSecond, long windowMilliseconds) {
    if (RefuseLate(LiveTransfers().load() > 0, "update::SetRateRule", "a transfer runs")) {
        return false;
    }
    minimumRate = bytesPerSecond;
    rateWindow = std::chrono::milliseconds(windowMilliseconds);
    return true;
}

bool SetCertificateAuthorities(const std::string& file) {
    if (RefuseLate(LiveTransfers().load() > 0, "update::SetCertificateAuthorities", "a transfer runs")) {
        return false;
    }
    CertificateAuthorities() = file;
    return true;
}

}  // namespace update
