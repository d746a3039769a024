// A server that answers 200 and then stops sending. The transfer can only end
// through the low-speed limit, which takes 30 seconds, hence its own
// executable with the label "slow".
#include "update/http.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/loopback_socket.h"

namespace {

TEST(HttpGetStall, StallAfterTheHeadersBreaksOff) {
    int port = 0;
    const int listener = BindLoopbackSocket(&port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 1), 0);

    // Sends the headers and a first few body bytes, then nothing, and holds the
    // connection open until the client gives up.
    std::thread server([listener] {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            request.append(buffer, static_cast<size_t>(got));
        }
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes";
        if (send(connection, response.data(), response.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(response.size())) {
            while (recv(connection, buffer, sizeof buffer, 0) > 0) {
            }
        }
        close(connection);
    });

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/launcher/package.json";
    std::string body;
    std::string error;
    unsigned long long received = 0;
    const bool ok = update::HttpGet(url, &body, [&](unsigned long long got, unsigned long long) { received = got; },
                                    &error);
    // Wakes the server thread if the client never connected.
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "the download broke off: " + url);
    EXPECT_EQ(received, 11u);
    EXPECT_EQ(body, "");
}

}  // namespace
