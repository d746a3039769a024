#include "update/http_failure.h"

namespace update {

bool IsServerRefusal(const std::string& error) {
    return error.starts_with(SERVER_ANSWERED);
}

bool IsCloudflareRefusal(const std::string& error) {
    if (!IsServerRefusal(error)) {
        return false;
    }
    // The mark stands between the status and the address, which may hold
    // anything.
    const size_t afterStatus = error.find_first_not_of("0123456789", sizeof SERVER_ANSWERED - 1);
    return afterStatus != std::string::npos &&
           error.compare(afterStatus, sizeof CLOUDFLARE_CHALLENGE - 1, CLOUDFLARE_CHALLENGE) == 0;
}

bool IsCertificateRefusal(const std::string& error) {
    return error.starts_with(CERTIFICATE_REFUSED);
}

bool IsInvalidAddress(const std::string& error) {
    return error.starts_with(ADDRESS_INVALID);
}

bool IsTooLarge(const std::string& error) {
    return error.starts_with(TOO_LARGE);
}

bool IsCompressed(const std::string& error) {
    return error.starts_with(SENT_COMPRESSED) && error.ends_with(COMPRESSED_UNASKED);
}

}  // namespace update
