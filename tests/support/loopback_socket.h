// TCP sockets on 127.0.0.1 for tests that need a listener of their own, a
// port that refuses connections, or a port that nothing listens on. Plain
// functions without state; any thread may call them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// 127.0.0.1 with `port`, ready for bind or connect.
inline sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A socket bound to `*port` of 127.0.0.1, not listening, closed across exec so
// that programs a test starts do not hold it; -1 on failure. `*port` 0 lets
// the system pick a free port, which is written back.
inline int BindLoopbackSocket(int* port) {
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        return -1;
    }
    if (*port != 0) {
        // Connections of a server that just stopped linger in TIME_WAIT on
        // its port, which would otherwise refuse the bind for a while.
        int reuse = 1;
        setsockopt(socketFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    }
    sockaddr_in address = LoopbackAddress(*port);
    socklen_t length = sizeof address;
    if (bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(socketFd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return socketFd;
}
