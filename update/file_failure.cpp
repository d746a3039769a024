#include "update/file_failure.h"

namespace update {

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
