// The update interface: the contract between the update engine and its
// callers (the headless start-up and the backend's worker thread).
//
// RunUpdate brings an install folder up to date against the update server
// over both channels and says whether the game may be started. It runs on
// the calling thread (only the file downloads ahead, and the check of the
// saved state while the stamps are asked for, run on threads of the run's
// own, ended before it returns) and calls the callbacks synchronously there,
// progress also while a download is awaited. At most one run works on
// an install folder at a time: a run that finds another one (of any process)
// working there fails at once with "another Brevarn launcher is updating
// <folder>." and changes nothing.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace update {

struct TUpdaterConfig {
    std::string baseUrl;           // ends in "/"; the run appends without a separator
    std::wstring installFolder;    // engine path
    const unsigned char* keyModulus = nullptr;   // RSA modulus, most significant byte first
    unsigned long keyModulusSize = 0;            // 384
    const unsigned char* keyExponent = nullptr;  // public exponent, most significant byte first
    unsigned long keyExponentSize = 0;           // 3
    // A second key whose signatures are accepted as well: the next key while
    // a studio moves to it (its launchers trust both until every list is
    // signed by the new one). Null: only the first key.
    const unsigned char* nextKeyModulus = nullptr;
    unsigned long nextKeyModulusSize = 0;
    const unsigned char* nextKeyExponent = nullptr;
    unsigned long nextKeyExponentSize = 0;
    // Check every listed file by its SHA-256 even when a channel's stamp is
    // unchanged, and install what differs: mends files damaged without a
    // change of size.
    bool repair = false;
    // Check the launcher's own files (the program list's entries in the
    // launcher folder) by their SHA-256 even when the program stamp is
    // unchanged: the launcher found a part of itself damaged.
    bool checkLauncher = false;
    // The download rate limit in bytes per second, for all of the run's
    // downloads together; 0: none. A download held back by the limit is
    // never judged too slow for it.
    unsigned long long maxBytesPerSecond = 0;
    // Set from any thread to pause the run: the downloads leave the wire at
    // once, what arrived of a resumable file stays on disk for the next run
    // (which continues it with a range), and the run returns RESULT_PAUSED
    // at the next file it would install, or once its lists are read. A run
    // past its last file ends as it would have. Null: never paused. Must
    // outlive the run.
    const std::atomic<bool>* pause = nullptr;
};

// Each callback may be empty; the run skips an empty one. While a file
// downloads, `status` gets its "Updating i of n (x MB of y MB)" line again
// (not `log`) whenever the figure of packed bytes grows; that figure and
// `progress` stay below the total until the last file is installed.
struct TUpdaterEvents {
    std::function<void(const std::string&)> status;                          // a line for the player
    std::function<void(unsigned long long, unsigned long long)> progress;    // packed bytes done, total
    std::function<void(const std::string&)> log;                             // a line for the log
    // The release in place is complete and may be played (may be empty):
    // called once, with the game program's name, right after "Brevarn is up
    // to date." when the launcher itself did not change and the run goes on
    // to fetch what a staged rollout offers ahead, which never delays Play.
    std::function<void(const std::string&)> ready;
};

inline constexpr int RESULT_UP_TO_DATE = 0;
inline constexpr int RESULT_OFFLINE = 1;
inline constexpr int RESULT_LAUNCHER_UPDATED = 2;
inline constexpr int RESULT_FAILED = 3;
// Only for a run with `pause`, once it was set: nothing of `*message`.
inline constexpr int RESULT_PAUSED = 4;

// True when `signatureText` (hex, as VerifySignature in crypto/rsa.h reads
// it) signs `text` under the config's key or its next key. Any thread.
[[nodiscard]] bool SignedByTrustedKey(const TUpdaterConfig& config, const std::string& text,
                                      const std::string& signatureText);

// Returns one of the five result codes.
// `*message` is written for RESULT_FAILED (the reason, a sentence for the
// player) and for RESULT_OFFLINE (why the server could not be asked, as the
// log has it: "no connection: ..."), and never cleared.
// `*executable` is not cleared; it becomes the "executable" field of every
// list that has a non-empty one (the game data list wins), even on failure.
// `*playable`, when given, is written only for RESULT_FAILED, and only when
// the run failed because a list or signature from the server does not verify
// (another key, a tampered list), or a stamp came compressed without being
// asked (the server's setup), while the installed release is complete by
// its saved lists, which do verify (the full check an offline run makes):
// then it holds the player's text ("The program list is not signed by
// Brevarn, so nothing was updated. The installed game can still be played."),
// and a caller with a window may let the game be started as when offline;
// `*executable` then names the program of the saved lists.
// `*message` keeps its failure text for callers that report failures.
// REQUIRES: message and executable are not null.
int RunUpdate(const TUpdaterConfig& config, const TUpdaterEvents& events, std::string* message, std::string* executable,
              std::string* playable = nullptr);

// Loads the download library (libcurl and the libraries it needs) now
// rather than at the run's first request, so that a caller can overlap its
// loading with other start-up work; a run that needs it meanwhile waits for
// it. Optional, and loaded once per process; any thread, also beside a run.
void LoadDownloadLibrary();

}  // namespace update
