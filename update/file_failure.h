// The words for a file that could not be updated, composed here alone so that
// the installer and the run say them the same way: the installer's
// "<file>: <reason>" and the player's messages built on it, "The update could
// not be installed: <file>: <reason>" and "The update could not be
// downloaded: <file>: <download's failure text>". Pure functions of their
// arguments; callable from any thread.
#pragma once

#include <string>

namespace update {

// "<native path> is in the way and cannot be removed": something other than a
// file of its own stands at a name that is the launcher's (a folder in place
// of a temporary, a record or a state file) and could not be removed, so the
// run cannot go on and the player learns what to remove.
std::string InTheWay(const std::wstring& path);

// The reasons a file's installation fails with (update/install_file.h).
inline constexpr char NOT_IN_INSTALL_FOLDER[] = "not a file of the install folder";
inline constexpr char DOWNLOAD_DAMAGED[] = "the download is damaged";
inline constexpr char DOES_NOT_UNPACK[] = "the file does not unpack correctly";
inline constexpr char CANNOT_BE_WRITTEN[] = "cannot be written";
inline constexpr char DISK_FULL[] = "cannot be written (is the disk full?)";
inline constexpr char CANNOT_BE_REPLACED[] = "cannot be replaced";

// "<localfile>: <reason>".
std::string FileFailure(const std::string& localfile, const std::string& reason);

// "The update could not be installed: <failure>", for a FileFailure.
std::string InstallFailureMessage(const std::string& failure);

// "The update could not be downloaded: <failure>", for a FileFailure whose
// reason is the download's failure text, or for that text alone when the
// download was no file's (a list).
std::string DownloadFailureMessage(const std::string& failure);

}  // namespace update
