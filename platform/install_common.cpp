#include "platform/install.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/disk.h"

namespace install {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::wstring DefaultInstallDir() {
    const char* home = std::getenv("HOME");
    return disk::Wide(home != nullptr ? home : "/tmp") + L"/Library/Application Support/Brevarn";
}

std::wstring LauncherPath(const std::wstring& dir) {
    return dir + L"\\launcher\\BrevarnLauncher.app\\Contents\\MacOS\\BrevarnLauncher";
}

std::wstring FolderOf(const std::wstring& path) {
    size_t last = std::wstring::npos;
    for (size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(path[i])) {
            last = i;
        }
    }
    if (last == std::wstring::npos) {
        return L".";
    }
    if (last == 0) {
        return L"/";
    }
    return path.substr(0, last);
}

std::wstring BundleOf(const std::wstring& path) {
    const std::wstring bundle = FolderOf(FolderOf(FolderOf(path)));
    if (bundle.size() >= 5 && bundle.ends_with(L".app")) {
        return bundle;
    }
    return std::wstring();
}

void MakeShortcuts(const std::wstring& /*launcher*/) {}

std::vector<std::string> SplitWords(const std::wstring& arguments) {
    const std::string bytes = disk::Utf8(arguments);
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (const char byte : bytes) {
        if (byte == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (byte == ' ' && !quoted) {
            if (inWord) {
                words.push_back(word);
            }
            word.clear();
            inWord = false;
        } else {
            word.push_back(byte);
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

bool Start(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder) {
    std::string nativeProgram = disk::Native(program);
    const std::string nativeFolder = disk::Native(folder);
    if (::access(nativeProgram.c_str(), X_OK) != 0) {
        return false;
    }
    // Everything the child uses is built before fork: a worker thread may
    // hold the allocator's lock at that moment, so the child may only make
    // async-signal-safe calls until execv replaces it.
    std::vector<std::string> words = SplitWords(arguments);
    std::vector<char*> argv;
    argv.reserve(words.size() + 2);
    argv.push_back(nativeProgram.data());
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::chdir(nativeFolder.c_str()) == 0) {
            ::execv(nativeProgram.c_str(), argv.data());
        }
        ::_exit(127);
    }
    return child > 0;
}

}  // namespace install
