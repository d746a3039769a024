// latency_proxy: a TCP forwarder on 127.0.0.1 that delays every piece of
// data by a fixed one-way time in each direction, for benchmarks and tests
// that need a player's round-trip time without kernel features (netem).
//
//   latency_proxy --target PORT --delay-ms MS [--listen PORT] [--no-handshake]
//                 [--bandwidth BYTES_PER_SECOND]
//
// Listens on 127.0.0.1:PORT (0, the default, picks a free port), prints the
// port and a line feed on standard output once it accepts connections, and
// forwards each connection to 127.0.0.1:<target>. Bytes read from one side
// are written to the other no earlier than MS milliseconds later; bandwidth
// is not limited (reading stops only while 64 MiB wait in one direction). A
// side's end of data (FIN) is passed on after the same delay; a reset or an
// error closes both sides at once. The connection to the proxy itself is made
// at once on loopback, so by default the client's first bytes are held back
// one round trip more, as the TCP handshake with a distant server would; with
// --no-handshake they are not. With --bandwidth each direction of each
// connection is a line of that many bytes a second: a piece is due once the
// line has carried it, plus the delay, and the proxy holds little more than
// the line's worth of bytes, so that a sender feels the line as TCP would
// make it. Runs until killed. One thread, epoll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <string>

namespace {

using TClock = std::chrono::steady_clock;

const size_t READ_SIZE = 256 * 1024;
const size_t QUEUE_LIMIT = 64u << 20;

struct TSettings {
    int listenPort = 0;
    int targetPort = 0;
    TClock::duration delay{};
    bool handshake = true;
    double bandwidth = 0;  // bytes a second per direction; 0: unlimited

    // Bytes one direction may hold before the proxy stops reading.
    size_t queueLimit() const {
        if (bandwidth == 0) {
            return QUEUE_LIMIT;
        }
        const double seconds = std::chrono::duration<double>(delay).count() + 0.2;
        return std::max<size_t>(64 * 1024, static_cast<size_t>(bandwidth * seconds));
    }
    // Bytes read at once: a twentieth of a second's worth on a limited line.
    size_t readSize() const {
        if (bandwidth == 0) {
            return READ_SIZE;
        }
        return std::clamp<size_t>(static_cast<size_t>(bandwidth / 20), 1024, READ_SIZE);
    }
};

// Bytes read from one side, due on the other side at `due`; `end` marks the
// sender's end of data.
struct TChunk {
    TClock::time_point due;
    std::string bytes;
    size_t written = 0;
    bool end = false;
};

// One direction of a connection: from `from` to `to`.
struct TDirection {
    int from = -1;
    int to = -1;
    std::deque<TChunk> queue;
    size_t queued = 0;         // bytes in `queue` not yet written
    bool readClosed = false;   // the end of data was read from `from`
    bool writeClosed = false;  // ... and passed on to `to`
    bool blocked = false;      // `to` refused more bytes; wait until writable
    // When the line has carried every byte read so far (--bandwidth).
    TClock::time_point lineFree;
    // The earliest moment a chunk of this direction may be due (the modelled
    // handshake for the client's first bytes).
    TClock::time_point notBefore;
};

struct TConnection {
    int client = -1;
    int server = -1;
    TDirection up;    // client to server
    TDirection down;  // server to client
    bool broken = false;
    uint32_t clientEvents = 0;
    uint32_t serverEvents = 0;
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "latency_proxy: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: latency_proxy --target PORT --delay-ms MS [--listen PORT] [--no-handshake] "
                 "[--bandwidth BYTES_PER_SECOND]\n");
    std::exit(2);
}

TSettings ReadSettings(int argc, char** argv) {
    TSettings settings;
    bool haveTarget = false;
    bool haveDelay = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-handshake") {
            settings.handshake = false;
            continue;
        }
        if (i + 1 >= argc) {
            Usage();
        }
        char* end = nullptr;
        const double value = std::strtod(argv[++i], &end);
        if (*end != '\0' || value < 0) {
            Usage();
        }
        if (option == "--target") {
            settings.targetPort = static_cast<int>(value);
            haveTarget = true;
        } else if (option == "--listen") {
            settings.listenPort = static_cast<int>(value);
        } else if (option == "--bandwidth") {
            settings.bandwidth = value;
        } else if (option == "--delay-ms") {
            settings.delay = std::chrono::duration_cast<TClock::duration>(
                std::chrono::duration<double, std::milli>(value));
            haveDelay = true;
        } else {
            Usage();
        }
    }
    if (!haveTarget || !haveDelay || settings.targetPort <= 0 || settings.targetPort > 65535 ||
        settings.listenPort < 0 || settings.listenPort > 65535) {
        Usage();
    }
    return settings;
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void Tune(int fd) {
    // Small pieces (TLS records, request lines) must not wait for more data.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int Listen(int port, int* boundPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Fail("socket");
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = Loopback(port);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    *boundPort = ntohs(address.sin_port);
    return fd;
}

// A connection to the target, or -1. Blocking: on loopback it is immediate.
int ConnectTarget(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const sockaddr_in address = Loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class TProxy {
public:
    TProxy(const TSettings& settings, int listener) : settings_(settings), listener_(listener) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            Fail("epoll_create1");
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;  // the listener
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) != 0) {
            Fail("epoll_ctl");
        }
    }

    [[noreturn]] void run() {
        epoll_event events[64];
        for (;;) {
            const int count = epoll_wait(epoll_, events, 64, timeoutMs());
            if (count < 0 && errno != EINTR) {
                Fail("epoll_wait");
            }
            for (int i = 0; i < count; ++i) {
                if (events[i].data.ptr == nullptr) {
                    acceptAll();
                    continue;
                }
                auto* side = static_cast<TSide*>(events[i].data.ptr);
                TConnection& c = *side->connection;
                if (events[i].events & EPOLLERR) {
                    c.broken = true;
                }
                if (events[i].events & (EPOLLIN | EPOLLHUP)) {
                    receive(c, side->isClient ? c.up : c.down);
                }
                if (events[i].events & EPOLLOUT) {
                    (side->isClient ? c.down : c.up).blocked = false;
                }
            }
            for (auto it = connections_.begin(); it != connections_.end();) {
                deliver(it->connection, it->connection.up);
                deliver(it->connection, it->connection.down);
                if (finished(it->connection)) {
                    closeConnection(it->connection);
                    it = connections_.erase(it);
                } else {
                    updateInterest(*it);
                    ++it;
                }
            }
        }
    }

private:
    struct TSide {
        TConnection* connection;
        bool isClient;
    };
    // A connection with the two epoll handles that point into it; list nodes
    // keep their address, which epoll holds.
    struct TEntry {
        TConnection connection;
        TSide clientSide{};
        TSide serverSide{};
    };

    void acceptAll() {
        for (;;) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            const int server = ConnectTarget(settings_.targetPort);
            if (server < 0) {
                close(client);
                continue;
            }
            Tune(client);
            Tune(server);
            TEntry& entry = connections_.emplace_back();
            TConnection& c = entry.connection;
            c.client = client;
            c.server = server;
            c.up.from = client;
            c.up.to = server;
            c.down.from = server;
            c.down.to = client;
            const TClock::time_point now = TClock::now();
            // SYN and SYN-ACK would take one round trip before the client
            // could send anything.
            c.up.notBefore = settings_.handshake ? now + 2 * settings_.delay : now;
            c.down.notBefore = now;
            entry.clientSide = {&c, true};
            entry.serverSide = {&c, false};
            watch(client, &entry.clientSide, &c.clientEvents, EPOLLIN);
            watch(server, &entry.serverSide, &c.serverEvents, EPOLLIN);
        }
    }

    void receive(TConnection& c, TDirection& d) {
        if (d.readClosed || c.broken || d.queued >= settings_.queueLimit()) {
            return;
        }
        TChunk chunk;
        chunk.bytes.resize(settings_.readSize());
        const ssize_t got = recv(d.from, chunk.bytes.data(), chunk.bytes.size(), 0);
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                c.broken = true;
            }
            return;
        }
        const TClock::time_point now = TClock::now();
        chunk.due = std::max(now, d.notBefore) + settings_.delay;
        if (got == 0) {
            chunk.bytes.clear();
            chunk.end = true;
            d.readClosed = true;
        } else {
            chunk.bytes.resize(static_cast<size_t>(got));
            d.queued += chunk.bytes.size();
        }
        if (settings_.bandwidth > 0) {
            const TClock::time_point start = std::max({now, d.notBefore, d.lineFree});
            d.lineFree = start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(
                                     static_cast<double>(chunk.bytes.size()) / settings_.bandwidth));
            chunk.due = std::max(chunk.due, d.lineFree + settings_.delay);
        }
        d.queue.push_back(std::move(chunk));
    }

    // Writes every chunk that is due, in order, until the receiver is full.
    void deliver(TConnection& c, TDirection& d) {
        const TClock::time_point now = TClock::now();
        while (!c.broken && !d.blocked && !d.queue.empty() && d.queue.front().due <= now) {
            TChunk& chunk = d.queue.front();
            if (chunk.end) {
                shutdown(d.to, SHUT_WR);
                d.writeClosed = true;
                d.queue.pop_front();
                continue;
            }
            const ssize_t sent = send(d.to, chunk.bytes.data() + chunk.written,
                                      chunk.bytes.size() - chunk.written, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    d.blocked = true;
                } else if (errno != EINTR) {
                    c.broken = true;
                }
                return;
            }
            chunk.written += static_cast<size_t>(sent);
            d.queued -= static_cast<size_t>(sent);
            if (chunk.written == chunk.bytes.size()) {
                d.queue.pop_front();
            }
        }
    }

    static bool finished(const TConnection& c) {
        return c.broken || (c.up.writeClosed && c.down.writeClosed);
    }

    // Reads only while the direction has room, writes are watched only while
    // the receiver is full. A socket with nothing to watch leaves the set, or
    // a hang-up that epoll always reports would wake the loop until the
    // connection ends.
    void updateInterest(TEntry& entry) {
        TConnection& c = entry.connection;
        watch(c.client, &entry.clientSide, &c.clientEvents,
              (!c.up.readClosed && c.up.queued < settings_.queueLimit() ? EPOLLIN : 0u) |
                  (c.down.blocked ? EPOLLOUT : 0u));
        watch(c.server, &entry.serverSide, &c.serverEvents,
              (!c.down.readClosed && c.down.queued < settings_.queueLimit() ? EPOLLIN : 0u) |
                  (c.up.blocked ? EPOLLOUT : 0u));
    }

    void watch(int fd, TSide* side, uint32_t* current, uint32_t wanted) {
        if (wanted == *current) {
            return;
        }
        epoll_event event{};
        event.events = wanted;
        event.data.ptr = side;
        if (wanted == 0) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &event);
        } else {
            epoll_ctl(epoll_, *current == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
        }
        *current = wanted;
    }

    void closeConnection(TConnection& c) {
        if (c.broken) {
            // Pass the failure on as a reset rather than as a clean end.
            linger reset{1, 0};
            setsockopt(c.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            setsockopt(c.server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        close(c.client);
        close(c.server);
    }

    // Until the earliest chunk that waits only for its time; -1 when none.
    int timeoutMs() const {
        bool any = false;
        TClock::time_point earliest{};
        for (const TEntry& entry : connections_) {
            for (const TDirection* d : {&entry.connection.up, &entry.connection.down}) {
                if (!d->blocked && !d->queue.empty() && (!any || d->queue.front().due < earliest)) {
                    earliest = d->queue.front().due;
                    any = true;
                }
            }
        }
        if (!any) {
            return -1;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - TClock::now());
        return static_cast<int>(std::max<long long>(0, wait.count()));
    }

    TSettings settings_;
    int listener_;
    int epoll_ = -1;
    std::list<TEntry> connections_;
};

}  // namespace

int main(int argc, char** argv) {
    const TSettings settings = ReadSettings(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    int port = 0;
    const int listener = Listen(settings.listenPort, &port);
    std::printf("%d\n", port);
    std::fflush(stdout);
    TProxy proxy(settings, listener);
    proxy.run();
}
