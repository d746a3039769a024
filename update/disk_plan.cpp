#include "update/disk_plan.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "platform/disk.h"
#include "update/ahead_budget.h"
#include "update/layout.h"
#include "update/local_files.h"
#include "update/partial_download.h"
#include "update/predownload.h"

namespace update {
namespace {

// No size is taken above a pebibyte, and the running sum is held within
// ±2^62: the walk adds a handful of sizes per step, so nothing overflows.
constexpr int64_t SIZE_LIMIT = int64_t{1} << 50;
constexpr int64_t SUM_LIMIT = int64_t{1} << 62;
// An allocation unit above a gibibyte is no file system's; a larger figure
// is read as one so that rounding cannot overflow either.
constexpr uint64_t UNIT_LIMIT = uint64_t{1} << 30;

constexpr uint64_t MIN_MARGIN = 256ull * 1024;

// The log's lines of a run: two for each file (its progress and "updated
// <name>", each behind a time stamp), and a few more for the rest of the run.
constexpr uint64_t LOG_BYTES_PER_FILE = 128;
constexpr uint64_t LOG_BYTES_PER_RUN = 4096;

int64_t InUnits(uint64_t bytes, uint64_t unit) {
    unit = std::clamp<uint64_t>(unit, 1, UNIT_LIMIT);
    const uint64_t clamped = std::min<uint64_t>(bytes, SIZE_LIMIT);
    return static_cast<int64_t>((clamped + unit - 1) / unit * unit);
}

int64_t Bounded(int64_t sum) {
    return std::clamp(sum, -SUM_LIMIT, SUM_LIMIT);
}

bool Large(const TPlannedFile& file, const TDiskPlanRules& rules) {
    return !file.predownloaded && file.packedSize > rules.toDiskAbove;
}

// What installing the file frees beside its old self: its packed file in
// the pre-download folder.
int64_t FreedByInstall(const TPlannedFile& file, const TDiskPlanRules& rules) {
    return file.predownloaded ? InUnits(file.packedSize, rules.unit) : 0;
}

bool ToDisk(const TPlannedFile& file, const TDiskPlanRules& rules) {
    return !file.noTemporary && Large(file, rules);
}

// The bytes of a file's partial download on disk, in whole units.
int64_t Partial(const TPlannedFile& file, const TDiskPlanRules& rules) {
    return InUnits(std::min(file.downloaded, file.packedSize), rules.unit);
}

// What a file without a temporary frees before the run: its partial
// download, which is removed.
int64_t FreedAtStart(const std::vector<TPlannedFile>& files, const TDiskPlanRules& rules) {
    int64_t freed = 0;
    for (const TPlannedFile& file : files) {
        if (!ToDisk(file, rules)) {
            freed = Bounded(freed + Partial(file, rules));
        }
    }
    return freed;
}

// Whether a plan fits the free space with the log and the margin.
bool Fits(int64_t plan, uint64_t extra, uint64_t available) {
    const uint64_t need = static_cast<uint64_t>(std::max<int64_t>(plan, 0)) + extra;
    return need + DiskMargin(need) <= available;
}

// What the file's temporary download still adds to the disk.
int64_t TemporaryGrowth(const TPlannedFile& file, const TDiskPlanRules& rules) {
    if (!ToDisk(file, rules)) {
        return 0;
    }
    return InUnits(file.packedSize, rules.unit) - Partial(file, rules);
}

// The temporaries of later files that the download-ahead may hold while file
// `k` is installed: it requests at most `aheadFiles` files not yet installed
// (file `k` among them), and holds at most `aheadDiskFiles` temporaries.
int64_t AheadGrowth(const std::vector<TPlannedFile>& files, size_t k, const TDiskPlanRules& rules) {
    const unsigned own = ToDisk(files[k], rules) ? 1 : 0;
    if (rules.aheadDiskFiles <= own) {
        return 0;
    }
    std::vector<int64_t> growths;
    const size_t end = std::min(files.size(), k + std::max(rules.aheadFiles, 1u));
    for (size_t j = k + 1; j < end; ++j) {
        if (ToDisk(files[j], rules)) {
            growths.push_back(TemporaryGrowth(files[j], rules));
        }
    }
    const size_t slots = std::min<size_t>(growths.size(), rules.aheadDiskFiles - own);
    std::partial_sort(growths.begin(), growths.begin() + static_cast<long>(slots), growths.end(),
                      std::greater<int64_t>());
    int64_t sum = 0;
    for (size_t i = 0; i < slots; ++i) {
        sum += growths[i];
    }
    return sum;
}

// One decimal of a megabyte or gigabyte (powers of ten, as the system's own
// disk figures), rounded up or down.
std::string DecimalSize(uint64_t bytes, bool roundUp) {
    const auto tenths = [bytes, roundUp](uint64_t per) { return bytes / per + (roundUp && bytes % per != 0); };
    uint64_t count = tenths(100'000);
    const char* unit = "MB";
    if (count >= 10'000) {
        count = tenths(100'000'000);
        unit = "GB";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%llu.%llu %s", static_cast<unsigned long long>(count / 10),
                  static_cast<unsigned long long>(count % 10), unit);
    return text;
}

}  // namespace

uint64_t PlanDiskSpace(const std::vector<TPlannedFile>& files, uint64_t stateBytes, const TDiskPlanRules& rules) {
    // `change`: what the files installed so far added (or, below zero, freed).
    int64_t change = -FreedAtStart(files, rules);
    int64_t peak = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        const TPlannedFile& file = files[k];
        const int64_t unpacked = InUnits(file.unpackedSize, rules.unit);
        // The old file stays until its complete ".part" is renamed over it.
        const int64_t during = change + unpacked + TemporaryGrowth(file, rules) + AheadGrowth(files, k, rules);
        peak = std::max(peak, Bounded(during));
        // Installed: the old file and the whole temporary, partial included, are gone.
        const int64_t freedTemporary = ToDisk(file, rules) ? Partial(file, rules) : 0;
        change = Bounded(change + unpacked - InUnits(file.installedSize, rules.unit) - freedTemporary -
                         FreedByInstall(file, rules));
    }
    peak = std::max(peak, Bounded(change + std::min<int64_t>(InUnits(stateBytes, 1), SIZE_LIMIT)));
    return static_cast<uint64_t>(peak);
}

void ChooseTemporaries(std::vector<TPlannedFile>* files, uint64_t stateBytes, uint64_t extra,
                       const TDiskPlanRules& rules, uint64_t available) {
    TDiskPlanRules alone = rules;
    alone.aheadDiskFiles = 0;
    for (TPlannedFile& file : *files) {
        file.noTemporary = false;
    }
    if (Fits(static_cast<int64_t>(PlanDiskSpace(*files, stateBytes, alone)), extra, available)) {
        return;
    }
    // The road without any temporary, step by step: `during[k]` is the
    // highest point while file k is installed, `after[k]` the highest from
    // file k on, the saved state included.
    for (TPlannedFile& file : *files) {
        file.noTemporary = Large(file, rules);
    }
    const size_t count = files->size();
    std::vector<int64_t> during(count);
    int64_t change = -FreedAtStart(*files, alone);
    for (size_t k = 0; k < count; ++k) {
        const TPlannedFile& file = (*files)[k];
        const int64_t unpacked = InUnits(file.unpackedSize, rules.unit);
        during[k] = Bounded(change + unpacked);
        change = Bounded(change + unpacked - InUnits(file.installedSize, rules.unit) - FreedByInstall(file, rules));
    }
    std::vector<int64_t> after(count + 1);
    after[count] = Bounded(change + std::min<int64_t>(InUnits(stateBytes, 1), SIZE_LIMIT));
    for (size_t k = count; k-- > 0;) {
        after[k] = std::max(during[k], after[k + 1]);
    }
    // Keeping file k's temporary keeps its partial download until its turn
    // (every earlier step holds it) and adds the whole temporary at its own
    // step; the steps after it are as without. `before` is the highest
    // earlier step with the temporaries kept so far.
    int64_t before = 0;
    bool anyBefore = false;
    for (size_t k = 0; k < count; ++k) {
        TPlannedFile& file = (*files)[k];
        if (Large(file, rules)) {
            const int64_t partial = Partial(file, rules);
            const int64_t own = Bounded(during[k] + InUnits(file.packedSize, rules.unit));
            const int64_t earlier = anyBefore ? Bounded(before + partial) : 0;
            if (Fits(std::max({earlier, own, after[k + 1]}), extra, available)) {
                file.noTemporary = false;
                before = anyBefore ? std::max(earlier, own) : own;
                anyBefore = true;
                continue;
            }
        }
        before = anyBefore ? std::max(before, during[k]) : during[k];
        anyBefore = true;
    }
}

uint64_t PlanPredownload(const std::vector<uint64_t>& fetched, const std::vector<TPlannedFile>& next,
                         uint64_t stateBytes, const TDiskPlanRules& rules) {
    int64_t kept = 0;
    for (uint64_t size : fetched) {
        kept = Bounded(kept + InUnits(size, rules.unit));
    }
    std::vector<TPlannedFile> fromKept = next;
    for (TPlannedFile& file : fromKept) {
        file.predownloaded = true;
        file.downloaded = 0;
    }
    TDiskPlanRules alone = rules;
    alone.aheadDiskFiles = 0;
    return static_cast<uint64_t>(Bounded(kept + static_cast<int64_t>(PlanDiskSpace(fromKept, stateBytes, alone))));
}

uint64_t DiskMargin(uint64_t plan) {
    // In whole pages, as everything else the plan counts.
    return std::max(MIN_MARGIN, (plan / 200 + 4095) / 4096 * 4096);
}

std::string NotEnoughSpaceMessage(uint64_t needed, uint64_t available, const std::string& folder) {
    return "Brevarn needs " + DecimalSize(needed, true) + " of free disk space to update (" +
           DecimalSize(available, false) + " is free on the disk that holds " + folder +
           "). Free some space and press Retry.";
}

bool CheckDiskSpace(const std::wstring& installFolder, const std::vector<TChannelRun>& runs, const TLogFunction& log,
                    std::string* message, std::vector<bool>* noTemporary) {
    std::vector<TPlannedFile> files;
    uint64_t logBytes = LOG_BYTES_PER_RUN;
    for (const TChannelRun& run : runs) {
        for (const TFile& file : run.toUpdate) {
            logBytes += LOG_BYTES_PER_FILE + file.localfile.size();
            const int64_t installed = disk::Size(LocalPath(installFolder, file.localfile));
            files.push_back({.installedSize = installed > 0 ? static_cast<uint64_t>(installed) : 0,
                             .unpackedSize = file.unpackedsize,
                             .packedSize = file.packedsize,
                             .downloaded = ResumableBytes(StateFolder(installFolder), file.packedhash, file.packedsize),
                             .predownloaded = HasPredownloaded(installFolder, file)});
        }
    }
    noTemporary->assign(files.size(), false);
    // A run with nothing to install writes only its state: a nearly full
    // disk must not keep a complete game from being played.
    if (files.empty()) {
        return true;
    }
    uint64_t size = 0;
    const TAheadLimits limits = DownloadAheadLimits();
    TDiskPlanRules rules{
        .aheadFiles = limits.files, .aheadDiskFiles = limits.diskFiles, .toDiskAbove = limits.toDiskAbove};
    uint64_t available = 0;
    if (!disk::FileSystemSize(installFolder, &size, &rules.unit) || !disk::AvailableSpace(installFolder, &available)) {
        log("the free disk space could not be read");
        return true;
    }
    uint64_t stateBytes = 0;
    for (const TChannelRun& run : runs) {
        for (const std::string* text : {&run.manifestText, &run.signatureText, &run.stamp}) {
            stateBytes += static_cast<uint64_t>(InUnits(text->size(), rules.unit));
        }
    }
    // The log grows all through the run; counted whole at every step.
    const uint64_t log_ = static_cast<uint64_t>(InUnits(logBytes, rules.unit));
    // Only the room one file at a time needs may refuse a run: that road
    // completes wherever it fits, and the download-ahead puts a temporary on
    // disk ahead of its turn only where there is room for it. A large file's
    // own temporary beside its ".part" is a convenience (it makes the file
    // resumable) that the disk may not afford: without it the file is
    // streamed straight into its ".part".
    ChooseTemporaries(&files, stateBytes, log_, rules, available);
    size_t without = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        (*noTemporary)[i] = files[i].noTemporary;
        without += files[i].noTemporary ? 1 : 0;
    }
    const uint64_t plan = PlanDiskSpace(files, stateBytes, rules) + log_;
    TDiskPlanRules alone = rules;
    alone.aheadDiskFiles = 0;
    const uint64_t floor = PlanDiskSpace(files, stateBytes, alone) + log_;
    const uint64_t margin = DiskMargin(floor);
    const uint64_t needed = floor + margin;
    log("disk space: " + std::to_string(needed) + " bytes needed, " + std::to_string(available) +
        " bytes free (one file at a time " + std::to_string(floor) + ", the margin " + std::to_string(margin) +
        ", the run's plan " + std::to_string(plan) + ")");
    if (without > 0) {
        log("large files without room for a temporary download (streamed into place, not resumable): " +
            std::to_string(without));
    }
    if (needed > available) {
        *message = NotEnoughSpaceMessage(needed, available, disk::Native(installFolder));
        return false;
    }
    return true;
}

bool PredownloadFits(const std::wstring& installFolder, const std::vector<uint64_t>& fetched,
                     const std::vector<TPlannedFile>& next, uint64_t stateBytes, const TLogFunction& log) {
    uint64_t size = 0;
    TDiskPlanRules rules;
    uint64_t available = 0;
    if (!disk::FileSystemSize(installFolder, &size, &rules.unit) || !disk::AvailableSpace(installFolder, &available)) {
        log("pre-download skipped: the free disk space could not be read");
        return false;
    }
    const uint64_t logBytes =
        static_cast<uint64_t>(InUnits(LOG_BYTES_PER_RUN + LOG_BYTES_PER_FILE * fetched.size(), rules.unit));
    const uint64_t plan = PlanPredownload(fetched, next, stateBytes, rules) + logBytes;
    const uint64_t needed = plan + DiskMargin(plan);
    if (needed > available) {
        log("pre-download skipped: " + std::to_string(needed) + " bytes needed, " + std::to_string(available) +
            " bytes free");
        return false;
    }
    return true;
}

}  // namespace update
