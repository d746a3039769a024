/*
 * Serves files over HTTP/2 with TLS and paces the answers to a configured behaviour. start() opens
 * the listener and a thread that accepts clients; each client gets a thread with its own
 * TConnection, whose loop feeds received bytes to nghttp2, submits the responses that are due,
 * refills the line's allowance and writes what is ready. nghttp2 calls back into the connection:
 * the header and frame callbacks build the streams, and ReadBody hands out body bytes or defers a
 * stream that must wait. Connections share the request list under the mutex and two atomic flags.
 */
#include "tests/support/h2_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/loopback_socket.h"

namespace support {

namespace {

using TClock = std::chrono::steady_clock;

// How long the connection loop waits for the client before it looks at its
// own schedule again.
constexpr int POLL_MILLISECONDS = 5;
// A rate-limited body goes out in pieces of this size, so streams sent round
// robin interleave finely.
constexpr size_t LIMITED_PIECE = 1024;

// Agrees on h2 during the handshake. The protocol list is length-prefixed: one byte of value 2,
// then the two letters, hence the size 3. A client that does not offer h2 gets a fatal alert, so
// SSL_accept fails and no session starts.
int SelectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
             unsigned int inLength, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, reinterpret_cast<const unsigned char*>("\x02h2"), 3, in,
                              inLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// One client connection: TLS, an nghttp2 server session and the shaped line.
class TH2Server::TConnection {
public:
    TConnection(TH2Server& server, int socket) : server_(server), socket_(socket) {}

    // Runs the connection's whole life on the calling thread. SSL_set_fd leaves the socket's
    // ownership here, so it is closed separately, after SSL_free.
    void serve() {
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(server_.context_));
        SSL_set_fd(ssl, socket_);
        ssl_ = ssl;
        if (SSL_accept(ssl) == 1) {
            run();
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        close(socket_);
    }

private:
    // One request and its response. It becomes complete, then submitted once `due` has passed, and
    // is finished when `sent` reaches the body's size.
    struct TStream {
        std::string path;
        std::string body;
        size_t sent = 0;
        int status = 200;
        TClock::time_point due;
        bool submitted = false;
        bool complete = false;  // the request arrived whole
    };

    void run() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnClose);
        nghttp2_session_server_new(&session_, callbacks, this);
        // The session has its own copy of the callbacks by now.
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_.behaviour_.maxStreams}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
        lastRefill_ = TClock::now();
        // While the client is silent a pass lasts about one poll interval, so due times and the
        // allowance still move on. The refill comes before the send because ReadBody spends the
        // allowance there.
        while (!server_.stopping_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
            if (!receive()) break;
            submitDue();
            refill();
            for (const auto& [id, stream] : streams_) {
                // A deferred stream stays parked until it is resumed, so each pass wakes the
                // submitted ones and ReadBody decides again. For a stream that is not deferred the
                // call returns an error, which is ignored.
                if (stream.submitted) nghttp2_session_resume_data(session_, id);
            }
            if (!send()) break;
        }
        nghttp2_session_del(session_);
    }

    bool receive() {
        SSL* ssl = static_cast<SSL*>(ssl_);
        // Bytes that OpenSSL has already decrypted no longer show up in poll, so they are read
        // without waiting.
        if (SSL_pending(ssl) == 0) {
            pollfd waiting{socket_, POLLIN, 0};
            if (poll(&waiting, 1, POLL_MILLISECONDS) <= 0) return true;
        }
        unsigned char buffer[16384];
        const int count = SSL_read(ssl, buffer, sizeof buffer);
        if (count <= 0) return false;
        return nghttp2_session_mem_recv(session_, buffer, static_cast<size_t>(count)) >= 0;
    }

    // Writes out what nghttp2 has queued, running ReadBody on the way. Length 0 means that nothing
    // can go out now: all is sent, or the remaining streams are deferred. False ends the
    // connection.
    bool send() {
        SSL* ssl = static_cast<SSL*>(ssl_);
        for (;;) {
            const uint8_t* data = nullptr;
            const ssize_t length = nghttp2_session_mem_send(session_, &data);
            if (length < 0) return false;
            if (length == 0) return true;
            if (SSL_write(ssl, data, static_cast<int>(length)) <= 0) return false;
        }
    }

    // The line's allowance grows with time at the line's rate, never by more
    // than a tenth of a second's worth at once.
    void refill() {
        const TClock::time_point now = TClock::now();
        const double seconds = std::chrono::duration<double>(now - lastRefill_).count();
        // Moved on even for an unlimited line, so that a limit starting later gets no credit for
        // the time before.
        lastRefill_ = now;
        const unsigned long long rate = lineRate();
        if (rate == 0) return;
        // At 100000 bytes a second, 5 ms add 500 bytes and the total stops at 10000. At 5000 a
        // tenth would be 500, so the cap is one piece, 1024.
        allowance_ = std::min(allowance_ + seconds * static_cast<double>(rate),
                              std::max(static_cast<double>(rate) / 10, static_cast<double>(LIMITED_PIECE)));
    }

    // The rate that holds now, 0 meaning unlimited. bodyBytes_ counts all streams of this
    // connection together, so the slower rate starts at a total, not per response.
    unsigned long long lineRate() const {
        const TH2Behaviour& behaviour = server_.behaviour_;
        if (behaviour.slowerAfterBytes != 0 && bodyBytes_ >= behaviour.slowerAfterBytes) {
            return behaviour.slowerBytesPerSecond;
        }
        return behaviour.bytesPerSecond;
    }

    // Submits the response of every stream whose request is whole and whose delay has passed, in
    // stream order. A stream above the announced GOAWAY id stays unanswered.
    void submitDue() {
        const TClock::time_point now = TClock::now();
        for (auto& [id, stream] : streams_) {
            if (!stream.complete || stream.submitted || now < stream.due) continue;
            if (goawaySent_ && id > goawayLast_) continue;
            stream.submitted = true;
            const std::string status = std::to_string(stream.status);
            const std::string length = std::to_string(stream.body.size());
            nghttp2_nv headers[] = {
                {(uint8_t*)":status", (uint8_t*)status.c_str(), 7, status.size(), NGHTTP2_NV_FLAG_NONE},
                {(uint8_t*)"content-length", (uint8_t*)length.c_str(), 14, length.size(), NGHTTP2_NV_FLAG_NONE},
            };
            nghttp2_data_provider provider{};
            // nghttp2 copies the headers but keeps this pointer while it reads the body. Map nodes
            // do not move when other streams come or go, so it holds until OnClose erases the
            // stream.
            provider.source.ptr = &stream;
            provider.read_callback = ReadBody;
            nghttp2_submit_response(session_, id, headers, 2, &provider);
        }
    }

    // Runs when the client's side of a stream ends: records the path, loads the body and sets the
    // due time. Sending is left to submitDue.
    void requestComplete(int32_t id) {
        auto found = streams_.find(id);
        if (found == streams_.end()) return;
        TStream& stream = found->second;
        {
            std::lock_guard<std::mutex> lock(server_.mutex_);
            server_.requests_.push_back(stream.path);
        }
        std::ifstream file(server_.root_ + stream.path, std::ios::binary);
        if (file && stream.path.find("..") == std::string::npos) {
            std::ostringstream bytes;
            bytes << file.rdbuf();
            stream.body = bytes.str();
        } else {
            // The body stays empty, so the 404 goes out with content-length 0.
            stream.status = 404;
        }
        // Looks for another whole request with body bytes still to send, which this one would wait
        // behind.
        const bool queued = std::any_of(streams_.begin(), streams_.end(), [id](const auto& other) {
            return other.first != id && other.second.complete && other.second.sent < other.second.body.size();
        });
        // The exchange comes last, so only a request that is really queued uses up the flag, and
        // one reset serves for all connections of the server. `complete` stays false, so submitDue
        // passes the stream over until it closes.
        if (server_.behaviour_.resetFirstQueued && queued && !server_.resetDone_.exchange(true)) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            return;
        }
        stream.complete = true;
        stream.due = TClock::now() + std::chrono::milliseconds(server_.behaviour_.firstByteMilliseconds);
    }

    // In order: only the oldest unfinished response may send.
    bool mayMove(int32_t id) const {
        if (server_.behaviour_.order != TH2Behaviour::TOrder::IN_ORDER) return true;
        // With stream 1 done, 3 half sent and 5 submitted, the first match is 3: it may send and 5
        // is deferred. A stream still waiting out its delay is not submitted and holds nobody
        // back.
        for (const auto& [other, stream] : streams_) {
            if (stream.submitted && stream.sent < stream.body.size()) return other == id;
        }
        return true;
    }

    // Counts a finished body and announces GOAWAY once at the limit. It runs inside ReadBody, so
    // during a send; the submit calls only queue frames, which leaves streams_ unchanged while the
    // loops walk it.
    void bodyDone() {
        ++responses_;
        const unsigned limit = server_.behaviour_.goawayAfterResponses;
        if (limit != 0 && responses_ >= limit && !goawaySent_) {
            goawaySent_ = true;
            goawayLast_ = 0;
            // Submitted responses still finish. With 1 and 3 submitted and 5 waiting, the last id
            // is 3 and 5 is refused, which tells the client that it may retry it.
            for (const auto& [id, stream] : streams_) {
                if (stream.submitted) goawayLast_ = std::max(goawayLast_, id);
            }
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, goawayLast_, NGHTTP2_NO_ERROR, nullptr, 0);
            for (const auto& [id, stream] : streams_) {
                if (id > goawayLast_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            }
        }
    }

    // Supplies the next body bytes of one stream. DEFERRED parks the stream until run() resumes
    // it; an empty body skips both waits and ends at once with the EOF flag.
    static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buffer, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user) {
        auto* self = static_cast<TConnection*>(user);
        auto* stream = static_cast<TStream*>(source->ptr);
        size_t piece = std::min(length, stream->body.size() - stream->sent);
        if (piece > 0) {
            if (!self->mayMove(id)) return NGHTTP2_ERR_DEFERRED;
            if (self->lineRate() != 0) {
                // With 5000 bytes left and an allowance of 700.5, 700 go out and 0.5 is kept. An
                // allowance below 1 becomes 0 here and the stream waits.
                piece = std::min({piece, LIMITED_PIECE, static_cast<size_t>(self->allowance_)});
                if (piece == 0) return NGHTTP2_ERR_DEFERRED;
                self->allowance_ -= static_cast<double>(piece);
            }
        }
        std::copy_n(stream->body.data() + stream->sent, piece, buffer);
        stream->sent += piece;
        self->bodyBytes_ += piece;
        if (stream->sent == stream->body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            self->bodyDone();
        }
        return static_cast<ssize_t>(piece);
    }

    static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<TConnection*>(user);
        // Trailers arrive as HEADERS too; a fresh TStream for them would lose the path.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self->streams_[frame->hd.stream_id] = TStream();
        }
        return 0;
    }

    static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        auto* self = static_cast<TConnection*>(user);
        auto found = self->streams_.find(frame->hd.stream_id);
        if (found != self->streams_.end() && std::string(reinterpret_cast<const char*>(name), nameLength) == ":path") {
            found->second.path.assign(reinterpret_cast<const char*>(value), valueLength);
        }
        return 0;
    }

    static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<TConnection*>(user);
        // END_STREAM comes on HEADERS for a plain GET and on DATA after a request body. The header
        // fields have been reported by then, so the path is known.
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            self->requestComplete(frame->hd.stream_id);
        }
        return 0;
    }

    static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
        static_cast<TConnection*>(user)->streams_.erase(id);
        return 0;
    }

    TH2Server& server_;
    int socket_;
    void* ssl_ = nullptr;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, TStream> streams_;  // by stream id, so in the order they were opened
    // Body bytes that may go out now; a double, so that fractions of a byte add up over short
    // passes.
    double allowance_ = 0;
    TClock::time_point lastRefill_;
    unsigned long long bodyBytes_ = 0;
    unsigned responses_ = 0;
    bool goawaySent_ = false;
    int32_t goawayLast_ = 0;
};

TH2Server::TH2Server(std::string root, std::string certificate, std::string key, TH2Behaviour behaviour)
    : root_(std::move(root)), certificate_(std::move(certificate)), key_(std::move(key)), behaviour_(behaviour) {}

TH2Server::~TH2Server() {
    // Connection threads use the context, so they are joined before it is freed.
    stop();
    if (context_) SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

bool TH2Server::start(std::string* error) {
    // TLS writes to a client that already hung up (a transfer the launcher
    // dropped) must fail with EPIPE, not end the test process.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // Stored before the checks, so that the destructor frees it after a failed start too.
    context_ = context;
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificate_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = "the certificate or key cannot be loaded: " + certificate_;
        return false;
    }
    SSL_CTX_set_alpn_select_cb(context, SelectH2, nullptr);
    listener_ = BindLoopbackSocket(&port_);
    if (listener_ < 0 || listen(listener_, 16) != 0) {
        *error = "no port can be bound on 127.0.0.1";
        return false;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

// Joins the accepting thread first, so that no connection is added after the swap. A second call
// finds nothing to join or close. stopping_ stays set, so one object serves one run.
void TH2Server::stop() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    // Joined without the lock, because requestComplete takes it.
    for (std::thread& connection : connections) connection.join();
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    }
}

std::string TH2Server::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TH2Server::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TH2Server::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The timeout lets the loop notice stopping_ when no client comes.
        if (poll(&waiting, 1, 50) <= 0) continue;
        const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back([this, socket] { TConnection(*this, socket).serve(); });
    }
}

}  // namespace support
