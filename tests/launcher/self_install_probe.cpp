// The launcher's start-up up to its window, for the self-installation tests:
// the program's own start-up (launcher::Start), then the hand-over step. Where
// the real launcher would create its window, this one appends a mark line to
// "<install folder>/marks": "window <its own path>|<its arguments>".
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "launcher/options.h"
#include "launcher/self_install.h"
#include "launcher/start.h"
#include "platform/disk.h"
#include "platform/install.h"

int main(int argc, char** argv) {
    launcher::TRoads roads;
    roads.window = [argc, argv](const launcher::TLaunchOptions& options) {
        if (launcher::SelfInstall(options, launcher::ForwardedArguments(options))) {
            return 0;
        }
        std::string line = "window " + disk::Utf8(install::ProgramPath()) + "|";
        for (int i = 1; i < argc; ++i) {
            line += std::string(i > 1 ? " " : "") + argv[i];
        }
        line += "\n";
        const int fd = ::open(disk::Native(options.dir + L"/marks").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return 4;
        }
        ::close(fd);
        return 0;
    };
    return launcher::Start(argc, argv, roads);
}
