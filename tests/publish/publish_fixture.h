// Helpers for the publishing tool's tests: a temporary folder that removes
// itself, small file writers, and the development key.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace publish_test {

namespace fs = std::filesystem;

inline const std::string DEV_KEY = std::string(BREVARN_SOURCE_DIR) + "/keys/dev/brevarn-dev.pem";
inline const std::string DEV_PUB = std::string(BREVARN_SOURCE_DIR) + "/keys/dev/brevarn-dev.pub";
inline const std::string DEV_PUB_PEM = std::string(BREVARN_SOURCE_DIR) + "/keys/dev/brevarn-dev.pub.pem";

class TTempFolder {
public:
    TTempFolder() {
        std::string pattern = (fs::temp_directory_path() / "publish-test-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (made != nullptr) {
            path = made;
        }
    }
    ~TTempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

inline void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program's exit status (-1 when it did not exit) and its two outputs.
struct TRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `arguments`, already quoted for the shell, and no input;
// its outputs pass through files in `temp`.
inline TRun RunProgram(const std::string& program, const TTempFolder& temp, const std::string& arguments) {
    const std::string command = "'" + program + "' " + arguments + " >'" + (temp / "stdout") + "' 2>'" +
                                (temp / "stderr") + "' </dev/null";
    TRun run;
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(temp / "stdout");
    run.err = ReadFile(temp / "stderr");
    return run;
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

// True for "files/<first two of h>/<h>.lzma" with h a lowercase SHA-256 text.
inline bool IsPackedUrl(const std::string& url) {
    const std::string hash = url.size() == 78 ? url.substr(9, 64) : "";
    return IsLowerHex(hash, 64) && url == "files/" + hash.substr(0, 2) + "/" + hash + ".lzma";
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
