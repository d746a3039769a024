// The latency proxy, run as the built program between a test client and an
// echo server on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The proxy as a child process; killed and reaped by the destructor.
class TProxy {
public:
    explicit TProxy(std::vector<std::string> arguments) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            close(pipeFds[1]);
            std::vector<char*> argv = {const_cast<char*>(LATENCY_PROXY)};
            for (std::string& argument : arguments) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            execv(LATENCY_PROXY, argv.data());
            _exit(127);
        }
        close(pipeFds[1]);
        // The first line is the port, written once the proxy listens.
        std::string line;
        char c = 0;
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(pipeFds[0]);
        port_ = line.empty() ? -1 : std::stoi(line);
    }
    ~TProxy() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    TProxy(const TProxy&) = delete;
    TProxy& operator=(const TProxy&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = -1;
};

// Echoes every connection until the client's end of data, then ends its own.
// With `resetAfterFirstPiece` it instead answers the first piece with a reset.
class TEchoServer {
public:
    explicit TEchoServer(bool resetAfterFirstPiece = false) : reset_(resetAfterFirstPiece) {
        listener_ = BindLoopbackSocket(&port_);
        if (listener_ < 0 || listen(listener_, 16) != 0) {
            port_ = -1;
            return;
        }
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    ~TEchoServer() {
        shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        for (std::thread& worker : workers_) {
            worker.join();
        }
        close(listener_);
    }
    TEchoServer(const TEchoServer&) = delete;
    TEchoServer& operator=(const TEchoServer&) = delete;
    int port() const { return port_; }

private:
    void acceptAll() {
        for (;;) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            workers_.emplace_back([this, fd] { echo(fd); });
        }
    }
    void echo(int fd) {
        std::vector<char> buffer(65536);
        for (;;) {
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                break;
            }
            if (reset_) {
                linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t n = send(fd, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                if (n <= 0) {
                    close(fd);
                    return;
                }
                sent += n;
            }
        }
        shutdown(fd, SHUT_WR);
        close(fd);
    }

    bool reset_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// A connected client socket with a 10-second receive limit, so that a
// faulty proxy fails the test instead of hanging it.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = LoopbackAddress(port);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly `length` bytes, or fewer when the stream ends or fails.
std::string ReceiveSome(int fd, size_t length) {
    std::string bytes(length, '\0');
    size_t got = 0;
    while (got < length) {
        const ssize_t n = recv(fd, bytes.data() + got, length - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::string ReceiveToEnd(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

std::string PseudoRandom(size_t length, uint64_t seed) {
    std::string bytes(length, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return bytes;
}

long long MillisecondsSince(TClock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(TClock::now() - start).count();
}

// A round trip takes at least the delay in each direction, and the first one
// of a connection also the modelled handshake, unless that is turned off.
TEST(LatencyProxy, RoundTripsTakeTheDelayEachWay) {
    TEchoServer server;
    ASSERT_GT(server.port(), 0);
    const struct {
        bool handshake;
        long long firstRoundTrip;
    } cases[] = {{true, 4 * 40}, {false, 2 * 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handshake ? "with handshake" : "without handshake");
        std::vector<std::string> arguments = {"--target", std::to_string(server.port()), "--delay-ms", "40"};
        if (!c.handshake) {
            arguments.push_back("--no-handshake");
        }
        TProxy proxy(arguments);
        ASSERT_GT(proxy.port(), 0);

        const TClock::time_point connected = TClock::now();
        const int fd = Connect(proxy.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "ping"));
        EXPECT_EQ(ReceiveSome(fd, 4), "ping");
        EXPECT_GE(MillisecondsSince(connected), c.firstRoundTrip);

        const TClock::time_point second = TClock::now();
        ASSERT_TRUE(SendAll(fd, "pong"));
        EXPECT_EQ(ReceiveSome(fd, 4), "pong");
        EXPECT_GE(MillisecondsSince(second), 2 * 40);
        close(fd);
    }
}

// Several connections at once, megabytes each way: every byte arrives in
// order on its own connection, and each side's end of data is passed on.
TEST(LatencyProxy, ConnectionsCarryTheirBytesIntactAndEnd) {
    TEchoServer server;
    ASSERT_GT(server.port(), 0);
    TProxy proxy({"--target", std::to_string(server.port()), "--delay-ms", "5"});
    ASSERT_GT(proxy.port(), 0);

    const size_t CONNECTIONS = 4;
    std::vector<std::string> sent(CONNECTIONS);
    std::vector<std::string> received(CONNECTIONS);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < CONNECTIONS; ++i) {
        sent[i] = PseudoRandom((6u << 20) + i * 4099, i + 1);
        clients.emplace_back([&, i] {
            const int fd = Connect(proxy.port());
            if (fd < 0) {
                return;
            }
            std::thread writer([&, fd] {
                SendAll(fd, sent[i]);
                shutdown(fd, SHUT_WR);
            });
            received[i] = ReceiveToEnd(fd);
            writer.join();
            close(fd);
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (size_t i = 0; i < CONNECTIONS; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        EXPECT_EQ(received[i].size(), sent[i].size());
        EXPECT_TRUE(received[i] == sent[i]);
    }
}

// A limited line carries its bandwidth and no more, each way, and every byte
// arrives intact: 120,000 bytes at 100,000 bytes a second take at least 1.2 s
// to go to the echo server and come back.
TEST(LatencyProxy, ABandwidthLimitsEachDirection) {
    TEchoServer server;
    ASSERT_GT(server.port(), 0);
    TProxy proxy({"--target", std::to_string(server.port()), "--delay-ms", "5", "--no-handshake", "--bandwidth",
                  "100000"});
    ASSERT_GT(proxy.port(), 0);
    const std::string sent = PseudoRandom(120000, 7);
    const TClock::time_point start = TClock::now();
    const int fd = Connect(proxy.port());
    ASSERT_GE(fd, 0);
    std::thread writer([&sent, fd] {
        SendAll(fd, sent);
        shutdown(fd, SHUT_WR);
    });
    const std::string received = ReceiveToEnd(fd);
    writer.join();
    close(fd);
    EXPECT_TRUE(received == sent);
    EXPECT_GE(MillisecondsSince(start), 1200);
}

// A target that refuses, or one that resets the connection, ends the client's
// connection instead of leaving it open.
TEST(LatencyProxy, FailuresOnTheServerSideEndTheClientsConnection) {
    TEchoServer resetting(true);
    ASSERT_GT(resetting.port(), 0);
    int refusingPort = 0;
    const int refusing = BindLoopbackSocket(&refusingPort);  // bound, never listening
    ASSERT_GE(refusing, 0);

    for (int port : {refusingPort, resetting.port()}) {
        SCOPED_TRACE(port == refusingPort ? "refusing target" : "resetting target");
        TProxy proxy({"--target", std::to_string(port), "--delay-ms", "5"});
        ASSERT_GT(proxy.port(), 0);
        const int fd = Connect(proxy.port());
        ASSERT_GE(fd, 0);
        SendAll(fd, "hello");
        char byte = 0;
        errno = 0;
        const ssize_t got = recv(fd, &byte, 1, 0);
        EXPECT_LE(got, 0);
        EXPECT_NE(errno, EAGAIN) << "the connection stayed open until the receive limit";
        close(fd);
    }
    close(refusing);
}

}  // namespace
