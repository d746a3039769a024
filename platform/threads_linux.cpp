#include "platform/threads.h"

#include <dirent.h>

namespace threads {

int Count() {
    // Every thread of the process is a folder under /proc/self/task.
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(tasks);
    return count;
}

}  // namespace threads
