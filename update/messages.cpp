/*
 * Builds the texts that an update run shows or logs, by joining fixed English wording to the
 * values passed in. The texts nest: FileFailure makes a fragment, and InstallFailureMessage or
 * DownloadFailureMessage puts its opening in front of it, so a fragment carries no capital or full
 * stop of its own. Where a failure's kind decides the wording, a switch picks the sentence and its
 * default branch covers the kinds without a case. Nothing is stored between calls.
 */
#include "update/messages.h"

#include "platform/disk.h"

namespace update {

// Takes the engine path and converts it with disk::Native here, whereas the install folder
// messages below expect a path that the caller has already converted.
std::string InTheWay(const std::wstring& path) {
    return disk::Native(path) + " is in the way and cannot be removed";
}

std::string FileFailure(const std::string& localfile, const std::string& reason) {
    return localfile + ": " + reason;
}

std::string InstallFailureMessage(const std::string& failure) {
    return "The update could not be installed: " + failure;
}

std::string DownloadFailureMessage(const std::string& failure) {
    return "The update could not be downloaded: " + failure;
}

// The kind is tested before the text is used. With TOO_LARGE, a file "a.pak" gives "The update
// could not be installed: a.pak: the download is damaged" and failure.text is dropped; with other
// kinds the text follows the file name after "could not be downloaded".
std::string FileDownloadFailureMessage(const std::string& localfile, const TFailure& failure) {
    return failure.kind == TFailureKind::TOO_LARGE ? InstallFailureMessage(FileFailure(localfile, DOWNLOAD_DAMAGED))
                                                   : DownloadFailureMessage(FileFailure(localfile, failure.text));
}

// Keeps failure.text at the end of each branch, unlike the two functions below, which get the kind
// alone and so cannot show it.
std::string OfflineReason(const TFailure& failure) {
    switch (failure.kind) {
        case TFailureKind::CLOUDFLARE:
            return "refused by the server's Cloudflare check (let the update files through without a challenge): " +
                   failure.text;
        case TFailureKind::SERVER_ANSWERED:
            return "no update on the server: " + failure.text;
        case TFailureKind::CERTIFICATE:
            return "no trusted connection: " + failure.text;
        // A kind without a case of its own reads as a missing connection. The same three cases
        // stand in NotInstalledMessage and FilesMissingMessage, so a new one belongs in all three
        // switches, or the log and the player's message would give different causes.
        default:
            return "no connection: " + failure.text;
    }
}

std::string NotInstalledMessage(TFailureKind kind) {
    switch (kind) {
        case TFailureKind::CLOUDFLARE:
            return "The update server turned the launcher away (a security check on the server), so the game "
                   "cannot be installed. Please try again later.";
        case TFailureKind::SERVER_ANSWERED:
            return "The update server has no Brevarn files yet, so the game cannot be installed. Please try again "
                   "later.";
        case TFailureKind::CERTIFICATE:
            return "The update server's certificate could not be verified, so the game cannot be installed. Please "
                   "check the computer's date and time, or try another network.";
        default:
            return "Brevarn could not connect to its update server, and the game is not installed yet. Please check "
                   "your internet connection.";
    }
}

std::string FilesMissingMessage(TFailureKind kind) {
    switch (kind) {
        case TFailureKind::CLOUDFLARE:
            return "The update server turned the launcher away (a security check on the server), and some game "
                   "files are missing. Please try again later.";
        case TFailureKind::SERVER_ANSWERED:
            return "The update server has no Brevarn files yet, and some game files are missing. Please try again "
                   "later.";
        case TFailureKind::CERTIFICATE:
            return "The update server's certificate could not be verified, and some game files are missing. Please "
                   "check the computer's date and time, or try another network.";
        default:
            return "Brevarn could not connect to its update server, and some game files are missing. Please check "
                   "your internet connection.";
    }
}

// The label lands in the middle of the sentence: "program" gives "The program list belongs to
// another channel."
std::string ForeignListMessage(const std::string& label) {
    return "The " + label + " list belongs to another channel. Nothing was changed.";
}

std::string OlderListMessage(const std::string& label) {
    return "The " + label + " list is older than the installed one. Nothing was changed.";
}

std::string UnsignedListMessage(const std::string& label) {
    return "The " + label + " list is not signed by Brevarn. Nothing was changed.";
}

std::string UnreadableListMessage(const std::string& why) {
    return "The update list cannot be read: " + why;
}

// The null pointer, not an empty label, selects the sentence about compressed files. The
// parentheses matter because + binds tighter than ?:, and without them the shared ending would
// join the second sentence alone. The std::string around "The " is needed too, since two character
// pointers cannot be added.
std::string StillPlayableMessage(const char* unsignedLabel) {
    return (unsignedLabel ? std::string("The ") + unsignedLabel + " list is not signed by Brevarn"
                          : std::string("The update server sent its files compressed without being asked")) +
           ", so nothing was updated. The installed game can still be played.";
}

std::string InvalidServerAddressMessage(const std::string& baseUrl) {
    return "The update server's address is not valid: " + baseUrl;
}

std::string InstallFolderIsFileMessage(const std::string& folder) {
    return "The install folder " + folder + " is a file, not a folder.";
}

std::string InstallFolderNotCreatedMessage(const std::string& folder) {
    return "The install folder " + folder + " cannot be created.";
}

std::string InstallFolderNotWritableMessage(const std::string& folder) {
    return "The install folder " + folder + " cannot be written.";
}

std::string AnotherLauncherMessage(const std::string& folder) {
    return "another Brevarn launcher is updating " + folder + ".";
}

// An empty `why` selects the disk-full question; other text is appended as it comes, without a
// closing full stop.
std::string StateNotSavedMessage(const std::string& why) {
    return why.empty() ? std::string("The update state could not be saved (is the disk full?)")
                       : "The update state could not be saved: " + why;
}

}  // namespace update
