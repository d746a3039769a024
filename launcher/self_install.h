// Self-installation: the launcher always works from its own copy inside the
// install folder ("<dir>\launcher\BrevarnLauncher.app"). A launcher started
// from anywhere else copies its bundle there when no installed launcher
// exists yet and hands over to the installed one.
//
// Main thread only, before the Qt application object exists. Logs
// "installed the launcher" after a copy and "the launcher could not be
// copied into the install folder" when a copy fails.
#pragma once

#include <string>

#include "launcher/options.h"

namespace launcher {

// The hand-over step of the window road. Returns true when the installed
// launcher was started with `forwarded` as its argument line (the caller then
// ends with exit code 0 and creates no window); false when this launcher goes
// on with its own window: it runs from outside any ".app" bundle, it is the
// installed one, the copy failed, the start failed, or `options` asks for no
// installation (noInstall, which --screenshot sets, or headless).
// An installed launcher is never overwritten.
// REQUIRES: options.dir is settled and exists (PrepareInstallFolder ran).
[[nodiscard]] bool SelfInstall(const TLaunchOptions& options, const std::wstring& forwarded);

// Copies the folder tree `source` into `target` (created if missing; files
// there that the source lacks stay). Symbolic links and entries whose name
// holds '\' are neither copied nor followed. Every entry is attempted; false if `source` does not exist or any
// copy failed. An empty or unreadable source gives true.
[[nodiscard]] bool CopyFolder(const std::wstring& source, const std::wstring& target);

}  // namespace launcher
