/*
 * Checks a signature against the first key and, only if that fails, against the optional next one.
 */
#include "crypto/rsa.h"
#include "update/updater.h"

namespace update {

bool SignedByTrustedKey(const TUpdaterConfig& config, const std::string& text, const std::string& signatureText) {
    if (VerifySignature(text, signatureText, config.keyModulus, config.keyModulusSize, config.keyExponent,
                        config.keyExponentSize)) {
        return true;
    }
    // With no next key, && stops at the null test, so the first key's refusal is final.
    return config.nextKeyModulus != nullptr &&
           VerifySignature(text, signatureText, config.nextKeyModulus, config.nextKeyModulusSize,
                           config.nextKeyExponent, config.nextKeyExponentSize);
}

}  // namespace update
