#include "tools/publish/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tests/publish/publish_fixture.h"
#include "tools/publish/publish.h"

namespace {

using namespace publish_test;

// Runs a shell command; its exit status, and its standard output in `*out`.
int Shell(const std::string& command, std::string* out = nullptr) {
    const TRun run = support::RunCommandLine(command + " 2>&1");
    if (out != nullptr) {
        *out = run.out;
    }
    return run.exitCode;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// One freshly generated key pair for the whole test program.
class Keygen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new TTempFolder;
        std::string error;
        generated = publish::GenerateKey(*folder / "studio", "", &error);
        generateError = error;
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(generated) << generateError; }

    static TTempFolder* folder;
    static bool generated;
    static std::string generateError;
};

TTempFolder* Keygen::folder = nullptr;
bool Keygen::generated = false;
std::string Keygen::generateError;

TEST_F(Keygen, WritesAPrivateKeyForOwnerOnlyAndPublicHalvesTheBuildAndOpenSslRead) {
    struct stat info {};
    ASSERT_EQ(stat((*folder / "studio.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(*folder / "studio.pem").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

    std::string pub = ReadFile(*folder / "studio.pub");
    std::string modulus = PubField(pub, "modulus");
    EXPECT_TRUE(IsLowerHex(modulus, 768));
    EXPECT_EQ(FromHex(modulus).size(), 384u);
    EXPECT_NE(static_cast<unsigned char>(FromHex(modulus)[0]), 0u);  // a full 3072-bit number
    EXPECT_EQ(PubField(pub, "exponent"), "010001");
    EXPECT_EQ(PubField(pub, "bits"), "3072");

    // The PEM public key, read by OpenSSL itself, holds the same modulus.
    std::string text;
    ASSERT_EQ(Shell("openssl rsa -pubin -in '" + (*folder / "studio.pub.pem") + "' -noout -modulus", &text), 0) << text;
    EXPECT_EQ(Lower(text), "modulus=" + modulus + "\n");

    publish::TSigningKey key;
    std::string error;
    ASSERT_TRUE(publish::LoadSigningKey(*folder / "studio.pem", "", &key, &error)) << error;
    EXPECT_EQ(publish::PublicKeyText(key), pub);
}

// The launcher's build reads the ".pub" file with its own CMake code; the
// bytes it would compile in must be the key's.
TEST_F(Keygen, ThePublicKeyFileIsWhatTheLaunchersBuildCompilesIn) {
    WriteFile(*folder / "read-key.cmake",
              "include(\"" + std::string(BREVARN_SOURCE_DIR) + "/cmake/BrevarnSigningKey.cmake\")\n"
              "message(\"${BREVARN_KEY_MODULUS_BYTES}|${BREVARN_KEY_EXPONENT_BYTES}\")\n");
    std::string text;
    ASSERT_EQ(Shell("cd '" + std::string(BREVARN_SOURCE_DIR) + "' && cmake -DBREVARN_UPDATE_HOST=host " +
                        "-DBREVARN_SIGNING_KEY='" + (*folder / "studio.pub") + "' -P '" +
                        (*folder / "read-key.cmake") + "'",
                    &text),
              0)
        << text;
    publish::TSigningKey key;
    std::string error;
    ASSERT_TRUE(publish::LoadSigningKey(*folder / "studio.pem", "", &key, &error)) << error;
    std::string expected;
    char byte[8];
    for (unsigned char c : key.modulus) {
        std::snprintf(byte, sizeof byte, "0x%02x,", c);
        expected += byte;
    }
    expected += "|0x01,0x00,0x01,\n";
    EXPECT_EQ(text, expected);
}

// While a studio moves to a new key the build setting names two ".pub"
// files, current then next: the launcher is built with both. One file gives
// no next key; a third is refused.
TEST_F(Keygen, TwoPublicKeyFilesGiveTheLauncherANextKey) {
    const std::string include = "include(\"" + std::string(BREVARN_SOURCE_DIR) + "/cmake/BrevarnSigningKey.cmake\")\n";
    WriteFile(*folder / "read-keys.cmake",
              include +
                  "message(\"${BREVARN_SIGNING_KEY_FIRST}|${BREVARN_HAS_NEXT_KEY}|"
                  "${BREVARN_NEXT_KEY_MODULUS_BYTES}|${BREVARN_NEXT_KEY_EXPONENT_BYTES}\")\n");
    const auto bytesOf = [](const std::string& pubPath) {
        std::string bytes;
        char byte[8];
        for (char c : FromHex(PubField(ReadFile(pubPath), "modulus"))) {
            std::snprintf(byte, sizeof byte, "0x%02x,", static_cast<unsigned char>(c));
            bytes += byte;
        }
        return bytes;
    };
    const std::string studio = *folder / "studio.pub";
    struct TCase {
        std::string keys;
        int status;
        std::string printed;  // the message, or a piece of the error
    };
    const TCase cases[] = {
        {studio, 0, studio + "|false|0|0\n"},
        {studio + ";" + DEV_PUB, 0, studio + "|true|" + bytesOf(DEV_PUB) + "|0x01,0x00,0x01,\n"},
        {std::string(DEV_PUB) + ";" + studio, 0,
         std::string(DEV_PUB) + "|true|" + bytesOf(studio) + "|0x01,0x00,0x01,\n"},
        {studio + ";" + DEV_PUB + ";" + studio, 1, "must name one .pub file, or two (current;next)"},
        {studio + ";" + (*folder / "missing.pub"), 1, "missing.pub does not exist"},
    };
    for (const TCase& c : cases) {
        std::string text;
        const int status =
            Shell("cd '" + std::string(BREVARN_SOURCE_DIR) + "' && cmake -DBREVARN_UPDATE_HOST=host " +
                      "'-DBREVARN_SIGNING_KEY=" + c.keys + "' -P '" + (*folder / "read-keys.cmake") + "'",
                  &text);
        EXPECT_EQ(status == 0 ? 0 : 1, c.status) << c.keys << ": " << text;
        if (c.status == 0) {
            EXPECT_EQ(text, c.printed) << c.keys;
        } else {
            EXPECT_NE(text.find(c.printed), std::string::npos) << c.keys << ": " << text;
        }
    }
}

TEST_F(Keygen, NeverOverwritesAnyPartOfAKey) {
    const char* parts[] = {".pem", ".pub", ".pub.pem"};
    for (const char* existing : parts) {
        TTempFolder temp;
        WriteFile(temp / (std::string("key") + existing), "precious");
        std::string error;
        EXPECT_FALSE(publish::GenerateKey(temp / "key", "", &error)) << existing;
        EXPECT_NE(error.find("key" + std::string(existing) + ": already exists"), std::string::npos) << error;
        EXPECT_EQ(ReadFile(temp / (std::string("key") + existing)), "precious");
        for (const char* other : parts) {
            EXPECT_EQ(fs::exists(temp / (std::string("key") + other)), other == existing) << existing << other;
        }
    }
    std::string error;
    std::string before = ReadFile(*folder / "studio.pem");
    EXPECT_FALSE(publish::GenerateKey(*folder / "studio", "", &error));
    EXPECT_EQ(ReadFile(*folder / "studio.pem"), before);
}

// An independent check of the signature: OpenSSL's command-line verifier
// accepts the signature of a published list, and refuses it for a changed one.
TEST_F(Keygen, APublishedSignatureVerifiesWithOpenSslDgst) {
    TTempFolder temp;
    WriteFile(temp / "src/a", "content");
    publish::TChannelOptions options;
    options.keyPath = *folder / "studio.pem";
    options.sourceDir = temp / "src";
    options.outDir = temp / "out";
    options.listName = "assets.json";
    options.stampName = "assets.json.sha256";
    options.version = "1";
    publish::TChannelReport report;
    std::string error;
    ASSERT_TRUE(publish::PublishChannel(options, &report, &error)) << error;

    std::string signature = ReadFile(temp / "out/assets.json.sig");
    ASSERT_TRUE(IsSignatureText(signature));
    WriteFile(temp / "signature.bin", FromHex(signature.substr(0, 768)));
    std::string verify = "openssl dgst -sha256 -verify '" + (*folder / "studio.pub.pem") + "' -signature '" +
                         (temp / "signature.bin") + "' ";
    std::string text;
    EXPECT_EQ(Shell(verify + "'" + (temp / "out/assets.json") + "'", &text), 0) << text;
    EXPECT_EQ(text, "Verified OK\n");

    WriteFile(temp / "changed.json", ReadFile(temp / "out/assets.json") + " ");
    EXPECT_NE(Shell(verify + "'" + (temp / "changed.json") + "'", &text), 0) << text;
}

TEST(LoadSigningKey, RefusesKeysALauncherCannotBeBuiltWith) {
    TTempFolder temp;
    struct TCase {
        const char* file;
        const char* make;  // shell command writing the file, or null for none
        const char* reason;
    };
    const TCase cases[] = {
        {"missing.pem", nullptr, "cannot be opened"},
        {"text.pem", "echo not a key >", "not a PEM private key"},
        {"ec.pem", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out", "not an RSA key"},
        {"rsa2048.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out", "not an RSA key"},
        {"exponent3.pem",
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -pkeyopt rsa_keygen_pubexp:3 -out",
         "3-byte public exponent"},
    };
    for (const TCase& c : cases) {
        std::string path = temp / c.file;
        std::string output;
        if (c.make != nullptr) {
            ASSERT_EQ(Shell(std::string(c.make) + " '" + path + "'", &output), 0) << output;
        }
        publish::TSigningKey key;
        std::string error;
        EXPECT_FALSE(publish::LoadSigningKey(path, "", &key, &error)) << c.file;
        EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
    }
}

TEST(SignText, MakesTheSignatureTextOfTheDevelopmentKeyThatTheLauncherAccepts) {
    publish::TSigningKey key;
    std::string error;
    ASSERT_TRUE(publish::LoadSigningKey(DEV_KEY, "", &key, &error)) << error;
    EXPECT_EQ(publish::PublicKeyText(key).substr(publish::PublicKeyText(key).find("bits=")),
              ReadFile(DEV_PUB).substr(ReadFile(DEV_PUB).find("bits=")));
    for (const std::string& text : {std::string(), std::string("{\"files\": []}\n"), TextLike(100000, 5)}) {
        std::string signature;
        ASSERT_TRUE(publish::SignText(key, text, &signature, &error)) << error;
        EXPECT_TRUE(IsSignatureText(signature));
        EXPECT_TRUE(publish::LauncherAccepts(key, text, signature));
        EXPECT_FALSE(publish::LauncherAccepts(key, text + "x", signature));
        std::string again;
        ASSERT_TRUE(publish::SignText(key, text, &again, &error));
        EXPECT_EQ(again, signature);  // PKCS#1 v1.5 is deterministic
    }
}

}  // namespace
