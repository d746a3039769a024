#include "launcher/log.h"

#include <cstdio>
#include <mutex>

#include "platform/disk.h"
#include "platform/wall_clock.h"

namespace launcher {
namespace {

std::mutex logLock;
std::wstring logPath;  // read and written under logLock only

}  // namespace

void SetLogPath(const std::wstring& path) {
    const std::lock_guard<std::mutex> hold(logLock);
    logPath = path;
}

void WriteLog(const std::string& message) {
    const std::lock_guard<std::mutex> hold(logLock);
    if (logPath.empty()) {
        return;
    }
    // Never through a link or into a file with another name: the log must
    // not append to a file elsewhere. Whatever else stands at its name is
    // removed and the log starts anew.
    FILE* file = disk::OpenOwnFile(logPath, "ab");
    if (file == nullptr) {
        return;
    }
    const std::string stamp = wallclock::LocalStamp();
    std::fprintf(file, "%s %s\n", stamp.c_str(), message.c_str());
    std::fclose(file);
}

void StopLog() {
    // Never unlocked: the process ends right after.
    logLock.lock();
}

}  // namespace launcher
