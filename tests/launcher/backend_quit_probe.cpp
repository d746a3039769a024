// A launcher in miniature for the quit test: a backend whose run is stopped
// mid-download by a server that stops sending, and a player who quits then.
// Usage: backend_quit_probe <base url> <install folder>
// Prints "quitting <monotonic nanoseconds>" when it ends the event loop and
// ends the process the way the window road does. Exit code 3 if no download
// progress was seen within 20 seconds.
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <string>

#include "launcher/backend/backend.h"
#include "launcher/startup.h"
#include "platform/disk.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    launcher::TLaunchOptions options;
    options.url = argv[1];
    options.dir = disk::Wide(argv[2]);
    std::string refusal;
    if (!launcher::PrepareInstallFolder(&options, &refusal)) {
        std::printf("FAILED: %s\n", refusal.c_str());
        return 1;
    }
    int code = 0;
    {
        QCoreApplication app(argc, argv);
        TBackend backend(options);
        QObject::connect(&backend, &TBackend::changed, [&backend] {
            if (backend.phase == TBackend::Running && backend.progress > 0) {
                const auto now = std::chrono::steady_clock::now().time_since_epoch();
                std::printf("quitting %lld\n",
                            static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
                std::fflush(stdout);
                QCoreApplication::quit();
            }
        });
        QTimer::singleShot(20000, [] { QCoreApplication::exit(3); });
        backend.start();
        code = QCoreApplication::exec();
    }
    return launcher::LeaveProcess(code);
}
