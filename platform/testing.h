// Process-wide settings of the platform library that only tests change. The
// shipped launcher never includes this header and keeps every default.
//
// The hook is read without a lock by every thread that changes the disk
// through `disk`: set it before those threads run, never during them.
#pragma once

namespace disk {

// Called at every step of ReplaceNativeFile (so of TReplacement) and
// SyncFolder that changes the disk (after creating, writing and renaming,
// after a folder fsync), so a test can end the process at each of them. Null
// (the default) calls nothing.
void SetStepHook(void (*hook)());

}  // namespace disk
