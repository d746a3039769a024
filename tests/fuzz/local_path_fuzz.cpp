// List names from anywhere: every name that LocalPath accepts must name a
// place strictly inside the install folder, as the operating system will see
// the path (which ends at the first NUL byte), and must be the name itself
// with its separators turned into '\'.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/disk.h"
#include "tests/fuzz/fuzz_check.h"
#include "update/local_files.h"

namespace {

const std::wstring FOLDER = L"/install/Brevarn";
const std::string NATIVE_FOLDER = "/install/Brevarn";

// True when `native` is the folder followed by one or more components, none
// of them empty, "." or "..".
bool StrictlyInside(const std::string& native) {
    if (native.compare(0, NATIVE_FOLDER.size(), NATIVE_FOLDER) != 0 || native.size() <= NATIVE_FOLDER.size() ||
        native[NATIVE_FOLDER.size()] != '/') {
        return false;
    }
    size_t start = NATIVE_FOLDER.size() + 1;
    for (;;) {
        const size_t end = native.find('/', start);
        const std::string component = native.substr(start, end == std::string::npos ? end : end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::wstring path = update::LocalPath(FOLDER, name);
    if (path.empty()) {
        return 0;
    }
    std::wstring expected = FOLDER + L"\\";
    for (char c : name) {
        expected.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    FUZZ_CHECK(path == expected);
    const std::string native = disk::Native(path);
    FUZZ_CHECK(StrictlyInside(native.substr(0, native.find('\0'))));
    return 0;
}
