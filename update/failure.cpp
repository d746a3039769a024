#include "update/failure.h"

#include <utility>

namespace update {

TFailure NoConnection(const std::string& url, const std::string& reason) {
    return {TFailureKind::NO_CONNECTION, "no connection to " + url + " (" + reason + ")"};
}

TFailure CurlMissing(const std::string& url) {
    return NoConnection(url, "libcurl is not installed");
}

TFailure CurlUnrestricted(const std::string& url) {
    return NoConnection(url, "libcurl cannot be limited to http and https");
}

TFailure CurlRefused(const std::string& url) {
    return NoConnection(url, "libcurl refused the download");
}

TFailure TooSlowToConnect(const std::string& url) {
    return NoConnection(url, "the server is too slow");
}

TFailure CertificateRefused(const std::string& url, const std::string& reason) {
    return {TFailureKind::CERTIFICATE, "the server's certificate cannot be verified: " + url + " (" + reason + ")"};
}

TFailure InvalidAddress(const std::string& url) {
    return {TFailureKind::INVALID_ADDRESS, "the address is not valid: " + url};
}

TFailure BrokeOff(const std::string& url) {
    return {TFailureKind::BROKE_OFF, "the download broke off: " + url};
}

TFailure ServerAnswered(const std::string& url, long status, bool cloudflare) {
    return {
        cloudflare ? TFailureKind::CLOUDFLARE : TFailureKind::SERVER_ANSWERED,
        "the server answered " + std::to_string(status) + (cloudflare ? " (a Cloudflare challenge)" : "") + ": " + url};
}

TFailure TooLarge(const std::string& url) {
    return {TFailureKind::TOO_LARGE, "the download is too large: " + url};
}

TFailure SentCompressed(const std::string& url) {
    return {TFailureKind::COMPRESSED, "the server sent " + url + " compressed without being asked"};
}

TFailure NotStored(std::string text) {
    return {TFailureKind::NOT_STORED, std::move(text)};
}

TFailure NotRequested(std::string text) {
    return {TFailureKind::NOT_REQUESTED, std::move(text)};
}

}  // namespace update
