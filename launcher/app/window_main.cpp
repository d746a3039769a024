// The window part's entry: the launcher's whole start-up with the window
// roads, loaded by the program only when it will show a window. Built into
// the bundle's plug-in with every library it needs, so it shares no state
// with the program that loaded it beyond the process itself.
#include "launcher/start.h"
#include "launcher/window_part.h"
#include "launcher/app/window_start.h"

extern "C" __attribute__((visibility("default"))) int BrevarnLauncherWindowMain(int argc, char** argv) {
    launcher::TRoads roads;
    roads.window = [&argc, argv](const launcher::TLaunchOptions& options) {
        return launcher::RunWindowRoad(options, argc, argv);
    };
    roads.refusedWindow = [&argc, argv](const launcher::TLaunchOptions& options, const std::string& refusal) {
        return launcher::RunRefusedWindow(options, refusal, argc, argv);
    };
    return launcher::Start(argc, argv, roads);
}
