/*
 * Makes a single fsync call and returns its outcome, without retrying.
 */
#include "platform/flush.h"

#include <unistd.h>

namespace flush {

bool ToStorage(int descriptor) {
    return fsync(descriptor) == 0;
}

}  // namespace flush
