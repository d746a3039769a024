#include "launcher/start.h"
#include "launcher/app/window_start.h"

int main(int argc, char** argv) {
    launcher::TRoads roads;
    roads.window = [&argc, argv](const launcher::TLaunchOptions& options) {
        return launcher::RunWindowRoad(options, argc, argv);
    };
    roads.refusedWindow = [&argc, argv](const launcher::TLaunchOptions& options, const std::string& refusal) {
        return launcher::RunRefusedWindow(options, refusal, argc, argv);
    };
    return launcher::Start(argc, argv, roads);
}
