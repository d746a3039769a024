// The failures of a download as HttpGet words them (update/http.h lists the
// texts): the fragments that the transfer writes and callers act on, and the
// readers that tell one kind of failure from its text. Pure functions; any
// thread.
#pragma once

#include <string>

namespace update {

// The fragments of the failure texts that callers act on, spelled once for
// the transfer that writes them and the readers below.
inline constexpr char SERVER_ANSWERED[] = "the server answered ";
inline constexpr char CLOUDFLARE_CHALLENGE[] = " (a Cloudflare challenge)";
inline constexpr char CERTIFICATE_REFUSED[] = "the server's certificate cannot be verified: ";
inline constexpr char ADDRESS_INVALID[] = "the address is not valid: ";
inline constexpr char TOO_LARGE[] = "the download is too large: ";
inline constexpr char SENT_COMPRESSED[] = "the server sent ";
inline constexpr char COMPRESSED_UNASKED[] = " compressed without being asked";

// Readers of HttpGet's failure texts: each tells one kind of failure from the
// text alone, true only for a text worded as HttpGet's contract says.
// The server answered with a status other than 200 (a Cloudflare challenge
// included): it was reached, and refused.
bool IsServerRefusal(const std::string& error);
// ... and the refusal carried Cloudflare's challenge header.
bool IsCloudflareRefusal(const std::string& error);
// The server's certificate could not be verified.
bool IsCertificateRefusal(const std::string& error);
// The address is malformed, or not http or https.
bool IsInvalidAddress(const std::string& error);
// The body passed its limit.
bool IsTooLarge(const std::string& error);
// The server sent the body compressed although the plain bytes were asked
// for: it was reached, and its answer cannot be used.
bool IsCompressed(const std::string& error);

}  // namespace update
