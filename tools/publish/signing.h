// Signing keys: loading the private key, signing list texts, making new keys.
//
// Only RSA keys with a 384-byte modulus and a 3-byte public exponent are
// used, since those are the only ones a launcher can be built with. The
// signature text is what the launcher reads: the RSA PKCS#1 v1.5 SHA-256
// signature of the text's exact bytes as 768 lowercase hex digits and "\n".
// Any thread; a TSigningKey is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

namespace publish {

struct TSigningKey {
    std::shared_ptr<void> key;  // the OpenSSL private key
    std::string modulus;        // big-endian bytes, 384 of them
    std::string exponent;       // big-endian bytes, 3 of them
};

// Reads a PEM private key (PKCS#8 or traditional), encrypted or not; an
// encrypted key is opened with the passphrase in `passphraseFile` (see
// ReadPassphraseFile), which may be empty for a plain key. Never asks on the
// terminal. On failure `*error` names the file and the reason; `*key` is
// unchanged.
[[nodiscard]] bool LoadSigningKey(const std::string& path, const std::string& passphraseFile, TSigningKey* key,
                                  std::string* error);

// The passphrase in a file: its whole text without one final line end (LF or
// CR LF). On failure (unreadable, or empty) `*error` names the file.
[[nodiscard]] bool ReadPassphraseFile(const std::string& path, std::string* passphrase, std::string* error);

// A warning sentence when the file at `path` can be read by group or
// others, as a private key or its passphrase must not be; empty otherwise.
std::string SecretFileWarning(const std::string& path);

// The signature text of `text`.
[[nodiscard]] bool SignText(const TSigningKey& key, const std::string& text, std::string* signatureText,
                            std::string* error);

// True when the launcher's own verifier accepts `signatureText` for `text`
// under the public half of `key`.
bool LauncherAccepts(const TSigningKey& key, const std::string& text, const std::string& signatureText);

// The ".pub" text that the launcher's build reads: comment, bits, modulus and
// exponent lines, hex in lower case.
std::string PublicKeyText(const TSigningKey& key);

// The public half of a ".pub" text (the modulus and exponent lines, of the
// sizes a launcher holds); `key->key` stays empty, which LauncherAccepts and
// KeyFingerprint do not need. False, with `*key` unchanged, for any other text.
[[nodiscard]] bool ParsePublicKeyText(const std::string& text, TSigningKey* key);

// "SHA256:" and the first 16 hex digits of the SHA-256 of the modulus bytes:
// short enough to compare by eye, the same for a key's ".pem" and ".pub".
std::string KeyFingerprint(const TSigningKey& key);

}  // namespace publish
