/*
 * Turns a bundle into a published release and runs launchers against it. UpdateHeadless starts the
 * launcher from where it was built, even when one is installed, while StartInstalled starts the
 * copy inside the install folder, so InstallFirst has to come before it. The runs share the
 * install folder below home_.
 */
#include "tests/launcher/window_mend_scene.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace launcher_test {

namespace fs = std::filesystem;

TBundle Release(int number) {
    // Release 2 gets 64 bytes of '2' at the end of both files. The digit is computed as one
    // character, so numbers should stay within 1 to 9.
    const std::string tail = number == 1 ? std::string() : std::string(64, static_cast<char>('0' + number));
    return {ReadFile(BREVARN_LAUNCHER_PATH) + tail, ReadFile(BREVARN_WINDOW_PART_PATH) + tail};
}

void Publish(TServedRelease* served, const std::string& version, const TBundle& bundle) {
    served->program("Brevarn", "#!/bin/sh\nexit 0\n", true);
    served->program(PROGRAM_FILE, bundle.program, true);
    served->program(PART_FILE, bundle.part);
    served->gameData("maps/world.map", "world " + version + "\n");
    served->publish(version, "Brevarn");
}

void Put(const std::string& path, const std::string& content, bool executable) {
    // Removing first gives the path a new file, so a link there is replaced and its target keeps
    // its content.
    fs::remove(path);
    WriteFile(path, content, executable ? 0755 : 0644);
}

std::map<std::string, std::string> FilesBelow(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().filename() != "launcher.log") {
            files[entry.path().string()] = ReadFile(entry.path().string());
        }
    }
    return files;
}

void TWindowMendScene::InstallFirst(TServedRelease* served, const TBundle& first) {
    Publish(served, "1", first);
    const TProcessResult installed = UpdateHeadless(served->baseUrl());
    // 2: the run installed the launcher's own files.
    ASSERT_EQ(installed.exitCode, 2) << installed.out << installed.err;
}

TProcessResult TWindowMendScene::UpdateHeadless(const std::string& url, const std::vector<std::string>& wrapper) {
    // The wrapper's words come first, so args.front() is the wrapper when there is one and the
    // built launcher otherwise.
    std::vector<std::string> args = wrapper;
    for (const char* word : {BREVARN_LAUNCHER_PATH, "--headless", "--url"}) {
        args.push_back(word);
    }
    args.push_back(url);
    args.push_back("--dir");
    args.push_back(install());
    return RunProcess(args.front(), args, home_.path().c_str());
}

TProcessResult TWindowMendScene::StartInstalled(const std::string& url) {
    const std::string program = install() + "/" + PROGRAM_FILE;
    return RunProcess(program, {program, "--url", url, "--dir", install(), "--screenshot", shot()},
                      home_.path().c_str());
}

}  // namespace launcher_test
