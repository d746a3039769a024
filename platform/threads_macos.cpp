#include "platform/threads.h"

#include <mach/mach.h>

namespace threads {

int Count() {
    thread_act_array_t list = nullptr;
    mach_msg_type_number_t count = 0;
    if (task_threads(mach_task_self(), &list, &count) != KERN_SUCCESS) {
        return 0;
    }
    // The list holds a send right to each thread, and its memory is ours.
    for (mach_msg_type_number_t i = 0; i < count; ++i) {
        mach_port_deallocate(mach_task_self(), list[i]);
    }
    vm_deallocate(mach_task_self(), reinterpret_cast<vm_address_t>(list), count * sizeof(list[0]));
    return static_cast<int>(count);
}

}  // namespace threads
