// One window per install folder: a launcher about to show its window first
// asks a window already showing that folder, in any process of this user,
// to come to the front instead, over a local socket named after the folder.
//
// TWindowClaim lives on the GUI thread with the window it claims the folder
// for; the QCoreApplication must exist. Nothing here reports a failure: a
// name that cannot be listened on leaves a window that a second start cannot
// reach (it then shows its own, as without the claim), and of two launchers
// started at the same instant both may show one; the folder lock still lets
// only one of them update.
#pragma once

#include <QString>

#include <memory>
#include <string>

class QLocalServer;
class QWidget;

namespace launcher {

// The local socket's name for `installFolder` (engine path): one per
// folder, short enough for every platform's socket paths.
QString WindowServerName(const std::wstring& installFolder);

class TWindowClaim {
public:
    TWindowClaim();
    ~TWindowClaim();
    TWindowClaim(const TWindowClaim&) = delete;
    TWindowClaim& operator=(const TWindowClaim&) = delete;

    // True when another launcher's window answered on `name` and was asked
    // to come to the front: the caller then shows no window of its own.
    // Otherwise false, and from now on (until destroyed) every later ask on
    // `name` shows `window`, raises and activates it.
    // REQUIRES: window is not null and outlives this object.
    [[nodiscard]] bool raiseOtherOrClaim(const QString& name, QWidget* window);

private:
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace launcher
