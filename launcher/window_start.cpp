/*
 * Runs the launcher's window, unless SelfInstall hands the start over to the installed launcher
 * first. The backend and the window live inside one block with the Qt application, and its event
 * loop supplies the exit code. A screenshot run differs only in that a timer renders the hidden
 * window and then ends the loop.
 */
#include "launcher/window_start.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <memory>

#include "launcher/backend.h"
#include "launcher/self_install.h"
#include "platform/disk.h"
#include "platform/install.h"
#include "ui/launcher_window.h"

namespace launcher {

namespace {

const int SCREENSHOT_DELAY_MS = 4000;

}  // namespace

int RunWindowRoad(const TLaunchOptions& options, const std::wstring& forwarded, int& argc, char** argv) {
    if (!options.noInstall && SelfInstall(options, forwarded)) {
        return 0;
    }
    if (!options.noInstall &&
        disk::SamePath(install::FolderOf(install::ProgramPath()), options.dir + L"\\launcher")) {
        install::MakeShortcuts(install::LauncherPath(options.dir));
    }

    int code = 0;
    {
        QApplication application(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Brevarn"));
        QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/skin/brevarn.png")));
        QGuiApplication::setDesktopFileName(QStringLiteral("brevarn"));

        // The window keeps a plain pointer to the backend, so the backend is made first; it starts
        // only once the window exists.
        auto backend = std::make_unique<TBackend>(options);
        auto window = std::make_unique<TLauncherWindow>(backend.get());
        backend->start();
        if (options.screenshot.isEmpty()) {
            window->show();
        } else {
            // The plain pointer stays valid because the window is destroyed only after exec
            // returns.
            TLauncherWindow* shown = window.get();
            const QString path = options.screenshot;
            QTimer::singleShot(SCREENSHOT_DELAY_MS, [shown, path] {
                (void)shown->grab().save(path);
                QCoreApplication::quit();
            });
        }
        code = application.exec();
        // The window reads the backend, so it goes first; the application last.
        window.reset();
        backend.reset();
    }
    return LeaveProcess(code);
}

}  // namespace launcher
