// Throughput of TSha256 with each compression routine next to OpenSSL's
// SHA-256, and the time of one signature check next to OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/big_int.h"
#include "crypto/rsa.h"
#include "crypto/sha256.h"
#include "crypto/sha256_impl.h"

namespace {

constexpr int64_t SMALL_BUFFER = int64_t{1} << 20;
constexpr int64_t LARGE_BUFFER = int64_t{64} << 20;

// The buffer is filled on the first call and shared by reference afterwards, so the hash
// benchmarks all read the same bytes. The fixed seed keeps the input identical between runs, and a
// shorter length uses the front of the buffer.
const std::vector<unsigned char>& HashInput() {
    static const std::vector<unsigned char> input = [] {
        std::vector<unsigned char> bytes(LARGE_BUFFER);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (unsigned char& b : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<unsigned char>(x);
        }
        return bytes;
    }();
    return input;
}

// Times TSha256 with `function` installed as its compression routine. The length is the registered
// argument and must not exceed LARGE_BUFFER, because HashInput holds no more bytes than that.
void HashWith(benchmark::State& state, sha256::TCompressFunction function) {
    const size_t length = static_cast<size_t>(state.range(0));
    // Fetching the input before the loop keeps the one-time 64 MiB fill out of the measured time.
    const unsigned char* data = HashInput().data();
    const sha256::TCompressFunction previous = sha256::UseCompressFunction(function);
    unsigned char digest[32];
    for (auto _ : state) {
        TSha256 hash;
        hash.update(data, length);
        hash.finish(digest);
        benchmark::DoNotOptimize(digest);
    }
    // Puts back the routine selected before, so that the choice does not carry over into
    // benchmarks that run later.
    sha256::UseCompressFunction(previous);
    // Ten passes over SMALL_BUFFER report 10 * 1048576 = 10485760 bytes, from which the library
    // derives the rate.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

void BM_Sha256Portable(benchmark::State& state) {
    HashWith(state, sha256::CompressPortable);
}

void BM_Sha256ShaNi(benchmark::State& state) {
#if defined(__x86_64__)
    // The build-time test keeps the routine's name out of builds for other processors; this
    // run-time test keeps its instructions off an x86-64 CPU that lacks them.
    if (sha256::CpuHasShaExtensions()) {
        HashWith(state, sha256::CompressShaNi);
        return;
    }
#endif
    state.SkipWithError("this CPU has no SHA extensions");
    // Once the run is marked as skipped, this loop makes no passes.
    for (auto _ : state) {
    }
}

void BM_Sha256OpenSsl(benchmark::State& state) {
    const size_t length = static_cast<size_t>(state.range(0));
    const unsigned char* data = HashInput().data();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    for (auto _ : state) {
        // This one call sets up, feeds and finishes a digest, so a pass spans the same work as
        // construct, update and finish in HashWith.
        EVP_Digest(data, length, digest, &digestLength, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

BENCHMARK(BM_Sha256Portable)->Arg(SMALL_BUFFER)->Arg(LARGE_BUFFER)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256ShaNi)->Arg(SMALL_BUFFER)->Arg(LARGE_BUFFER)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OpenSsl)->Arg(SMALL_BUFFER)->Arg(LARGE_BUFFER)->Unit(benchmark::kMillisecond);

// A 3072-bit key (exponent 65537) and one signed update list, made once.
struct TSignedText {
    EVP_PKEY* key = nullptr;
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> exponent;
    std::string text;
    std::vector<unsigned char> signature;
    std::string signatureText;
};

// Returns one number of the key as exactly `length` big-endian bytes, with zeros in front where
// needed. A value too large for `length` makes BN_bn2binpad return -1 and so ends in the exception
// instead of a truncated number.
std::vector<unsigned char> KeyPart(EVP_PKEY* key, const char* name, int length) {
    // Starting from null makes OpenSSL allocate the BIGNUM, which this function then has to free.
    BIGNUM* value = nullptr;
    std::vector<unsigned char> bytes(length);
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1 ||
        BN_bn2binpad(value, bytes.data(), length) != length) {
        throw std::runtime_error("cannot read the key");
    }
    BN_free(value);
    return bytes;
}

// The key and signature are made on the first call. If a step throws, the static stays
// uninitialised and the next call starts again.
const TSignedText& SignedText() {
    static const TSignedText made = [] {
        TSignedText s;
        s.key = EVP_RSA_gen(3072);
        if (s.key == nullptr) {
            throw std::runtime_error("cannot generate a key");
        }
        // 3072 bits are 384 bytes; the exponent 65537 is 0x010001 and fits in the three bytes 01
        // 00 01.
        s.modulus = KeyPart(s.key, OSSL_PKEY_PARAM_RSA_N, 384);
        s.exponent = KeyPart(s.key, OSSL_PKEY_PARAM_RSA_E, 3);
        for (int i = 0; i < 200; ++i) {
            s.text += "{\"name\": \"data/file" + std::to_string(i) + ".pak\", \"size\": 123456},\n";
        }
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // Set by EVP_DigestSignInit and owned by the digest context, so it is not freed
        // separately.
        EVP_PKEY_CTX* keyContext = nullptr;
        s.signature.resize(384);
        // Goes in as the capacity of the buffer and comes back as the number of bytes written.
        size_t length = s.signature.size();
        if (EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, s.key) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1 ||
            EVP_DigestSign(context.get(), s.signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(s.text.data()), s.text.size()) != 1) {
            throw std::runtime_error("cannot sign");
        }
        static const char DIGITS[] = "0123456789abcdef";
        for (unsigned char b : s.signature) {
            // The high half comes first: 0xa7 becomes "a7", and 384 bytes give 768 digits.
            s.signatureText += DIGITS[b >> 4];
            s.signatureText += DIGITS[b & 0x0f];
        }
        return s;
    }();
    return made;
}

void BM_VerifySignature(benchmark::State& state) {
    const TSignedText& s = SignedText();
    for (auto _ : state) {
        const bool valid = update::VerifySignature(s.text, s.signatureText, s.modulus.data(),
                                                   s.modulus.size(), s.exponent.data(),
                                                   s.exponent.size());
        // A check that fails may stop early and look fast, so the run is reported as an error
        // instead of a time.
        if (!valid) {
            state.SkipWithError("the signature did not verify");
            break;
        }
    }
}

// The plain square-and-multiply with bit-serial reduction that the signature
// check used before Montgomery multiplication, on the same numbers.
void BM_ModPowReference(benchmark::State& state) {
    const TSignedText& s = SignedText();
    const auto fromBytes = [](const std::vector<unsigned char>& bytes) {
        // Zeros in front fill the length up to a multiple of 4 without changing a big-endian
        // value: 3 bytes get (4 - 3) % 4 = 1 zero, 384 bytes get (4 - 0) % 4 = 0.
        std::vector<unsigned char> padded((4 - bytes.size() % 4) % 4, 0);
        padded.insert(padded.end(), bytes.begin(), bytes.end());
        TBigInt value;
        value.fromBytes(padded.data(), static_cast<unsigned short>(padded.size()));
        return value;
    };
    // The conversions stay outside the loop, so the time covers the exponentiation alone, without
    // the hashing of the text that BM_OpenSslVerify includes.
    const TBigInt signature = fromBytes(s.signature);
    const TBigInt exponent = fromBytes(s.exponent);
    const TBigInt modulus = fromBytes(s.modulus);
    for (auto _ : state) {
        TBigInt result;
        result.modPow(signature, exponent, modulus);
        benchmark::DoNotOptimize(result.limbs.data());
    }
}

void BM_OpenSslVerify(benchmark::State& state) {
    const TSignedText& s = SignedText();
    for (auto _ : state) {
        // A new context for each pass makes the setup part of the measured time.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_PKEY_CTX* keyContext = nullptr;
        // The order matters: the init call sets `keyContext`, which the padding call then uses.
        // Comparing with 1 is needed because OpenSSL reports some errors as negative numbers,
        // which would count as true.
        const bool valid =
            EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr, s.key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(context.get(), s.signature.data(), s.signature.size(),
                             reinterpret_cast<const unsigned char*>(s.text.data()), s.text.size()) == 1;
        if (!valid) {
            state.SkipWithError("the signature did not verify");
            break;
        }
    }
}

BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModPowReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
