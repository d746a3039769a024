#include "platform/flush.h"

#include <fcntl.h>
#include <unistd.h>

namespace flush {

bool ToStorage(int descriptor) {
    if (fcntl(descriptor, F_FULLFSYNC) != -1) {
        return true;
    }
    // Some file systems (network and FAT volumes among them) refuse the full
    // flush; they still get the ordinary one, whose outcome then counts
    // (a bad descriptor or an I/O error fails there as well).
    return fsync(descriptor) == 0;
}

}  // namespace flush
