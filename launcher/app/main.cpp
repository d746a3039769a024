// BrevarnLauncher's main. The program itself links no Qt: a headless run,
// --help, --version and a faulty command line never load the window's
// libraries, which take longer to load than an unchanged update run takes
// to check the game. Every other line goes to the window part, a plug-in of
// the bundle, before anything is written.
#include "launcher/options.h"
#include "launcher/start.h"
#include "launcher/window_part.h"

int main(int argc, char** argv) {
    if (launcher::ShowsWindow(argc, argv)) {
        return launcher::RunWindowPart(argc, argv);
    }
    launcher::TRoads roads;
    // Not reached: ShowsWindow said no road here leads to a window.
    roads.window = [argc, argv](const launcher::TLaunchOptions&) { return launcher::RunWindowPart(argc, argv); };
    return launcher::Start(argc, argv, roads);
}
