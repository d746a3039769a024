#include "update/ahead_budget.h"

#include <algorithm>
#include <utility>

#include "update/late_setting.h"
#include "update/testing.h"

namespace update {
namespace {

TAheadLimits& Limits() {
    static TAheadLimits limits;
    return limits;
}

}  // namespace

TAheadBudget::TAheadBudget(TAheadLimits limits, TFreeSpace freeSpace)
    : limits_(limits), freeSpace_(std::move(freeSpace)), width_(std::max(1u, limits.files)) {}

bool TAheadBudget::toDisk(const TAheadFile& file) const {
    return !file.noTemporary && file.packedsize > limits_.toDiskAbove;
}

bool TAheadBudget::streamed(const TAheadFile& file) const {
    return file.noTemporary && file.packedsize > limits_.toDiskAbove;
}

bool TAheadBudget::mayStart(const TAheadFile& file, bool waited, bool multiplexed, bool holdsPlace) const {
    if (waited) {
        return true;
    }
    if (!holdsPlace && held_ >= limits_.files) {
        return false;
    }
    // A connection without HTTP/2 carries one download at a time; the others
    // would only queue behind it.
    if (onWire_ >= (multiplexed ? width_ : 1u)) {
        return false;
    }
    if (streamed(file)) {
        return false;
    }
    if (!toDisk(file)) {
        return holdsPlace || memory_ == 0 || memory_ + file.packedsize <= limits_.memory;
    }
    if (!holdsPlace && temporaries_ >= limits_.diskFiles) {
        return false;
    }
    // Ahead of its turn a temporary file must leave room for everything one
    // at a time would still write: the file being installed, the temporaries
    // still arriving, this one, and a margin for the state and the log.
    unsigned long long available = 0;
    if (!freeSpace_ || !freeSpace_(&available)) {
        return false;
    }
    const unsigned long long needed = file.packedsize + toWrite_ + installing_ + limits_.diskMargin;
    return available >= needed;
}

void TAheadBudget::start(const TAheadFile& file) {
    ++held_;
    if (toDisk(file)) {
        ++temporaries_;
    } else if (!streamed(file)) {
        memory_ += file.packedsize;
    }
    restart(file);
}

void TAheadBudget::restart(const TAheadFile& file) {
    ++onWire_;
    if (toDisk(file)) {
        toWrite_ += file.packedsize;
    }
}

void TAheadBudget::landed(const TAheadFile& file) {
    --onWire_;
    if (toDisk(file)) {
        toWrite_ -= file.packedsize;
    }
}

void TAheadBudget::release(const TAheadFile& file) {
    --held_;
    if (toDisk(file)) {
        --temporaries_;
    } else if (!streamed(file)) {
        memory_ -= file.packedsize;
    }
}

void TAheadBudget::installing(const TAheadFile& file) {
    installing_ = file.unpackedsize;
}

void TAheadBudget::narrow(unsigned onWire) {
    width_ = std::max(1u, std::min(width_, onWire > 1 ? onWire - 1 : 1u));
}

void TAheadBudget::widen() {
    width_ = std::min(std::max(1u, limits_.files), width_ + 1);
}

TAheadLimits DownloadAheadLimits() {
    return Limits();
}

bool SetDownloadAheadBudget(unsigned files, unsigned long long memory, unsigned long long toDiskAbove) {
    if (RefuseLate(LiveDownloadAheads().load() > 0, "update::SetDownloadAheadBudget", "a download-ahead runs")) {
        return false;
    }
    TAheadLimits& limits = Limits();
    limits.files = files;
    limits.memory = memory;
    limits.toDiskAbove = toDiskAbove;
    return true;
}

}  // namespace update
