/*
 * Makes, loads and uses the RSA key that signs the publisher's lists and rollout files. A private
 * key enters through LoadSigningKey or GenerateKey, and both pass it to AdoptKey, which admits
 * only one key size and copies out the modulus and exponent. SignText needs the private key
 * itself, while LauncherAccepts, PublicKeyText and KeyFingerprint work from those copied bytes
 * alone, so they also serve a key read by ParsePublicKeyText. Passphrases and the encoded private
 * key are overwritten in memory after use.
 */
#include "tools/publish/signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "crypto/hash_text.h"
#include "crypto/rsa.h"
#include "crypto/sha256.h"
#include "platform/disk.h"
#include "tools/publish/file_io.h"
#include "tools/publish/publish.h"

namespace publish {

namespace {

// In bytes: 384 * 8 = 3072 bits. The size of a signature, the hex lengths in the public key text
// and the size of a generated key all follow from this number.
constexpr size_t MODULUS_BYTES = 384;
// The common exponent 65537 is 01 00 01, three bytes; an exponent of 3 takes one byte and is
// refused by AdoptKey.
constexpr size_t EXPONENT_BYTES = 3;

std::string Hex(const std::string& bytes) {
    return update::HexText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The reason OpenSSL gives for its last failure, or `fallback`.
std::string OpenSslReason(const char* fallback) {
    // Takes the newest error and then empties OpenSSL's per-thread queue, so that a later failure
    // does not report this one's reason.
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? std::string(fallback) + " (" + reason + ")" : fallback;
}

// `number` starts as null so that OpenSSL allocates it, which is why it is freed here. The bytes
// come out big-endian without leading zeros, so their count shows the number's real size.
bool BigNumberParam(EVP_PKEY* key, const char* name, std::string* bytes) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
        return false;
    }
    std::string out(static_cast<size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(number);
    *bytes = std::move(out);
    return true;
}

// Fills the public half; false when the key is not one a launcher can hold.
bool AdoptKey(EVP_PKEY* raw, TSigningKey* key) {
    // Takes ownership of `raw` at once: a refused key is freed on return, and callers must not
    // free it in either case. `raw` must not be null.
    std::shared_ptr<void> owned(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
    std::string modulus;
    std::string exponent;
    // The type is tested first, since only RSA keys have these two numbers. A 2048-bit key fails
    // on its size, 256 bytes instead of 384. `*key` is not touched before every test has passed.
    if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA || !BigNumberParam(raw, OSSL_PKEY_PARAM_RSA_N, &modulus) ||
        !BigNumberParam(raw, OSSL_PKEY_PARAM_RSA_E, &exponent) || modulus.size() != MODULUS_BYTES ||
        exponent.size() != EXPONENT_BYTES) {
        return false;
    }
    key->key = std::move(owned);
    key->modulus = std::move(modulus);
    key->exponent = std::move(exponent);
    return true;
}

// What OpenSSL's passphrase callback answers with; it never prompts.
struct TPassphrase {
    const std::string* text = nullptr;
    // Set once OpenSSL wants a passphrase, so it stays false for a key that is not encrypted.
    // LoadSigningKey picks its error text by it.
    bool asked = false;
};

int PassphraseCallback(char* buffer, int size, int, void* data) {
    TPassphrase* passphrase = static_cast<TPassphrase*>(data);
    passphrase->asked = true;
    // The answer -1 makes the decryption fail. A passphrase longer than OpenSSL's buffer is
    // refused rather than cut, since a cut one would be a different passphrase.
    if (passphrase->text == nullptr || passphrase->text->empty() ||
        passphrase->text->size() > static_cast<size_t>(size)) {
        return -1;
    }
    passphrase->text->copy(buffer, passphrase->text->size());
    return static_cast<int>(passphrase->text->size());
}

// The folder a path prefix names a file in.
std::string FolderOf(const std::string& prefix) {
    // "keys/studio" gives "keys", "studio" gives "." and "/studio" gives "/".
    size_t slash = prefix.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : prefix.substr(0, slash);
}

// Copies the text because `data` points into the BIO's own buffer, which is gone after BIO_free.
std::string MemoryText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

bool ReadPassphraseFile(const std::string& path, std::string* passphrase, std::string* error) {
    std::string text;
    if (!ReadWholeFile(path, &text, error)) {
        return false;
    }
    // Drops one line ending only: "abc\r\n" gives "abc", while "abc \n" keeps its space and a
    // second newline would stay part of the passphrase. A file with just a newline counts as
    // empty.
    if (text.ends_with("\n")) {
        text.pop_back();
        if (text.ends_with("\r")) {
            text.pop_back();
        }
    }
    if (text.empty()) {
        *error = path + ": holds no passphrase";
        return false;
    }
    *passphrase = std::move(text);
    return true;
}

std::string SecretFileWarning(const std::string& path) {
    struct stat info {};
    // 0044 is the read bit of group and of others: mode 0640 leaves 0040 and warns, 0600 leaves 0
    // and does not. A file that stat cannot find gives no warning here.
    if (stat(path.c_str(), &info) != 0 || (info.st_mode & 0044) == 0) {
        return "";
    }
    return "warning: " + path + " can be read by group or others (chmod 600 " + path + ")";
}

bool LoadSigningKey(const std::string& path, const std::string& passphraseFile, TSigningKey* key,
                    std::string* error) {
    std::string secret;
    // A passphrase file that is named must be readable and not empty, even when the key turns out
    // not to be encrypted.
    if (!passphraseFile.empty() && !ReadPassphraseFile(passphraseFile, &secret, error)) {
        return false;
    }
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        ERR_clear_error();
        *error = SystemError(path, "cannot be opened");
        return false;
    }
    TPassphrase passphrase{&secret, false};
    EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio, nullptr, PassphraseCallback, &passphrase);
    BIO_free(bio);
    // Overwrites the characters but keeps the string's length, so `secret.empty()` below still
    // tells whether a passphrase was given.
    OPENSSL_cleanse(secret.data(), secret.size());
    if (raw == nullptr) {
        // Three cases: asked without a passphrase, asked with one that did not work, and not asked
        // at all, where the file itself is no readable key. Only the last takes its reason from
        // OpenSSL; the others clear it.
        if (passphrase.asked && secret.empty()) {
            ERR_clear_error();
            *error = path + ": the key is encrypted; give its passphrase with --passphrase-file";
        } else if (passphrase.asked) {
            ERR_clear_error();
            *error = path + ": the passphrase in " + passphraseFile + " does not open this key";
        } else {
            *error = path + ": " + OpenSslReason("not a PEM private key");
        }
        return false;
    }
    // AdoptKey owns `raw` from here on, so the failure path has nothing to free.
    if (!AdoptKey(raw, key)) {
        *error = path + ": not an RSA key with a 3072-bit modulus and a 3-byte public exponent, the only keys the "
                        "launcher can be built with";
        return false;
    }
    return true;
}

bool SignText(const TSigningKey& key, const std::string& text, std::string* signatureText, std::string* error) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(MODULUS_BYTES, '\0');
    size_t length = signature.size();
    // The chain stops at the first step that fails, and EVP_MD_CTX_free accepts the null context
    // of a failed allocation. The result is 384 bytes, written as 768 hex digits and a newline.
    bool signedOk =
        context != nullptr &&
        EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key.key.get())) == 1 &&
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
        length == MODULUS_BYTES;
    EVP_MD_CTX_free(context);
    if (!signedOk) {
        *error = OpenSslReason("the list cannot be signed");
        return false;
    }
    *signatureText = Hex(signature) + "\n";
    return true;
}

bool LauncherAccepts(const TSigningKey& key, const std::string& text, const std::string& signatureText) {
    // Runs the launcher's own VerifySignature with this key's modulus and exponent, so the
    // publisher and the launcher judge a signature by the same code.
    return update::VerifySignature(text, signatureText, reinterpret_cast<const unsigned char*>(key.modulus.data()),
                                   key.modulus.size(), reinterpret_cast<const unsigned char*>(key.exponent.data()),
                                   key.exponent.size());
}

// For a 3072-bit key this gives "bits=3072", 768 hex digits of modulus and 6 of exponent, "010001"
// for 65537. ParsePublicKeyText reads the last two lines back.
std::string PublicKeyText(const TSigningKey& key) {
    return "# Brevarn launcher update-list signing key, public half\n"
           "bits=" + std::to_string(key.modulus.size() * 8) + "\n" +
           "modulus=" + Hex(key.modulus) + "\n" +
           "exponent=" + Hex(key.exponent) + "\n";
}

bool ParsePublicKeyText(const std::string& text, TSigningKey* key) {
    std::string modulus;
    std::string exponent;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A last line without a newline is still read; `start` then becomes the text's size and
        // ends the loop.
        start = end == std::string::npos ? text.size() : end + 1;
        // Lines with neither prefix, such as the "#" and "bits=" ones, are skipped. When a prefix
        // appears twice, the later line wins.
        for (auto [prefix, hex] : {std::pair{"modulus=", &modulus}, {"exponent=", &exponent}}) {
            if (line.starts_with(prefix)) {
                *hex = line.substr(std::string(prefix).size());
            }
        }
    }
    // Must come before the conversion below: with the digits and lengths checked, std::stoi always
    // gets two hex digits and cannot throw. It also refuses a text where one of the lines is
    // missing.
    if (!update::IsHexText(modulus, MODULUS_BYTES * 2) || !update::IsHexText(exponent, EXPONENT_BYTES * 2)) {
        return false;
    }
    // Only modulus and exponent are filled, so the result can check signatures but holds no
    // private key to sign with.
    TSigningKey parsed;
    for (auto [hex, bytes] : {std::pair{&modulus, &parsed.modulus}, {&exponent, &parsed.exponent}}) {
        for (size_t i = 0; i < hex->size(); i += 2) {
            bytes->push_back(static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16)));
        }
    }
    *key = std::move(parsed);
    return true;
}

std::string KeyFingerprint(const TSigningKey& key) {
    // Shows 16 hex digits, the first 64 bits of the modulus's digest; the exponent plays no part.
    // A private key and its public text give the same fingerprint.
    return "SHA256:" + update::Sha256Hex(key.modulus.data(), key.modulus.size()).substr(0, 16);
}

bool GenerateKey(const std::string& prefix, const std::string& passphraseFile, std::string* error) {
    // The private key comes first; `contents` and `modes` below follow the same order and are used
    // with the same index.
    const std::string paths[3] = {prefix + ".pem", prefix + ".pub", prefix + ".pub.pem"};
    const std::string folder = FolderOf(prefix);
    struct stat info {};
    // Catches "", "keys/" and the name of an existing folder, which would otherwise give files
    // such as "keys/.pem". For "keys/" the text suggests "keys/studio".
    if (prefix.empty() || prefix.back() == '/' || (stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
        const std::string inside = WithoutTrailingSlashes(prefix.empty() ? "." : prefix) + "/studio";
        *error = prefix + ": names a folder, and --out takes the start of the key files' names; give one such as " +
                 inside + " (which makes " + inside + ".pem, " + inside + ".pub and " + inside + ".pub.pem)";
        return false;
    }
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = folder + ": no such folder (keygen makes no folders)";
        return false;
    }
    // All three names and their ".tmp" forms are tested before a key is generated, so a clash with
    // any of them leaves the folder as it was.
    for (const std::string& path : paths) {
        if (disk::ExistsNative(path) || disk::ExistsNative(path + ".tmp")) {
            *error = disk::ExistsNative(path) ? path + ": already exists (keygen never overwrites a key)"
                                      : path + ".tmp: already exists (left over from an interrupted run? remove it)";
            return false;
        }
    }
    std::string secret;
    if (!passphraseFile.empty() && !ReadPassphraseFile(passphraseFile, &secret, error)) {
        return false;
    }
    EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(MODULUS_BYTES * 8));
    TSigningKey key;
    if (raw == nullptr || !AdoptKey(raw, &key)) {
        *error = paths[0] + ": " + OpenSslReason("the key cannot be generated");
        return false;
    }
    EVP_PKEY* pkey = static_cast<EVP_PKEY*>(key.key.get());
    BIO* privateBio = BIO_new(BIO_s_mem());
    BIO* publicBio = BIO_new(BIO_s_mem());
    // A null cipher writes the private key unencrypted. That happens only when no passphrase file
    // was named, since ReadPassphraseFile refuses an empty passphrase.
    bool encoded = privateBio != nullptr && publicBio != nullptr &&
                   PEM_write_bio_PrivateKey(privateBio, pkey, secret.empty() ? nullptr : EVP_aes_256_cbc(),
                                            reinterpret_cast<const unsigned char*>(secret.data()),
                                            static_cast<int>(secret.size()), nullptr, nullptr) == 1 &&
                   PEM_write_bio_PUBKEY(publicBio, pkey) == 1;
    std::string contents[3];
    if (encoded) {
        contents[0] = MemoryText(privateBio);
        contents[1] = PublicKeyText(key);
        contents[2] = MemoryText(publicBio);
    }
    BIO_free(privateBio);
    BIO_free(publicBio);
    if (!encoded) {
        *error = paths[0] + ": " + OpenSslReason("the key cannot be encoded");
        return false;
    }
    const unsigned modes[3] = {0600, 0644, 0644};
    bool written = true;
    size_t count = 0;
    // `count` is the number of files written, not tried: if the second write fails it stays 1, and
    // the cleanup below removes only the ".pem".
    while (written && count < 3) {
        written = WriteNewFile(paths[count], contents[count], modes[count], error);
        count += written ? 1 : 0;
    }
    if (!written) {
        // Half a key pair is worse than none: the next keygen would refuse.
        for (size_t i = 0; i < count; ++i) {
            (void)disk::RemoveNativeFile(paths[i]);
        }
    }
    // Reached after success and after a failed write alike. Only the first text is secret; the
    // other two hold the public half.
    OPENSSL_cleanse(contents[0].data(), contents[0].size());
    OPENSSL_cleanse(secret.data(), secret.size());
    return written;
}

}  // namespace publish
