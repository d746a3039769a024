// Self-installation: the launcher always works from its own copy inside the
// install folder ("<dir>\launcher\BrevarnLauncher.app"). A launcher started
// from anywhere else copies its bundle there when no complete installed
// launcher exists yet and hands over to the installed one.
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
// First it removes temporaries "launcher\BrevarnLauncher.app.part-*" that an
// interrupted copy left. An installed bundle whose executable is a regular
// file, reached through no link, is never overwritten. Otherwise (none, one
// without its executable, or a link in its place) the running bundle is
// copied into a fresh temporary folder beside the installed one and renamed
// into place only when complete; what stood there is moved aside and
// removed, so nothing is ever written through a link planted in it.
// REQUIRES: options.dir is settled and exists (PrepareInstallFolder ran).
[[nodiscard]] bool SelfInstall(const TLaunchOptions& options, const std::wstring& forwarded);

// Copies the folder tree `source` into `target` (created if missing; files
// there that the source lacks stay). Symbolic links and entries whose name
// holds '\' are neither copied nor followed. Every entry is attempted; false if `source` does not exist or any
// copy failed. An empty or unreadable source gives true.
[[nodiscard]] bool CopyFolder(const std::wstring& source, const std::wstring& target);

}  // namespace launcher
