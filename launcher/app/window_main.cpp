// The window part's entry: the launcher's whole start-up with the window
// roads, loaded by the program only when it will show a window. Built into
// the bundle's plug-in with every library it needs, so it shares no state
// with the program that loaded it beyond the process itself.
#include <chrono>

#include "launcher/start.h"
#include "launcher/window_part.h"
#include "launcher/app/window_start.h"
#include "platform/threads.h"

#if defined(__SANITIZE_ADDRESS__)
#define BREVARN_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREVARN_LEAK_CHECK_AT_EXIT 1
#endif
#endif

// The program compares this with its own number before it calls the entry.
extern "C" __attribute__((visibility("default"))) const int BrevarnLauncherWindowInterface =
    launcher::WINDOW_PART_INTERFACE;

extern "C" __attribute__((visibility("default"))) int BrevarnLauncherWindowMain(int argc, char** argv) {
    launcher::TRoads roads;
    roads.window = [&argc, argv](const launcher::TLaunchOptions& options) {
        return launcher::RunWindowRoad(options, argc, argv);
    };
    roads.refusedWindow = [&argc, argv](const launcher::TLaunchOptions& options, const std::string& refusal) {
        return launcher::RunRefusedWindow(options, refusal, argc, argv);
    };
    const int code = launcher::Start(argc, argv, roads);
#ifdef BREVARN_LEAK_CHECK_AT_EXIT
    // The application's destructor ends Qt's worker threads, which then still
    // tear themselves down; the leak check at exit crashes on a thread caught
    // half gone. So in the sanitizer builds the process waits for them first
    // (bounded: a thread that never ends only costs the wait).
    (void)threads::SettleTo(1, std::chrono::seconds(1));
#endif
    return code;
}
