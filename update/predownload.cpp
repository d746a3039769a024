#include "update/predownload.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include "crypto/hash_text.h"
#include "crypto/sha256.h"
#include "platform/disk.h"
#include "update/disk_plan.h"
#include "update/http.h"
#include "update/layout.h"
#include "update/limits.h"
#include "update/local_files.h"
#include "update/partial_download.h"

namespace update {
namespace {

std::string Megabytes(unsigned long long bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// A next list kept in the folder: the channel's list name + ".next".
std::wstring KeptListPath(const std::wstring& installFolder, const TChannel& channel) {
    return PredownloadFolder(installFolder) + L"\\" + disk::Wide(NextListName(channel.manifestName));
}

// The next list of `channel` as the rollout names it: verified, read, and of
// the rollout's channel and sequence. False with `*why` otherwise.
bool ReadNextList(const TUpdaterConfig& config, const TChannel& channel, const TRolloutChannel& next,
                  const std::string& text, const std::string& signature, TManifest* manifest, std::string* why) {
    if (!SignedByTrustedKey(config, text, TrimRight(signature))) {
        *why = "the next " + std::string(channel.label) + " list is not signed by Brevarn";
        return false;
    }
    if (!ParseManifest(text, manifest, why)) {
        return false;
    }
    if (manifest->sequence != next.sequence ||
        (!manifest->channel.empty() && manifest->channel != ChannelName(channel))) {
        *why = "the next " + std::string(channel.label) + " list is not the one the rollout names";
        return false;
    }
    return true;
}

// The next list: the copy kept in the folder when it is the rollout's,
// else from the server (kept then for the next runs). False, with `*why`,
// when none can be had. `*listBytes` gets the list's and signature's size,
// which the install saves once the release arrives.
bool NextList(const TUpdaterConfig& config, THttpSession* session, const TChannel& channel, const TRolloutChannel& next,
              TManifest* manifest, uint64_t* listBytes, std::string* why) {
    const std::wstring path = KeptListPath(config.installFolder, channel);
    std::string text;
    std::string signature;
    std::string ignored;
    if (LoadText(path, &text) && LoadText(path + L".sig", &signature) &&
        ReadNextList(config, channel, next, text, signature, manifest, &ignored)) {
        *listBytes = text.size() + signature.size();
        return true;
    }
    const std::string url = config.baseUrl + channel.serverFolder + next.list;
    if (!HttpGet(*session, url, &text, {}, why, MAX_LIST_BYTES) ||
        !HttpGet(*session, url + ".sig", &signature, {}, why, MAX_SIGNATURE_BYTES)) {
        return false;
    }
    if (!ReadNextList(config, channel, next, text, signature, manifest, why)) {
        return false;
    }
    // The signature first: a list without it is read as no copy at all.
    if (!SaveText(path + L".sig", signature) || !SaveText(path, text)) {
        *why = "the next " + std::string(channel.label) + " list could not be kept";
        return false;
    }
    *listBytes = text.size() + signature.size();
    return true;
}

// Streams one packed file into its place in the folder, hashing it on the
// way; it gets its name only when size and hash are the entry's.
bool FetchPacked(const TUpdaterConfig& config, THttpSession* session, const TChannel& channel, const TFile& file,
                 std::string* why) {
    disk::TReplacement replacement;
    if (!replacement.open(PredownloadedPath(config.installFolder, file.packedhash), 0644)) {
        *why = file.localfile + ": cannot be written";
        return false;
    }
    TSha256 hash;
    unsigned long long size = 0;
    bool written = true;
    TProbe probe;
    probe.sink = [&](const char* data, size_t length) {
        hash.update(data, static_cast<unsigned long>(length));
        size += length;
        written = replacement.write(data, length);
        return written;
    };
    TProbeAnswer answer;
    TFailure failure;
    const std::string url = config.baseUrl + channel.serverFolder + file.url;
    if (!HttpProbe(*session, url, probe, &answer, &failure, file.packedsize)) {
        *why = written ? failure.text : file.localfile + ": cannot be written";
        return false;
    }
    if (answer.status != 200) {
        *why = "the server answered " + std::to_string(answer.status) + ": " + url;
        return false;
    }
    unsigned char digest[32];
    hash.finish(digest);
    if (size != file.packedsize || HexText(digest, sizeof digest) != file.packedhash) {
        *why = file.localfile + ": the download is damaged";
        return false;
    }
    if (replacement.commit() != disk::TReplaceResult::REPLACED) {
        *why = file.localfile + ": cannot be written";
        return false;
    }
    return true;
}

// Everything in the folder that `keep` does not name, or names with
// another size, goes (leftover temporaries of a killed run among them).
// A size of -1 keeps any (the next lists).
void KeepOnly(const std::wstring& folder, const std::map<std::string, int64_t>& keep) {
    for (const disk::TEntry& entry : disk::List(folder)) {
        const std::wstring path = folder + L"\\" + entry.name;
        const auto found = keep.find(disk::Utf8(entry.name));
        if (found == keep.end() || entry.folder || entry.link ||
            (found->second >= 0 && disk::Size(path) != found->second)) {
            (void)disk::ClearName(path);
        }
    }
}

}  // namespace

std::wstring PredownloadedPath(const std::wstring& installFolder, const std::string& packedhash) {
    return PredownloadFolder(installFolder) + L"\\" + disk::Wide(packedhash);
}

bool HasPredownloaded(const std::wstring& installFolder, const TFile& file) {
    if (!IsHashText(file.packedhash)) {
        return false;
    }
    const int64_t size = disk::Size(PredownloadedPath(installFolder, file.packedhash));
    return size >= 0 && static_cast<uint64_t>(size) == file.packedsize;
}

bool InstallPredownloaded(const std::wstring& installFolder, const TFile& file,
                          const std::function<void(unsigned long long)>& consumed) {
    if (!HasPredownloaded(installFolder, file)) {
        return false;
    }
    const std::wstring path = PredownloadedPath(installFolder, file.packedhash);
    TSha256 hash;
    unsigned char digest[32];
    TPacked packed;
    packed.path = path;
    packed.size = file.packedsize;
    if (HashPrefix(path, file.packedsize, &hash)) {
        hash.finish(digest);
        packed.hash = HexText(digest, sizeof digest);
    }
    std::string error;
    const bool installed =
        packed.hash == file.packedhash && InstallPacked(installFolder, file, packed, consumed, &error);
    (void)disk::ClearName(path);
    return installed;
}

void PredownloadNext(const TUpdaterConfig& config, const TLogFunction& log, THttpSession* session,
                     const TRollout* rollout, const std::vector<TChannelRun>& runs) {
    const std::wstring folder = PredownloadFolder(config.installFolder);
    if (!rollout || !rollout->predownload) {
        if (disk::Exists(folder)) {
            KeepOnly(folder, {});
            (void)disk::RemoveEmptyFolder(folder);
        }
        return;
    }
    // What may stay: the packed files of every current and next list, and
    // the next lists themselves.
    std::map<std::string, int64_t> keep;
    const auto keepFile = [&keep](const TFile& file) {
        keep[file.packedhash] = static_cast<int64_t>(std::min<uint64_t>(file.packedsize, INT64_MAX));
    };
    for (const TChannelRun& run : runs) {
        for (const TFile& file : run.manifest.files) {
            keepFile(file);
        }
    }
    std::vector<std::pair<const TChannel*, TFile>> wanted;
    std::set<std::string> seen;
    uint64_t stateBytes = 0;
    std::string why;
    bool nextRead = true;
    for (const TChannelRun& run : runs) {
        const TRolloutChannel* next = rollout->find(ChannelName(*run.channel));
        // Only an install still on the release the rollout was made against
        // waits for the next one; one in the rollout has it already.
        if (!next || !run.listName.empty() || run.manifest.sequence != next->currentSequence) {
            continue;
        }
        const std::string listName = NextListName(run.channel->manifestName);
        keep[listName] = -1;
        keep[listName + ".sig"] = -1;
        disk::MakeOwnFolder(folder);
        TManifest manifest;
        uint64_t listBytes = 0;
        if (!NextList(config, session, *run.channel, *next, &manifest, &listBytes, &why)) {
            nextRead = false;
            break;
        }
        std::map<std::string, std::string> installed;
        for (const TFile& file : run.manifest.files) {
            installed[file.localfile] = file.unpackedhash;
        }
        for (const TFile& file : manifest.files) {
            keepFile(file);
            const auto found = installed.find(file.localfile);
            if ((found == installed.end() || found->second != file.unpackedhash) && IsHashText(file.packedhash) &&
                seen.insert(file.packedhash).second) {
                wanted.emplace_back(run.channel, file);
            }
        }
        stateBytes += listBytes + next->stamp.size();
    }
    KeepOnly(folder, keep);
    if (!nextRead) {
        log("pre-download stopped: " + why);
        return;
    }
    std::vector<uint64_t> fetched;
    std::vector<TPlannedFile> plan;
    uint64_t bytes = 0;
    for (const auto& [channel, file] : wanted) {
        const int64_t installedSize = disk::Size(LocalPath(config.installFolder, file.localfile));
        plan.push_back({.installedSize = installedSize > 0 ? static_cast<uint64_t>(installedSize) : 0,
                        .unpackedSize = file.unpackedsize,
                        .packedSize = file.packedsize});
        if (!HasPredownloaded(config.installFolder, file)) {
            fetched.push_back(file.packedsize);
            bytes += file.packedsize;
        }
    }
    if (fetched.empty()) {
        return;
    }
    if (!PredownloadFits(config.installFolder, fetched, plan, stateBytes, log)) {
        return;
    }
    log("pre-download: " + std::to_string(fetched.size()) + " files of the next release (" + Megabytes(bytes) + ")");
    for (const auto& [channel, file] : wanted) {
        if (HasPredownloaded(config.installFolder, file)) {
            continue;
        }
        if (!FetchPacked(config, session, *channel, file, &why)) {
            log("pre-download stopped: " + why);
            return;
        }
        log("downloaded ahead " + file.localfile);
    }
}

}  // namespace update
