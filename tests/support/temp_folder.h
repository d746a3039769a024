// A fresh folder for one test under $TMPDIR (or /tmp) or in memory, removed with everything
// in it when the object goes away. The constructor throws when no folder can
// be made, which fails the test that wanted one. Any thread; one owner.
// MakeTempFolder makes such a folder for a caller that removes it itself.
#pragma once

#include <string>

namespace support {

class TTempFolder {
public:
    enum TPlace {
        TEMPORARY,  // below $TMPDIR (or /tmp)
        // In /dev/shm where there is one, for tests that flush many files to
        // stable storage, which a disk makes slow; else as TEMPORARY.
        IN_MEMORY
    };
    explicit TTempFolder(TPlace place = TEMPORARY);
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::string& path() const { return path_; }
    // The path as the engine spells it: wide characters.
    std::wstring wide() const;
    // path() + "/" + name.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A new empty folder, private to the caller (mode 0700), in `place`; "" when
// none can be made. The caller removes it.
std::string MakeTempFolder(TTempFolder::TPlace place = TTempFolder::TEMPORARY);

}  // namespace support
