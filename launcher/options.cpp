#include "launcher/options.h"

#include <vector>

#include "platform/disk.h"

namespace launcher {

void ParseCommandLine(int argc, const char* const* argv, TLaunchOptions* options,
                      std::wstring* forwarded) {
    std::vector<std::wstring> args;
    args.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i) {
        args.push_back(disk::Wide(argv[i]));
    }

    for (size_t i = 1; i < args.size(); ++i) {
        const std::wstring& word = args[i];
        const bool hasValue = i + 1 < args.size();
        if (word == L"--headless") {
            options->headless = true;
        } else if (word == L"--no-install") {
            options->noInstall = true;
        } else if (word == L"--repair") {
            options->repair = true;
        } else if (!hasValue) {
            // An option without its value is skipped like any unknown word.
        } else if (word == L"--url") {
            const std::wstring& value = args[++i];
            options->url = disk::Utf8(value);
            if (options->url.empty() || options->url.back() != '/') {
                options->url.push_back('/');
            }
            *forwarded += L"--url \"" + value + L"\" ";
        } else if (word == L"--dir") {
            const std::wstring& value = args[++i];
            options->dir = value;
            *forwarded += L"--dir \"" + value + L"\" ";
        } else if (word == L"--screenshot") {
            options->screenshot = QString::fromStdWString(args[++i]);
            options->noInstall = true;
        }
    }
}

}  // namespace launcher
