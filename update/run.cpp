// One update run over both channels, in seven steps: preparation, a pass per
// channel (stamp, list, verification, file check), the offline ending or
// download and installation, clean-up, saving, and the final announcement.
// RunUpdate reads like those steps; the helpers carry the detail.
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crypto/rsa.h"
#include "platform/disk.h"
#include "update/channels.h"
#include "update/download_ahead.h"
#include "update/http.h"
#include "update/install_file.h"
#include "update/layout.h"
#include "update/limits.h"
#include "update/local_files.h"
#include "update/manifest.h"
#include "update/state.h"
#include "update/updater.h"

namespace update {
namespace {

using TProgressFunction = std::function<void(unsigned long long, unsigned long long)>;

// Requests of the channel pass report no progress.
const TProgressFunction NO_PROGRESS;

// What the run has learnt about the server; all local to one call. At most one
// stamp request fails in a run (none is made after it), so the two refusal
// flags describe that one failure.
struct TRunFlags {
    bool online = true;
    bool serverAnswered = false;
    bool cloudflareRefused = false;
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
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

// The stamp request failed: remember what kind of failure it was (the
// download's error texts tell it by their wording) and log it.
void NoteStampFailure(const TUpdaterEvents& events, const std::string& error, TRunFlags* flags) {
    flags->cloudflareRefused = error.find("(a Cloudflare challenge)") != std::string::npos;
    flags->serverAnswered = error.starts_with("the server answered");
    const char* prefix = "no connection: ";
    if (flags->cloudflareRefused)
        prefix = "refused by the server's Cloudflare check (let the update files through without a challenge): ";
    else if (flags->serverAnswered)
        prefix = "no update on the server: ";
    Log(events, prefix + error);
}

// Offline, and a channel has never been installed completely.
const char* NotInstalledMessage(const TRunFlags& flags) {
    if (flags.cloudflareRefused)
        return "The update server turned the launcher away (a security check on the server), so the game cannot "
               "be installed. Please try again later.";
    if (flags.serverAnswered)
        return "The update server has no Brevarn files yet, so the game cannot be installed. Please try again later.";
    return "Brevarn could not connect to its update server, and the game is not installed yet. Please check your "
           "internet connection.";
}

// Offline, and the saved lists name files that are missing or different.
const char* FilesMissingMessage(const TRunFlags& flags) {
    if (flags.cloudflareRefused)
        return "The update server turned the launcher away (a security check on the server), and some game files "
               "are missing. Please try again later.";
    if (flags.serverAnswered)
        return "The update server has no Brevarn files yet, and some game files are missing. Please try again later.";
    return "Brevarn could not connect to its update server, and some game files are missing. Please check your "
           "internet connection.";
}

// The changed course: the channel's list and signature from the server. The
// saved list is kept so that the clean-up can tell what was dropped.
bool DownloadList(const TUpdaterConfig& config, const TUpdaterEvents& events, THttpSession* session, bool haveState,
                  const TSavedState& saved, TChannelRun* run, std::string* message) {
    const TChannel& channel = *run->channel;
    if (haveState) run->previousManifestText = saved.manifestText;
    Announce(events, std::string("Downloading the ") + channel.label + " list...");
    const std::string listUrl = ChannelAddress(config, channel) + channel.manifestName;
    std::string error;
    if (!HttpGet(*session, listUrl, &run->manifestText, NO_PROGRESS, &error, MAX_LIST_BYTES) ||
        !HttpGet(*session, listUrl + ".sig", &run->signatureText, NO_PROGRESS, &error, MAX_SIGNATURE_BYTES)) {
        *message = "The update could not be downloaded: " + error;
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
        *message = std::string("The ") + run.channel->label + " list belongs to another channel. Nothing was changed.";
        return false;
    }
    if (run.manifest.sequence < saved.sequence) {
        *message = std::string("The ") + run.channel->label +
                   " list is older than the installed one. Nothing was changed.";
        return false;
    }
    return true;
}

// Verify and parse the list (and, for a list from the server, admit it
// against the saved one), then check the channel's files.
bool CheckChannel(const TUpdaterConfig& config, const TUpdaterEvents& events, bool quick,
                  const std::string* savedText, TChannelRun* run, std::string* message, std::string* executable) {
    const char* label = run->channel->label;
    run->signatureText = TrimRight(run->signatureText);
    if (!VerifySignature(run->manifestText, run->signatureText, config.keyModulus, config.keyModulusSize,
                         config.keyExponent, config.keyExponentSize)) {
        *message = std::string("The ") + label + " list is not signed by Brevarn. Nothing was changed.";
        // A saved list that no longer verifies would fail every run for as
        // long as the server's stamp stays the same; without its stamp the
        // channel's list and signature are fetched again next time.
        if (!savedText) {
            (void)ForgetStamp(config.installFolder, run->channel->stampName);
        }
        return false;
    }
    std::string error;
    if (!ParseManifest(run->manifestText, &run->manifest, &error)) {
        *message = "The update list cannot be read: " + error;
        return false;
    }
    if (savedText && !AdmitList(*run, *savedText, message)) {
        return false;
    }
    Announce(events, std::string("Checking the ") + label + " files...");
    run->toUpdate = FilesToUpdate(run->manifest, config.installFolder, quick);
    Log(events, std::string(label) + " " + run->manifest.version + ": " + std::to_string(run->toUpdate.size()) +
                    " of " + std::to_string(run->manifest.files.size()) + " files to update");
    if (!run->manifest.executable.empty()) *executable = run->manifest.executable;
    return true;
}

// How a channel's pass goes on after its stamp request (or its absence).
enum class TCourse { UNCHANGED, CHANGED, OFFLINE };

// Asks for the stamp unless an earlier channel found the server unreachable,
// and compares it with the saved one.
TCourse AskStamp(const TUpdaterConfig& config, const TUpdaterEvents& events, THttpSession* session,
                 const TChannel& channel, bool haveState, const TSavedState& saved, TRunFlags* flags,
                 std::string* stamp) {
    if (!flags->online) return TCourse::OFFLINE;
    std::string body;
    std::string error;
    if (!HttpGet(*session, ChannelAddress(config, channel) + channel.stampName, &body, NO_PROGRESS, &error,
                 MAX_STAMP_BYTES)) {
        NoteStampFailure(events, error, flags);
        flags->online = false;
        return TCourse::OFFLINE;
    }
    *stamp = TrimRight(body);
    return haveState && TrimRight(saved.stamp) == *stamp ? TCourse::UNCHANGED : TCourse::CHANGED;
}

// Step 2, one channel's pass. On success the channel's record is appended to
// `runs`; on failure `*message` holds the reason.
bool PassChannel(const TUpdaterConfig& config, const TUpdaterEvents& events, THttpSession* session,
                 const TChannel& channel, TRunFlags* flags, std::vector<TChannelRun>* runs, std::string* message,
                 std::string* executable) {
    TSavedState saved;
    const bool haveState = LoadState(config.installFolder, channel.manifestName, channel.stampName, &saved);
    TChannelRun run;
    run.channel = &channel;

    const TCourse course = AskStamp(config, events, session, channel, haveState, saved, flags, &run.stamp);
    if (course == TCourse::CHANGED) {
        if (!DownloadList(config, events, session, haveState, saved, &run, message)) return false;
    } else {
        if (!haveState) {
            *message = NotInstalledMessage(*flags);
            return false;
        }
        run.manifestText = saved.manifestText;
        run.signatureText = saved.signatureText;
        if (run.stamp.empty()) run.stamp = TrimRight(saved.stamp);
    }
    // A changed list and an offline run get the full check: only a stamp
    // that vouches for the saved list lets sizes alone decide.
    const std::string* savedText = course == TCourse::CHANGED ? &saved.manifestText : nullptr;
    if (!CheckChannel(config, events, course == TCourse::UNCHANGED, savedText, &run, message, executable)) {
        return false;
    }
    runs->push_back(std::move(run));
    return true;
}

// Step 3: nothing is downloaded, removed or saved.
int FinishOffline(const TUpdaterEvents& events, const TRunFlags& flags, const std::vector<TChannelRun>& runs,
                  std::string* message) {
    size_t missing = 0;
    for (const TChannelRun& run : runs) missing += run.toUpdate.size();
    if (missing == 0) {
        Announce(events, "Offline: the update could not be checked.");
        return RESULT_OFFLINE;
    }
    *message = FilesMissingMessage(flags);
    return RESULT_FAILED;
}

// Step 4: every file to update, installed one after another in list order,
// each downloaded once. The next files download while one is installed; a
// failure is reported when its file's turn comes, so the files before it are
// installed and none after it (later ones may have been requested).
bool InstallUpdates(const TUpdaterConfig& config, const TUpdaterEvents& events, THttpSession* session,
                    const std::vector<TChannelRun>& runs, bool* launcherUpdated, std::string* message) {
    unsigned long long total = 0;
    size_t count = 0;
    std::vector<TDownloadRequest> requests;
    for (const TChannelRun& run : runs) {
        for (const TFile& file : run.toUpdate) {
            total += file.packedsize;
            requests.push_back({ChannelAddress(config, *run.channel) + file.url, file.packedsize, file.unpackedsize});
        }
        count += run.toUpdate.size();
    }
    *launcherUpdated = false;
    if (count == 0) return true;
    // The signed sizes bound the downloads: a longer body is the damaged
    // download it is, not a reason to exhaust memory.
    TDownloadAhead downloads(*session, std::move(requests), StateFolder(config.installFolder));
    unsigned long long done = 0;
    size_t i = 0;
    for (const TChannelRun& run : runs) {
        for (const TFile& file : run.toUpdate) {
            ++i;
            Announce(events, "Updating " + std::to_string(i) + " of " + std::to_string(count) + " (" +
                                 Megabytes(done) + " of " + Megabytes(total) + ")");
            // The bar measures the list's packed sizes: a file's bytes count as
            // they arrive, or, for a file that arrived while an earlier one was
            // installed, as the unpacking reads them. It never moves back.
            unsigned long long shown = done;
            std::function<void(unsigned long long)> advance;
            if (events.progress)
                advance = [&events, &shown, done, total](unsigned long long bytes) {
                    if (done + bytes <= shown) return;
                    shown = done + bytes;
                    events.progress(shown, total);
                };
            const TPacked* packed = nullptr;
            std::string error;
            switch (downloads.next(advance, &packed, &error)) {
                case TNextResult::READY:
                    break;
                case TNextResult::NOT_STORED:
                    *message = "The update could not be installed: " + file.localfile +
                               ": cannot be written (is the disk full?)";
                    return false;
                case TNextResult::FAILED:
                    *message = error.starts_with(TOO_LARGE)
                                   ? "The update could not be installed: " + file.localfile +
                                         ": the download is damaged"
                                   : "The update could not be downloaded: " + error;
                    return false;
            }
            if (!InstallPacked(config.installFolder, file, *packed, advance, &error)) {
                *message = "The update could not be installed: " + error;
                return false;
            }
            done += file.packedsize;
            Progress(events, done, total);
            Log(events, "updated " + file.localfile);
            if (file.localfile.starts_with("launcher/")) *launcherUpdated = true;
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
}

// Step 6: the channels' lists, signatures and stamps, in channel order.
bool SaveChannels(const TUpdaterConfig& config, const std::vector<TChannelRun>& runs, std::string* message) {
    for (const TChannelRun& run : runs) {
        if (!SaveState(config.installFolder, run.channel->manifestName, run.channel->stampName, run.manifestText,
                       run.signatureText, run.stamp)) {
            *message = "The update state could not be saved (is the disk full?)";
            return false;
        }
    }
    return true;
}

}  // namespace

int RunUpdate(const TUpdaterConfig& config, const TUpdaterEvents& events, std::string* message,
              std::string* executable) {
    // Step 1: a folder that cannot be made shows later as missing saved state
    // and as a failed save.
    disk::MakeFolder(config.installFolder);
    disk::MakeFolder(StateFolder(config.installFolder));
    RemoveDownloadLeftovers(StateFolder(config.installFolder));
    Announce(events, "Checking for updates...");

    // Every request of the run goes over the same connection, once made.
    THttpSession session;

    // Step 2: every list is verified and parsed before any file is touched.
    TRunFlags flags;
    std::vector<TChannelRun> runs;
    for (const TChannel& channel : CHANNELS)
        if (!PassChannel(config, events, &session, channel, &flags, &runs, message, executable)) return RESULT_FAILED;

    // Step 3, when a stamp request failed.
    if (!flags.online) return FinishOffline(events, flags, runs, message);

    // Steps 4 to 7.
    bool launcherUpdated = false;
    if (!InstallUpdates(config, events, &session, runs, &launcherUpdated, message)) return RESULT_FAILED;
    CleanUp(config, events, runs);
    if (!SaveChannels(config, runs, message)) return RESULT_FAILED;
    Announce(events, "Brevarn is up to date.");
    return launcherUpdated ? RESULT_LAUNCHER_UPDATED : RESULT_UP_TO_DATE;
}

}  // namespace update
