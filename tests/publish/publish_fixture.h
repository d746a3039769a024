// Helpers for the publishing tool's tests: the shared temporary folders, files
// and child processes under the names these tests use, the development key,
// and checks of what the publisher writes.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include "platform/disk.h"
#include "tests/support/dev_release.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"
#include "update/server_layout.h"
#include "update/updater.h"

namespace publish_test {

namespace fs = std::filesystem;

using support::DEV_KEY;
using support::DEV_PUB;
using support::DEV_PUB_PEM;
using support::ReadFile;
using support::TTempFolder;
using support::WriteFile;

// A program's exit status (-1 when it did not exit) and its two outputs.
using TRun = support::TProcessResult;

// Runs `program` with `arguments`, already quoted for the shell, and no input.
inline TRun RunProgram(const std::string& program, const std::string& arguments) {
    return support::RunCommandLine("'" + program + "' " + arguments);
}

// `after` (a listing by relative name) without what a dry run may leave: the
// pack cache in a bookkeeping folder (and that folder's own times), and a
// bookkeeping folder, its lock and the folders on the way to it that were not
// there before. Every other entry
// must then be as in `before`: a file a client fetches stays in the result.
template <class TListing>
TListing WithoutDryRunCache(const TListing& after, const TListing& before) {
    const std::string BOOKKEEPING = ".brevarn-publish";
    TListing kept;
    for (const auto& [name, state] : after) {
        const bool isNew = before.count(name) == 0;
        const size_t at = name.find(BOOKKEEPING);
        const bool cache = at != std::string::npos && name.find(BOOKKEEPING + "/pack-cache") == at;
        bool onTheWay = false;
        for (const auto& [other, ignored] : after) {
            onTheWay = onTheWay || (other.starts_with(name + "/") && other.find(BOOKKEEPING) != std::string::npos);
        }
        // The bookkeeping folder's own time changes with the cache in it.
        const bool folder = name.ends_with(BOOKKEEPING);
        if (cache || folder || (isNew && (at != std::string::npos || onTheWay))) {
            continue;
        }
        kept.emplace(name, state);
    }
    return kept;
}

// The engine's settings for an install folder under `baseUrl`, trusting the
// key whose modulus and exponent bytes are given (they must outlive it).
inline update::TUpdaterConfig KeyedConfig(const std::string& baseUrl, const std::string& installFolder,
                                          const std::string& modulus, const std::string& exponent) {
    update::TUpdaterConfig config;
    config.baseUrl = baseUrl;
    config.installFolder = disk::Wide(installFolder);
    config.keyModulus = reinterpret_cast<const unsigned char*>(modulus.data());
    config.keyModulusSize = modulus.size();
    config.keyExponent = reinterpret_cast<const unsigned char*>(exponent.data());
    config.keyExponentSize = exponent.size();
    return config;
}

// Deterministic bytes that compress about as well as text does.
inline std::string TextLike(size_t size, unsigned seed) {
    static const char* WORDS[] = {"launcher ", "update ", "brevarn ", "file ", "signed ", "list\n", "packed "};
    std::string out;
    unsigned state = seed * 2654435761u + 1;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        out += WORDS[(state >> 16) % 7];
    }
    out.resize(size);
    return out;
}

// The bytes of a hex text; empty when it holds anything else.
inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// True when `text` is `length` lowercase hex digits.
inline bool IsLowerHex(const std::string& text, size_t length) {
    return text.size() == length &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// True for a signature text as the launcher reads it: 768 lowercase hex
// digits and one line feed.
inline bool IsSignatureText(const std::string& text) {
    return text.size() == 769 && text.back() == '\n' && IsLowerHex(text.substr(0, 768), 768);
}

// True for a packed file's url as the publisher makes it.
inline bool IsPackedUrl(const std::string& url) {
    return update::IsServerUrl(url, update::TServerKind::PACKED_FILE);
}

// The value of "name=" in a ".pub" file.
inline std::string PubField(const std::string& pubText, const std::string& name) {
    std::istringstream lines(pubText);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + "=", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "";
}

}  // namespace publish_test
