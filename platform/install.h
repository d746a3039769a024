// install: where things live on this platform.
//
// Free functions on engine paths; no state, no log. Called on the main thread.
#pragma once

#include <string>

namespace install {

// $HOME (or "/tmp" when HOME is unset) followed by
// "/Library/Application Support/Brevarn". Examines and creates nothing.
std::wstring DefaultInstallDir();

}  // namespace install
