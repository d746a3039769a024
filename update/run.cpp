// One update run over both channels, in seven steps: preparation, a pass per
// channel (stamp, list, verification, file check), the offline ending or
// download and installation, clean-up, saving, and the final announcement.
// RunUpdate reads like those steps; the helpers carry the detail.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "platform/folder_lock.h"
#include "update/channels.h"
#include "update/chunk_road.h"
#include "update/disk_plan.h"
#include "update/download_ahead.h"
#include "update/messages.h"
#include "update/http.h"
#include "update/install_file.h"
#include "update/layout.h"
#include "update/limits.h"
#include "update/local_files.h"
#include "update/manifest.h"
#include "update/partial_download.h"
#include "update/predownload.h"
#include "update/rollout.h"
#include "update/stamp.h"
#include "update/state.h"
#include "update/transfer.h"
#include "update/updater.h"

namespace update {
namespace {

using TProgressFunction = std::function<void(unsigned long long, unsigned long long)>;

// Requests of the channel pass report no progress.
const TProgressFunction NO_PROGRESS;

// What the run has learnt about the server; all local to one call. At most one
// stamp request fails in a run (none is made after it), so one kind
// describes that failure.
struct TRunFlags {
    bool online = true;
    // The stamp request's failure: a refusal of the server (a Cloudflare
    // challenge or another), a certificate that could not be verified (a
    // wrong clock, or a network that intercepts secure connections), or no
    // connection; NONE while none failed.
    TFailureKind stampFailure = TFailureKind::NONE;
    // The stamp request's failure as logged, for a caller that must say why
    // the run went offline.
    std::string offlineReason;
    // The label of a channel whose list from the server does not verify; the
    // run fails on it, null before.
    const char* untrusted = nullptr;
    // A stamp came compressed without being asked: the server's setup, which
    // a player cannot mend, tells nothing about the installed release.
    bool compressed = false;
};

void Announce(const TUpdaterEvents& events, const std::string& line) {
    if (events.status) events.status(line);
    if (events.log) events.log(line);
}

void Log(const TUpdaterEvents& events, const std::string& line) {
    if (events.log) events.log(line);
}

void Progress(const TUpdaterEvents& events, unsigned long long done, unsigned long long total) {
    if (events.progress) events.progress(done, total);
}

std::string ChannelAddress(const TUpdaterConfig& config, const TChannel& channel) {
    return config.baseUrl + channel.serverFolder;
}

std::string Megabytes(unsigned long long bytes) {
    char text[64];
    // Decimal megabytes, as the disk space message and the publisher count.
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The stamp request failed: remember what kind of failure it was and log it.
void NoteStampFailure(const TUpdaterEvents& events, const TFailure& failure, TRunFlags* flags) {
    flags->stampFailure = failure.kind;
    flags->offlineReason = OfflineReason(failure);
    Log(events, flags->offlineReason);
}

// The changed course: the channel's list and signature from the server. The
// saved list is kept so that the clean-up can tell what was dropped.
bool DownloadList(const TUpdaterConfig& config, const TUpdaterEvents& events, THttpSession* session, bool haveState,
                  const TSavedState& saved, TChannelRun* run, std::string* message) {
    const TChannel& channel = *run->channel;
    if (haveState) run->previousManifestText = saved.manifestText;
    Announce(events, std::string("Downloading the ") + channel.label + " list...");
    const std::string listUrl =
        ChannelAddress(config, channel) + (run->listName.empty() ? channel.manifestName : run->listName);
    std::string error;
    if (!HttpGet(*session, listUrl, &run->manifestText, NO_PROGRESS, &error, MAX_LIST_BYTES) ||
        !HttpGet(*session, listUrl + ".sig", &run->signatureText, NO_PROGRESS, &error, MAX_SIGNATURE_BYTES)) {
        *message = DownloadFailureMessage(error);
        return false;
    }
    return true;
}

// A verified list from the server may still be a replay: an older list of
// this channel, or another channel's list. Both are judged against the list
// saved for the channel (kept even when the rest of its state is not), and
// a list that lacks what the saved one carries counts as older or foreign,
// or a replay from before these members existed would pass.
bool AdmitList(const TChannelRun& run, const std::string& savedText, std::string* message) {
    TManifest saved;
    std::string ignored;
    if (savedText.empty() || !ParseManifest(savedText, &saved, &ignored)) {
        saved = TManifest();
    }
    const std::string own = ChannelName(*run.channel);
    const std::string& named = run.manifest.channel;
    if ((!named.empty() && named != own) || (!saved.channel.empty() && named != saved.channel)) {
        *message = ForeignListMessage(run.channel->label);
        return false;
    }
    if (run.manifest.sequence < saved.sequence) {
        *message = OlderListMessage(run.channel->label);
        return false;
    }
    return true;
}

// What a list's check finds from the list and the disk alone: its signature,
// its contents and, when asked for, the files that need installing by their
// sizes. Nothing is announced, logged or written, so it can be found while
// the stamps are on their way.
struct TListCheck {
    bool signedByBrevarn = false;
    bool readable = false;
    std::string error;  // why the list cannot be read
    TManifest manifest;
    bool filesChecked = false;
    std::vector<TFile> toUpdate;
};

TListCheck CheckList(const TUpdaterConfig& config, const std::string& text, const std::string& signature,
                     bool checkFiles) {
    TListCheck check;
    check.signedByBrevarn = SignedByTrustedKey(config, text, signature);
    check.readable = check.signedByBrevarn && ParseManifest(text, &check.manifest, &check.error);
    if (check.readable && checkFiles) {
        check.toUpdate = FilesToUpdate(check.manifest, config.installFolder, true);
        check.filesChecked = true;
    }
    return check;
}

// A channel's saved state and its check, made before the stamp is known:
// an unchanged stamp then costs no work after its answer arrives.
struct TSavedChannel {
    bool haveState = false;
    TSavedState saved;
    TListCheck check;
    // The list to fetch when the stamp changed, when a rollout names another
    // than the channel's own (TChannelRun::listName).
    std::string listName;
};

std::vector<TSavedChannel> CheckSavedChannels(const TUpdaterConfig& config) {
    std::vector<TSavedChannel> channels(std::size(CHANNELS));
    for (size_t i = 0; i < channels.size(); ++i) {
        TSavedChannel& channel = channels[i];
        channel.haveState =
            LoadState(config.installFolder, CHANNELS[i].manifestName, CHANNELS[i].stampName, &channel.saved);
        if (channel.haveState) {
            // A repair trusts no size, so only a sizes-only check is made ahead.
            channel.check =
                CheckList(config, channel.saved.manifestText, TrimRight(channel.saved.signatureText), !config.repair);
        }
    }
    return channels;
}

// Verify and parse the list (and, for a list from the server, admit it
// against the saved one), then check the channel's files. `ahead`, when
// given, is the check of these very texts made earlier.
bool CheckChannel(const TUpdaterConfig& config, const TUpdaterEvents& events, bool quick,
                  const std::string* savedText, TListCheck* ahead, TChannelRun* run, std::string* message,
                  std::string* executable) {
    const char* label = run->channel->label;
    run->signatureText = TrimRight(run->signatureText);
    TListCheck check = ahead != nullptr ? std::move(*ahead)
                                        : CheckList(config, run->manifestText, run->signatureText, false);
    run->signedByBrevarn = check.signedByBrevarn;
    if (!check.signedByBrevarn) {
        *message = UnsignedListMessage(label);
        // A saved list that no longer verifies would fail every run for as
        // long as the server's stamp stays the same; without its stamp the
        // channel's list and signature are fetched again next time.
        if (!savedText) {
            (void)ForgetStamp(config.installFolder, run->channel->stampName);
        }
        return false;
    }
    if (!check.readable) {
        *message = UnreadableListMessage(check.error);
        return false;
    }
    run->manifest = std::move(check.manifest);
    if (savedText && !AdmitList(*run, *savedText, message)) {
        return false;
    }
    Announce(events, std::string("Checking the ") + label + " files...");
    // The check made ahead went by sizes alone, which a launcher that found
    // itself damaged does not trust for its own files.
    run->toUpdate = quick && check.filesChecked && !config.checkLauncher
                        ? std::move(check.toUpdate)
                        : FilesToUpdate(run->manifest, config.installFolder, quick, config.checkLauncher);
    Log(events, std::string(label) + " " + run->manifest.version + ": " + std::to_string(run->toUpdate.size()) +
                    " of " + std::to_string(run->manifest.files.size()) + " files to update");
    if (!run->manifest.executable.empty()) *executable = run->manifest.executable;
    return true;
}

// How a channel's pass goes on after its stamp request (or its absence).
enum class TCourse { UNCHANGED, CHANGED, OFFLINE, FAILED };

// Both channels' stamps, asked together so that an unchanged run costs one
// round trip for them, and with them the rollout file when `rollout` is
// given. When the program stamp fails, the other answers are discarded
// unread: the run then goes on as if they had never been asked.
std::vector<TRequest> AskStamps(const TUpdaterConfig& config, THttpSession* session, TRequest* rollout) {
    static_assert(std::size(CHANNELS) == 2, "the stamps are asked as a pair");
    std::vector<TRequest> answers(std::size(CHANNELS));
    std::vector<TRequest*> asked;
    for (size_t i = 0; i < answers.size(); ++i) {
        answers[i].url = ChannelAddress(config, CHANNELS[i]) + CHANNELS[i].stampName;
        asked.push_back(&answers[i]);
    }
    if (rollout) {
        rollout->url = config.baseUrl + ROLLOUT_FILE_NAME;
        asked.push_back(rollout);
    }
    (void)HttpGetTogether(*session, asked, MAX_STAMP_BYTES);
    return answers;
}

// The stamps and, during a staged rollout, the rollout file. An install that
// saw a rollout last time asks for it beside the stamps, in the same round
// trip; any other asks only when a stamp marks one (update/rollout.h), so a
// site without a rollout costs nothing more. The last rollout file that
// verified is kept in the state folder: it stands in for an answer that does
// not verify or does not arrive, so a tampered or lost file changes no
// install's answer; a site that has none (404) ends it. `*rollout` is the
// rollout to follow, when `*found`.
std::vector<TRequest> AskStampsAndRollout(const TUpdaterConfig& config, const TUpdaterEvents& events,
                                          THttpSession* session, TRollout* rollout, bool* found) {
    *found = false;
    if (!RolloutRoad()) {
        return AskStamps(config, session, nullptr);
    }
    const std::wstring copy = StatePath(config.installFolder, ROLLOUT_COPY_NAME);
    std::string saved;
    std::string error;
    const bool seen = LoadText(copy, &saved);
    TRequest answer;
    std::vector<TRequest> stamps = AskStamps(config, session, seen ? &answer : nullptr);
    const bool marked = std::any_of(stamps.begin(), stamps.end(),
                                    [](const TRequest& stamp) { return stamp.ok && MarksRollout(stamp.body); });
    if (!seen && marked && stamps.front().ok) {
        answer.url = config.baseUrl + ROLLOUT_FILE_NAME;
        (void)HttpGetTogether(*session, {&answer}, MAX_STAMP_BYTES);
    }
    if (answer.ok && ReadRolloutFile(config, answer.body, rollout, &error)) {
        *found = true;
        if (answer.body != saved) {
            (void)SaveText(copy, answer.body);
        }
        return stamps;
    }
    if (answer.ok) {
        Log(events, "rollout ignored: " + error);
    } else if (seen && answer.failure.serverRefused()) {
        (void)disk::RemoveFile(copy);
        return stamps;
    }
    *found = seen && ReadRolloutFile(config, saved, rollout, &error);
    return stamps;
}

// Takes the channel's stamp answer unless an earlier channel found the server
// unreachable, and compares it with the saved one.
TCourse AskStamp(const TUpdaterEvents& events, const TRequest& answer, bool haveState, const TSavedState& saved,
                 TRunFlags* flags, std::string* stamp) {
    if (!flags->online) {
        return TCourse::OFFLINE;
    }
    if (!answer.ok) {
        // An address that cannot be used is a mistake in how the launcher was
        // started, and a compressed answer one in how the server is set up,
        // not a network that may come back: playing offline would hide them.
        if (answer.failure.kind == TFailureKind::INVALID_ADDRESS || answer.failure.kind == TFailureKind::COMPRESSED) {
            return TCourse::FAILED;
        }
        NoteStampFailure(events, answer.failure, flags);
        flags->online = false;
        return TCourse::OFFLINE;
    }
    *stamp = TrimRight(answer.body);
    return haveState && TrimRight(saved.stamp) == *stamp ? TCourse::UNCHANGED : TCourse::CHANGED;
}

// The rollout step, between the stamps' answers and the channel passes: a
// staged rollout (update/rollout.h) that the studio signed decides, per
// channel, which release this install follows, by standing in for the
// channel's stamp answer. In the rollout, or already on its next release:
// the next list's stamp and name, so that the pass fetches the next list, or
// finds the install unchanged on it. Outside it but on a list above the one
// the rollout was made against (an earlier rollout this install took): the
// saved stamp, so the install keeps what it has, since no list goes back.
// Otherwise, and for a rollout that is unsigned, unreadable or made against
// another current list, the answers stay the server's. Nothing is fetched;
// `rollout` has been verified.
void TakeRollout(const TUpdaterConfig& config, const TUpdaterEvents& events, const TRollout& rollout,
                 std::vector<TRequest>* stamps, std::vector<TSavedChannel>* saved) {
    std::string installId;
    bool haveId = false;
    bool idAsked = false;
    for (size_t i = 0; i < stamps->size(); ++i) {
        TRequest& stamp = (*stamps)[i];
        TSavedChannel& channel = (*saved)[i];
        const TRolloutChannel* next = rollout.find(ChannelName(CHANNELS[i]));
        if (!stamp.ok || !next || TrimRight(stamp.body) != next->current) {
            continue;
        }
        const bool onNext = channel.haveState && TrimRight(channel.saved.stamp) == next->stamp;
        if (!onNext && !idAsked) {
            idAsked = true;
            haveId = LoadOrMakeInstallId(config.installFolder, &installId);
        }
        const std::string label = CHANNELS[i].label;
        if (onNext || (haveId && InRollout(installId, rollout.salt, rollout.percent))) {
            if (!onNext) {
                Log(events, "rollout: the " + label + " channel takes " + next->version + " (offered to " +
                                std::to_string(rollout.percent) + " % of installs)");
            }
            stamp.body = next->stamp;
            channel.listName = next->list;
            continue;
        }
        const uint64_t installed = channel.check.readable ? channel.check.manifest.sequence : 0;
        if (channel.haveState && installed > next->currentSequence) {
            Log(events, "rollout: the " + label + " channel keeps the release it took from an earlier rollout");
            stamp.body = channel.saved.stamp;
        }
    }
}

// Step 2, one channel's pass. On success the channel's record is appended to
// `runs`; on failure `*message` holds the reason.
bool PassChannel(const TUpdaterConfig& config, const TUpdaterEvents& events, THttpSession* session,
                 const TChannel& channel, const TRequest& stampAnswer, TSavedChannel* savedChannel,
                 TRunFlags* flags, std::vector<TChannelRun>* runs, std::string* message, std::string* executable) {
    const TSavedState& saved = savedChannel->saved;
    const bool haveState = savedChannel->haveState;
    TChannelRun run;
    run.channel = &channel;
    run.listName = savedChannel->listName;

    const TCourse course = AskStamp(events, stampAnswer, haveState, saved, flags, &run.stamp);
    if (course == TCourse::FAILED) {
        flags->compressed = stampAnswer.failure.kind == TFailureKind::COMPRESSED;
        *message = stampAnswer.failure.kind == TFailureKind::INVALID_ADDRESS
                       ? InvalidServerAddressMessage(config.baseUrl)
                       : DownloadFailureMessage(stampAnswer.failure.text);
        return false;
    }
    if (course == TCourse::CHANGED) {
        if (!DownloadList(config, events, session, haveState, saved, &run, message)) return false;
    } else {
        if (!haveState) {
            *message = NotInstalledMessage(flags->stampFailure);
            return false;
        }
        run.manifestText = saved.manifestText;
        run.signatureText = saved.signatureText;
        if (run.stamp.empty()) run.stamp = TrimRight(saved.stamp);
    }
    // A changed list and an offline run get the full check: only a stamp
    // that vouches for the saved list lets sizes alone decide, and a repair
    // trusts no size.
    const std::string* savedText = course == TCourse::CHANGED ? &saved.manifestText : nullptr;
    const std::string servedSignature = course == TCourse::CHANGED ? run.signatureText : std::string();
    const bool quick = course == TCourse::UNCHANGED && !config.repair;
    // The saved list's check was made while the stamp travelled; a changed
    // list is checked now.
    TListCheck* ahead = course == TCourse::CHANGED ? nullptr : &savedChannel->check;
    if (!CheckChannel(config, events, quick, savedText, ahead, &run, message, executable)) {
        if (course == TCourse::CHANGED && !run.signedByBrevarn) {
            flags->untrusted = channel.label;
        }
        return false;
    }
    if (course == TCourse::CHANGED) {
        // Saved under a stamp that names another list, this list would be
        // kept for as long as the server's stamp stays the same; under the
        // stamp it does name, the next run asks for the list again.
        const std::string stamp = StampToSave(run.stamp, run.manifest, run.manifestText, servedSignature);
        if (stamp != run.stamp) {
            Log(events, std::string("the ") + channel.label +
                            " stamp on the server names another list than the one served (an outdated copy on "
                            "the way?); the list is asked for again next time");
            run.stamp = stamp;
        }
    }
    run.saved = haveState && run.manifestText == saved.manifestText &&
                run.signatureText == saved.signatureText && run.stamp == saved.stamp;
    runs->push_back(std::move(run));
    return true;
}

// A list from the server that does not verify tells nothing about the
// release: the installed one may still be played when it is complete by its
// saved lists, checked in full as an offline run checks them. Then the
// program to start is the one those lists name, as offline.
bool InstalledReleaseComplete(const TUpdaterConfig& config, const std::vector<TSavedChannel>& saved,
                              std::string* executable) {
    std::string named = *executable;
    for (const TSavedChannel& channel : saved) {
        if (!channel.haveState) {
            return false;
        }
        const TListCheck check =
            CheckList(config, channel.saved.manifestText, TrimRight(channel.saved.signatureText), false);
        if (!check.readable || !FilesToUpdate(check.manifest, config.installFolder, false).empty()) {
            return false;
        }
        if (!check.manifest.executable.empty()) {
            named = check.manifest.executable;
        }
    }
    *executable = named;
    return true;
}

// Step 3: nothing is downloaded, removed or saved.
int FinishOffline(const TUpdaterEvents& events, const TRunFlags& flags, const std::vector<TChannelRun>& runs,
                  std::string* message) {
    size_t missing = 0;
    for (const TChannelRun& run : runs) missing += run.toUpdate.size();
    if (missing == 0) {
        Announce(events, "Offline: the update could not be checked.");
        *message = flags.offlineReason;
        return RESULT_OFFLINE;
    }
    *message = FilesMissingMessage(flags.stampFailure);
    return RESULT_FAILED;
}

// Why a file cannot be created at `path` below the install folder: a file
// where a folder belongs, or a folder this process may not write in. Empty
// when neither holds, so that the installer's own words stand.
std::string FolderInTheWay(const std::wstring& installFolder, const std::wstring& path) {
    std::wstring deepest = installFolder;
    for (size_t at = path.find(L'\\', installFolder.size() + 1); at != std::wstring::npos;
         at = path.find(L'\\', at + 1)) {
        const std::wstring folder = path.substr(0, at);
        if (!disk::Exists(folder)) break;
        if (!disk::IsFolder(folder)) return disk::Native(folder) + " is a file, not a folder";
        deepest = folder;
    }
    if (!disk::CanWriteIn(deepest)) return "the folder " + disk::Native(deepest) + " cannot be written";
    return std::string();
}

// The bar and the "Updating i of n (x MB of y MB)" line while one file
// comes in. Both count the packed bytes that travel: a file's share of the
// total is its packed size, until the chunk road knows what it fetches
// instead (its index and the chunks the installed file lacks); should that
// road fail, what it fetched stays counted and the whole packed file is
// added. A file's bytes count as they arrive, or, for a file that arrived
// while an earlier one was installed, as the unpacking reads them. Neither
// moves back, and both stop a byte short of the file's share until it is
// installed, so the end is reached only with the last file in place. The
// line is said again (not logged) when its figure changes.
class TFileProgress {
public:
    TFileProgress(const TUpdaterEvents& events, std::string counter, unsigned long long done, unsigned long long share,
                  unsigned long long* total)
        : events_(events), counter_(std::move(counter)), base_(done), share_(share), shown_(done), total_(total) {
        said_ = line(done);
        Announce(events_, said_);
    }

    // `bytes` of the file's share have travelled.
    void advance(unsigned long long bytes) {
        const unsigned long long ceiling = base_ + (share_ > 0 ? share_ - 1 : 0);
        const unsigned long long now = std::min(base_ + bytes, ceiling);
        if (now <= shown_) {
            return;
        }
        shown_ = now;
        show();
    }

    // The file will cost `share` bytes more, from here, on top of
    // `travelled` bytes that already came.
    void reshare(unsigned long long travelled, unsigned long long share) {
        *total_ = *total_ - share_ + travelled + share;
        base_ += travelled;
        share_ = share;
        shown_ = std::max(shown_, base_);
        show();
    }

    // The bytes done once the file is in place.
    unsigned long long end() const { return base_ + share_; }

private:
    std::string line(unsigned long long done) const {
        return counter_ + Megabytes(done) + " of " + Megabytes(*total_) + ")";
    }

    void show() {
        Progress(events_, shown_, *total_);
        std::string now = line(shown_);
        if (events_.status && now != said_) {
            said_ = std::move(now);
            events_.status(said_);
        }
    }

    const TUpdaterEvents& events_;
    const std::string counter_;
    std::string said_;
    unsigned long long base_;
    unsigned long long share_;
    unsigned long long shown_;
    unsigned long long* total_;
};

// A file is in place: the bar, the log, and whether the launcher changed.
void Installed(const TUpdaterEvents& events, const TFile& file, const TFileProgress& line, unsigned long long* done,
               unsigned long long total, bool* launcherUpdated) {
    *done = line.end();
    Progress(events, *done, total);
    Log(events, "updated " + file.localfile);
    if (IsLauncherFile(file.localfile)) *launcherUpdated = true;
}

// The caller asked the run to pause (TUpdaterConfig::pause).
bool PauseAsked(const TUpdaterConfig& config) {
    return config.pause && config.pause->load();
}

// Step 4: every file to update, installed one after another in list order,
// each downloaded once. The next files download while one is installed; a
// failure is reported when its file's turn comes, so the files before it are
// installed and none after it (later ones may have been requested). A pause
// ends it as a failure with no message, before the next file.
bool InstallUpdates(const TUpdaterConfig& config, const TUpdaterEvents& events, THttpSession* session,
                    const std::vector<TChannelRun>& runs, const std::vector<bool>& noTemporary, bool* launcherUpdated,
                    std::string* message) {
    unsigned long long total = 0;
    size_t count = 0;
    std::vector<TDownloadRequest> requests;
    std::vector<bool> rebuildable;
    std::vector<bool> predownloaded;
    for (const TChannelRun& run : runs) {
        for (const TFile& file : run.toUpdate) {
            const bool plain = noTemporary[rebuildable.size()];
            rebuildable.push_back(MayRebuild(config.installFolder, file));
            predownloaded.push_back(HasPredownloaded(config.installFolder, file));
            total += file.packedsize;
            // A file that may be rebuilt from chunks, or installed from its
            // packed file fetched ahead, is downloaded whole only if that
            // fails.
            requests.push_back({ChannelAddress(config, *run.channel) + file.url, file.packedhash, file.packedsize,
                                file.unpackedsize, rebuildable.back() || predownloaded.back(), plain});
        }
        count += run.toUpdate.size();
    }
    *launcherUpdated = false;
    if (count == 0) return true;
    // The signed sizes bound the downloads: a longer body is the damaged
    // download it is, not a reason to exhaust memory.
    TDownloadAhead downloads(*session, std::move(requests), StateFolder(config.installFolder));
    downloads.pauseWhen(config.pause);
    unsigned long long done = 0;
    size_t i = 0;
    for (const TChannelRun& run : runs) {
        for (const TFile& file : run.toUpdate) {
            if (PauseAsked(config)) {
                return false;
            }
            ++i;
            TFileProgress line(events, "Updating " + std::to_string(i) + " of " + std::to_string(count) + " (", done,
                               file.packedsize, &total);
            std::function<void(unsigned long long)> advance;
            std::function<void(unsigned long long)> planned;
            if (events.progress || events.status) {
                advance = [&line](unsigned long long bytes) { line.advance(bytes); };
                planned = [&line](unsigned long long bytes) { line.reshare(0, bytes); };
            }
            unsigned long long fetched = 0;
            if (predownloaded[i - 1] && InstallPredownloaded(config.installFolder, file, advance)) {
                downloads.skip();
                Installed(events, file, line, &done, total, launcherUpdated);
                continue;
            }
            if (rebuildable[i - 1]) {
                if (RebuildFile(config.installFolder, ChannelAddress(config, *run.channel), file, downloads,
                                {planned, advance}, &fetched)) {
                    downloads.skip();
                    line.reshare(0, fetched);
                    Log(events, "fetched " + Megabytes(fetched) + " of " + Megabytes(file.packedsize) + " for " +
                                    file.localfile);
                    Installed(events, file, line, &done, total, launcherUpdated);
                    continue;
                }
                // The whole packed file comes after all.
                line.reshare(fetched, file.packedsize);
            }
            const TPacked* packed = nullptr;
            TFailure failure;
            switch (downloads.next(advance, &packed, &failure)) {
                case TNextResult::READY:
                    break;
                case TNextResult::PAUSED:
                    return false;
                case TNextResult::NOT_STORED:
                    *message = InstallFailureMessage(
                        FileFailure(file.localfile, failure.text.empty() ? DISK_FULL : failure.text));
                    return false;
                case TNextResult::FAILED:
                    *message = FileDownloadFailureMessage(file.localfile, failure);
                    return false;
            }
            std::string error;
            if (!InstallPacked(config.installFolder, file, *packed, advance, &error)) {
                // A file streamed into its ".part" fails as its download did,
                // when that is what stopped it.
                if (downloads.streamFailed(&failure)) {
                    *message = FileDownloadFailureMessage(file.localfile, failure);
                    return false;
                }
                if (error == FileFailure(file.localfile, CANNOT_BE_WRITTEN)) {
                    const std::string why =
                        FolderInTheWay(config.installFolder, LocalPath(config.installFolder, file.localfile));
                    if (!why.empty()) {
                        error = FileFailure(file.localfile, why);
                    }
                }
                *message = InstallFailureMessage(error);
                return false;
            }
            downloads.installed();
            Installed(events, file, line, &done, total, launcherUpdated);
        }
    }
    return true;
}

// Step 5: files the lists dropped, then leftovers of earlier versions.
void CleanUp(const TUpdaterConfig& config, const TUpdaterEvents& events, const std::vector<TChannelRun>& runs) {
    const TLogFunction log = [&events](const std::string& line) { Log(events, line); };
    // Both channels' names protect a file: one that moved from one list to
    // the other in a release is not "dropped".
    std::set<std::string> listed;
    for (const TChannelRun& run : runs)
        for (const TFile& file : run.manifest.files) listed.insert(file.localfile);
    for (const TChannelRun& run : runs) RemoveDropped(config.installFolder, run.previousManifestText, listed, log);
    RemoveStaleItems(config.installFolder, listed, log);
    // Every file is in place: no rebuild is left to continue.
    RemoveKeptChunks(config.installFolder);
}

// Step 6: the channels' lists, signatures and stamps, in channel order; a
// channel whose saved files already hold them byte for byte is left alone.
bool SaveChannels(const TUpdaterConfig& config, const std::vector<TChannelRun>& runs, std::string* message) {
    for (const TChannelRun& run : runs) {
        if (run.saved) {
            continue;
        }
        if (!SaveState(config.installFolder, run.channel->manifestName, run.channel->stampName, run.manifestText,
                       run.signatureText, run.stamp)) {
            const std::wstring folder = StateFolder(config.installFolder);
            const std::string manifest = run.channel->manifestName;
            std::string why;
            if (!disk::CanWriteIn(folder)) {
                why = "the folder " + disk::Native(folder) + " cannot be written";
            }
            for (const std::string& name : {manifest, manifest + ".sig", std::string(run.channel->stampName)}) {
                const std::wstring path = StatePath(config.installFolder, name);
                if (disk::KindOf(path) == disk::TKind::FOLDER) {
                    why = InTheWay(path);
                }
            }
            *message = StateNotSavedMessage(why);
            return false;
        }
    }
    return true;
}

}  // namespace

int RunUpdate(const TUpdaterConfig& config, const TUpdaterEvents& events, std::string* message, std::string* executable,
              std::string* playable) {
    // Step 1: an install folder that is still no folder ends the run with a
    // text that names it (nothing after could work, and the player must learn
    // which folder is at fault); a state folder that cannot be made shows
    // later as missing saved state and as a failed save.
    disk::MakeFolder(config.installFolder);
    if (!disk::IsFolder(config.installFolder)) {
        const std::string folder = disk::Native(config.installFolder);
        *message = disk::Exists(config.installFolder) ? InstallFolderIsFileMessage(folder)
                                                      : InstallFolderNotCreatedMessage(folder);
        return RESULT_FAILED;
    }
    // Never a link: the state, the temporaries and the log must stay here.
    disk::MakeOwnFolder(StateFolder(config.installFolder));
    // Held until the state is saved: a second launcher on the same folder
    // would remove this run's temporaries and install the same files at once.
    // A lock file that cannot be made (a read-only folder) leaves the run to
    // fail where it would have without it.
    disk::TFolderLock lock;
    if (lock.lock(LockPath(config.installFolder)) == disk::TLockResult::BUSY) {
        *message = AnotherLauncherMessage(disk::Native(config.installFolder));
        return RESULT_FAILED;
    }
    Announce(events, "Checking for updates...");
    if (config.repair) Log(events, "repair: every file is checked by its SHA-256");

    // The saved state is read and checked on a second thread while libcurl
    // loads and the stamps are on their way: that is most of an unchanged
    // run.
    std::future<std::vector<TSavedChannel>> savedAhead =
        std::async(std::launch::async | std::launch::deferred, CheckSavedChannels, std::cref(config));

    // Every request of the run goes over the same connection, once made.
    THttpSession session(config.maxBytesPerSecond);

    // Step 2: every list is verified and parsed before any file is touched.
    TRunFlags flags;
    std::vector<TChannelRun> runs;
    TRollout rollout;
    bool rolloutFound = false;
    std::vector<TRequest> stamps = AskStampsAndRollout(config, events, &session, &rollout, &rolloutFound);
    std::vector<TSavedChannel> saved = savedAhead.get();
    if (rolloutFound) {
        TakeRollout(config, events, rollout, &stamps, &saved);
    }
    for (size_t i = 0; i < stamps.size(); ++i) {
        if (!PassChannel(config, events, &session, CHANNELS[i], stamps[i], &saved[i], &flags, &runs, message,
                         executable)) {
            if ((flags.untrusted || flags.compressed) && playable &&
                InstalledReleaseComplete(config, saved, executable)) {
                *playable = StillPlayableMessage(flags.untrusted);
            }
            return RESULT_FAILED;
        }
    }

    // Step 3, when a stamp request failed.
    if (!flags.online) return FinishOffline(events, flags, runs, message);
    if (PauseAsked(config)) {
        return RESULT_PAUSED;
    }

    // Steps 4 to 7 write into the install folder when there is a file to
    // install or state to save; the offline ending above never does, and
    // neither does an unchanged complete install, so a read-only install
    // still plays.
    const bool writes = std::any_of(runs.begin(), runs.end(),
                                    [](const TChannelRun& run) { return !run.toUpdate.empty() || !run.saved; });
    if (writes && !disk::CanWriteIn(config.installFolder)) {
        *message = InstallFolderNotWritableMessage(disk::Native(config.installFolder));
        return RESULT_FAILED;
    }
    // Downloads an earlier run left are kept only where they continue a file
    // of these lists; the space of the others counts for this run.
    std::set<std::string> wanted;
    for (const TChannelRun& run : runs)
        for (const TFile& file : run.toUpdate) wanted.insert(file.packedhash);
    RemoveDownloadLeftovers(StateFolder(config.installFolder), wanted);
    // ... and once the disk has room for the whole run.
    std::vector<bool> noTemporary;
    if (!CheckDiskSpace(
            config.installFolder, runs, [&events](const std::string& line) { Log(events, line); }, message,
            &noTemporary)) {
        return RESULT_FAILED;
    }
    // A file the disk has no room to receive into a temporary file gives up
    // what an earlier run left of it, as the plan counts.
    if (std::find(noTemporary.begin(), noTemporary.end(), true) != noTemporary.end()) {
        std::set<std::string> resumed;
        size_t index = 0;
        for (const TChannelRun& run : runs) {
            for (const TFile& file : run.toUpdate) {
                if (!noTemporary[index++]) {
                    resumed.insert(file.packedhash);
                }
            }
        }
        RemoveDownloadLeftovers(StateFolder(config.installFolder), resumed);
    }
    bool launcherUpdated = false;
    if (!InstallUpdates(config, events, &session, runs, noTemporary, &launcherUpdated, message)) {
        return PauseAsked(config) ? RESULT_PAUSED : RESULT_FAILED;
    }
    CleanUp(config, events, runs);
    if (!SaveChannels(config, runs, message)) return RESULT_FAILED;
    Announce(events, "Brevarn is up to date.");
    if (config.repair) {
        // What a repair did, as the player's last line: the file check went
        // over every listed file, and what it found different was installed.
        size_t checked = 0;
        size_t repaired = 0;
        for (const TChannelRun& run : runs) {
            checked += run.manifest.files.size();
            repaired += run.toUpdate.size();
        }
        Announce(events, "Checked " + std::to_string(checked) + " files, repaired " + std::to_string(repaired) + ".");
    }
    // Only once the release in place is complete: what a rollout offers
    // ahead never stands between the player and this one.
    if (!launcherUpdated && events.ready && rolloutFound && rollout.predownload) events.ready(*executable);
    PredownloadNext(
        config, [&events](const std::string& line) { Log(events, line); }, &session, rolloutFound ? &rollout : nullptr,
        runs);
    return launcherUpdated ? RESULT_LAUNCHER_UPDATED : RESULT_UP_TO_DATE;
}

void LoadDownloadLibrary() {
    (void)LoadCurl();
}

}  // namespace update
