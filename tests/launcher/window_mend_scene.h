// The world of the window-part tests: two releases whose launchers are the
// built program and window part (the second with trailing bytes of its own,
// which the loader ignores, so that the releases differ), served in-process,
// an install folder of release 1 made by a headless run of the built
// launcher, and the installed launcher started for a screenshot on the
// offscreen platform. The test's own thread calls everything.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/served_release.h"

namespace launcher_test {

inline constexpr char PROGRAM_FILE[] = "launcher/BrevarnLauncher.app/Contents/MacOS/BrevarnLauncher";
inline constexpr char PART_FILE[] = "launcher/BrevarnLauncher.app/Contents/PlugIns/BrevarnLauncherWindow.so";

struct TBundle {
    std::string program;
    std::string part;
};

// The launcher of release `number` (1 is the built one byte for byte).
TBundle Release(int number);

// Publishes a small game with `bundle` as its launcher as `version`.
void Publish(TServedRelease* served, const std::string& version, const TBundle& bundle);

// Replaces the file at `path` (never written through) with `content`.
void Put(const std::string& path, const std::string& content, bool executable = false);

// Every regular file below `folder` but the log, path -> content.
std::map<std::string, std::string> FilesBelow(const std::string& folder);

class TWindowMendScene {
protected:
    // Publishes release 1 with `first` and installs it headless; fails the
    // test when the install fails.
    void InstallFirst(TServedRelease* served, const TBundle& first);
    // Runs the built launcher headless on the install folder, `wrapper`
    // (strace ...) in front when given.
    TProcessResult UpdateHeadless(const std::string& url, const std::vector<std::string>& wrapper = {});
    // Starts the installed launcher on the window road for a screenshot.
    TProcessResult StartInstalled(const std::string& url);

    std::string install() const { return home_.path() + "/install"; }
    std::string shot() const { return home_.path() + "/shot.png"; }
    std::string log() const { return ReadFile(install() + "/update/launcher.log"); }

    TTempFolder home_;
};

}  // namespace launcher_test
