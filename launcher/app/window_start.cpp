#include "launcher/app/window_start.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "launcher/app/one_window.h"
#include "launcher/backend/backend.h"
#include "launcher/log.h"
#include "launcher/self_install.h"
#include "launcher/startup.h"
#include "platform/disk.h"
#include "platform/install.h"
#include "ui/launcher_window.h"
#include "update/layout.h"

namespace launcher {

namespace {

const int SCREENSHOT_DELAY_MS = 4000;

// The application, backend and window until the event loop ends. `refusal`
// empty: the first run starts; otherwise the backend shows the refusal, and
// `*handedOver` (when given) tells whether the player chose another folder.
int RunWindow(const TLaunchOptions& options, const std::string& refusal, int& argc, char** argv,
              bool* handedOver = nullptr) {
    int code = 0;
    {
        QApplication application(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Brevarn"));
        QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/skin/brevarn.png")));
        QGuiApplication::setDesktopFileName(QStringLiteral("brevarn"));

        auto backend = std::make_unique<TBackend>(options);
        auto window = std::make_unique<TLauncherWindow>(backend.get());
        // A window already showing this folder comes to the front instead
        // (a refused folder, or a picture taken offscreen, claims nothing).
        TWindowClaim claim;
        if (refusal.empty() && options.screenshot.empty() &&
            claim.raiseOtherOrClaim(WindowServerName(options.dir), window.get())) {
            WriteLog("brought the window of the launcher already running to the front");
            window.reset();
            backend.reset();
            return 0;
        }
        double paused = 0;
        if (refusal.empty() && SavedPause(options.dir, &paused)) {
            // The player paused the update in an earlier window: it waits
            // for Resume.
            backend->showPaused(paused);
        } else if (refusal.empty()) {
            backend->start();
        } else {
            backend->refuse(QString::fromStdString(refusal));
        }
        if (options.screenshot.empty()) {
            window->show();
        } else {
            TLauncherWindow* shown = window.get();
            const QString path = QString::fromStdWString(options.screenshot);
            QTimer::singleShot(SCREENSHOT_DELAY_MS, [shown, path] {
                if (shown->grab().save(path)) {
                    QCoreApplication::quit();
                    return;
                }
                // A script that asked for the picture must not take a missing
                // file for success.
                std::fprintf(stderr, "BrevarnLauncher: the screenshot could not be saved to %s\n",
                             path.toUtf8().constData());
                QCoreApplication::exit(1);
            });
        }
        code = application.exec();
        if (handedOver) {
            *handedOver = backend->handedOver();
        }
        // The window reads the backend, so it goes first; the application last.
        window.reset();
        backend.reset();
    }
    return LeaveProcess(code);
}

}  // namespace

int RunWindowRoad(const TLaunchOptions& options, int& argc, char** argv) {
    if (!options.noInstall && SelfInstall(options, ForwardedArguments(options))) {
        return 0;
    }
    if (!options.noInstall &&
        disk::SamePath(install::FolderOf(install::ProgramPath()), update::LauncherFolder(options.dir))) {
        install::MakeShortcuts(install::LauncherPath(options.dir));
    }
    return RunWindow(options, std::string(), argc, argv);
}

int RunRefusedWindow(const TLaunchOptions& options, const std::string& refusal, int& argc, char** argv) {
    bool handedOver = false;
    const int code = RunWindow(options, refusal, argc, argv, &handedOver);
    // The launcher on the chosen folder goes on: nothing was refused after all.
    return handedOver ? code : 1;
}

}  // namespace launcher
