// A window part of another launcher build: it exports the entry and an
// interface number the launcher does not speak. A launcher must refuse it
// before calling the entry, whose exit code (77) would otherwise show.
extern "C" __attribute__((visibility("default"))) const int BrevarnLauncherWindowInterface = 999;

extern "C" __attribute__((visibility("default"))) int BrevarnLauncherWindowMain(int, char**) {
    return 77;
}
