// The player's messages of an update run, composed here alone so that the
// installer and the run say them the same way: the installer's
// "<file>: <reason>" and the messages built on it, "The update could not be
// installed: <file>: <reason>" and "The update could not be downloaded:
// <file>: <download's failure text>"; and every other sentence a run ends
// with (an offline run, a list refused, a folder or state that cannot be
// used). Pure functions of their arguments; callable from any thread.
#pragma once

#include <string>

#include "update/failure.h"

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

// The message for a file whose download failed: a body longer than its
// signed size is a damaged download, which cannot be installed; any other
// failure is the download's, with its text.
std::string FileDownloadFailureMessage(const std::string& localfile, const TFailure& failure);

// The words of a run whose stamp request failed, by the failure's kind, which
// tells the player what to do: a Cloudflare refusal, another refusal of the
// server, a certificate that cannot be verified, or no connection (every
// other kind).
// Why the run went offline, for the log and an offline run's message:
// "no connection: <text>" and its kin.
std::string OfflineReason(const TFailure& failure);
// Offline, and a channel has never been installed completely.
std::string NotInstalledMessage(TFailureKind kind);
// Offline, and the saved lists name files that are missing or different.
std::string FilesMissingMessage(TFailureKind kind);

// A list refused, named by its channel's label ("program", "game data").
std::string ForeignListMessage(const std::string& label);
std::string OlderListMessage(const std::string& label);
std::string UnsignedListMessage(const std::string& label);
// "The update list cannot be read: <why>".
std::string UnreadableListMessage(const std::string& why);
// The run could not go on, but the installed release can be played: its
// list from the server is not signed (`unsignedLabel` names the channel), or
// else the server sent its files compressed.
std::string StillPlayableMessage(const char* unsignedLabel);

// The address the launcher was started with cannot be used.
std::string InvalidServerAddressMessage(const std::string& baseUrl);
// The install folder (its native path): a file, not creatable, not writable,
// or locked by another launcher.
std::string InstallFolderIsFileMessage(const std::string& folder);
std::string InstallFolderNotCreatedMessage(const std::string& folder);
std::string InstallFolderNotWritableMessage(const std::string& folder);
std::string AnotherLauncherMessage(const std::string& folder);

// The update state could not be saved; `why` (empty: none known, the disk is
// taken to be full) is "the folder <path> cannot be written" or an InTheWay
// text.
std::string StateNotSavedMessage(const std::string& why);

}  // namespace update
