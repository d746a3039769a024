// The launcher log: one plain-text file in the install folder
// ("<install folder>\update\launcher.log"), one time-stamped line per call.
//
// WriteLog may be called from any thread; one process-wide mutex makes every
// call, from opening the file to closing it, one unit, so lines never mix.
// The file is opened and closed per line, so it may be moved or deleted
// between lines and several processes can append to it. Nothing here reports
// a failure: a line that cannot be written is lost.
#pragma once

#include <string>

namespace launcher {

// Sets the file that WriteLog appends to; an empty path turns logging off,
// which is also the state before the first call. Start-up calls it once,
// before any other thread exists.
void SetLogPath(const std::wstring& path);

// Appends "yyyy-MM-dd hh:mm:ss " (local time), the message and "\n". The
// message ends at its first zero byte. The file is created if missing, but
// never its folder.
void WriteLog(const std::string& message);

// Takes the log's lock for good, after any line being written is complete;
// every later WriteLog call then blocks. Only for the moment before the
// process ends with _exit while another thread may still log.
void StopLog();

}  // namespace launcher
