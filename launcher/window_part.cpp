#include "launcher/window_part.h"

#include <cstdio>
#include <string>

#include "launcher/options.h"
#include "platform/disk.h"
#include "platform/install.h"
#include "platform/plugin.h"

namespace launcher {

bool ShowsWindow(int argc, const char* const* argv) {
    TLaunchOptions options;
    std::string fault;
    const bool parsed = ParseCommandLine(argc, argv, &options, &fault);
    return parsed && !options.help && !options.version && !options.headless;
}

int RunWindowPart(int argc, char** argv) {
    // X.app/Contents/MacOS/BrevarnLauncher -> X.app/Contents/PlugIns/...
    const std::wstring contents = install::FolderOf(install::FolderOf(install::ProgramPath()));
    const std::wstring path = contents + L"\\PlugIns\\" + disk::Wide(WINDOW_PART_FILE_NAME);
    void* entry = nullptr;
    std::string error;
    if (!plugin::FindEntry(path, WINDOW_PART_ENTRY, &entry, &error)) {
        std::fprintf(stderr, "BrevarnLauncher: the window cannot be shown: %s\n", error.c_str());
        return 1;
    }
    using TEntry = int (*)(int, char**);
    return reinterpret_cast<TEntry>(entry)(argc, argv);
}

}  // namespace launcher
