// The harness's nginx: a port that another program holds fails the start
// with a sentence that says so, instead of a test talking to that program.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/support/loopback_socket.h"

namespace e2e {
namespace {

// Another program on a port: `*port` is where; it stays until the object goes.
using THolder = std::function<std::shared_ptr<void>(const std::string& folder, int* port)>;

TEST(Nginx, APortHeldByAnotherProgramFailsTheStart) {
    const struct {
        const char* name;
        THolder hold;
    } rows[] = {
        {"an HTTP server that answers every request",
         [](const std::string& folder, int* port) -> std::shared_ptr<void> {
             auto server = std::make_shared<support::TScriptedServer>(folder);
             std::string error;
             if (!server->start(&error)) {
                 ADD_FAILURE() << error;
                 return nullptr;
             }
             *port = server->port();
             return server;
         }},
        {"a listener that never answers",
         [](const std::string&, int* port) -> std::shared_ptr<void> {
             *port = 0;
             const int fd = BindLoopbackSocket(port);
             if (fd < 0 || listen(fd, 16) != 0) {
                 ADD_FAILURE() << "no listener";
                 return nullptr;
             }
             return std::shared_ptr<void>(nullptr, [fd](void*) { close(fd); });
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        support::TTempFolder folder;
        WriteFile(folder / "root/launcher/index.html", "not the release");
        int port = 0;
        const std::shared_ptr<void> holder = row.hold(folder / "root", &port);
        ASSERT_GT(port, 0);
        TNginx nginx(folder / "nginx", folder / "root");
        std::string error;
        EXPECT_FALSE(nginx.start(&error, port));
        EXPECT_NE(error.find("127.0.0.1:" + std::to_string(port) + " is held by another program"), std::string::npos)
            << error;
        // A free port is still found.
        ASSERT_TRUE(nginx.start(&error)) << error;
        EXPECT_NE(nginx.port(), port);
        EXPECT_NE(nginx.head("/launcher/index.html").find(" 200 "), std::string::npos);
    }
}

}  // namespace
}  // namespace e2e
