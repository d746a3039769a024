/*
 * Puts together the failure wordings from fixed text and the caller's pieces; FileFailure's result
 * is meant to be passed on as the `failure` of the two message functions, which prefix it
 * unchanged.
 */
#include "update/file_failure.h"

#include "platform/disk.h"

namespace update {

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

}  // namespace update
