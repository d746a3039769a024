/*
 * Checks a published site over HTTP as a launcher would meet it and gathers findings, each a
 * problem or a warning, in a TCheckReport. CheckSite reads the public key, prepares the options
 * and runs one TSiteCheck over the channels. For a channel, the stamp, list and signature are
 * fetched first; the list is parsed after its signature verifies, and the parsed manifest then
 * leads to packed files, chunk trees and chunk indexes. Those are probed for presence and size,
 * and with `full` also downloaded, hashed and followed down to single chunks. The report, the HTTP
 * session and two flags are shared by the whole run, while the set of names already looked at
 * belongs to one channel.
 */
#include "tools/publish/site_check.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

#include "chunking/chunk_index.h"
#include "chunking/chunk_tree.h"
#include "crypto/hash_text.h"
#include "crypto/rsa.h"
#include "crypto/sha256.h"
#include "lzma/unpack.h"
#include "tools/publish/file_io.h"
#include "update/channels.h"
#include "update/http.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/server_layout.h"
#include "update/state.h"
#include "update/testing.h"

namespace publish {
namespace {

// A stamp, list or signature kept by a cache longer than this reaches
// launchers late enough to notice.
constexpr unsigned long long MAX_CACHE_SECONDS = 60;

// The bookkeeping files that lie in every published channel folder.
constexpr const char* BOOKKEEPING_PROBES[] = {".brevarn-publish/index", ".brevarn-publish/lock"};

// The public key as raw bytes, decoded from hex by ReadPublicKey, which lets through exactly 384
// bytes of modulus and 3 of exponent. checkChannel passes them to VerifySignature with their
// sizes, since the bytes may include zeros.
struct TKey {
    std::string modulus;
    std::string exponent;
};

// One run over one site. Faults of the site never end the run by an exception or error code here:
// they become findings, and the bool results tell the caller whether going deeper into that file
// makes sense. fetchSmall and checkSize have recorded a finding whenever they return false, so
// their callers add none.
class TSiteCheck {
public:
    TSiteCheck(const TCheckOptions& options, TKey key, TCheckReport* report)
        : options_(options), key_(std::move(key)), report_(report) {}

    // Findings of one channel do not keep the next from being checked. The exception is
    // `unreachable_`: once it is set, the remaining channels are passed over, because they lie on
    // the same server and would repeat the same finding.
    void run() {
        for (const update::TChannel& channel : update::CHANNELS) {
            if (!unreachable_) {
                checkChannel(channel);
            }
        }
    }

private:
    // The flag in a finding is what TCheckReport::problems counts: true marks what makes a
    // launcher refuse or miss something, false what it can live with.
    void problem(const std::string& text) { report_->findings.push_back({true, text}); }
    void warning(const std::string& text) { report_->findings.push_back({false, text}); }

    // GETs a stamp, list or signature as a launcher does and checks what
    // every one of them needs: found, not compressed, not cached for long.
    // True with the body when a launcher would read it.
    bool fetchSmall(const std::string& url, const char* what, const char* fix, unsigned long long limit,
                    std::string* body) {
        update::TProbe probe;
        body->clear();
        // The sink returns true to keep the body coming; the probes that need just the status or
        // headers return false instead.
        probe.sink = [body](const char* data, size_t length) {
            body->append(data, length);
            return true;
        };
        update::TProbeAnswer answer;
        update::TFailure failure;
        if (!update::HttpProbe(session_, url, probe, &answer, &failure, limit)) {
            problem(failure.text + ": " + ConnectionFix(failure));
            // Without a connection every further request would say the same.
            unreachable_ = failure.kind == update::TFailureKind::NO_CONNECTION ||
                           failure.kind == update::TFailureKind::CERTIFICATE;
            return false;
        }
        if (answer.status != 200) {
            problem(url + ": the server answered " + std::to_string(answer.status) + ": " + fix);
            return false;
        }
        // Caching is looked at before the encoding decides the result, so a file that is both
        // cached too long and compressed gets both findings in one run.
        checkCaching(url, answer, what);
        return checkIdentity(url, answer);
    }

    // Compressed bytes fail their hash or signature in the launcher, which
    // asks for the plain bytes and refuses anything else.
    bool checkIdentity(const std::string& url, const update::TProbeAnswer& answer) {
        // An absent header counts as plain bytes, as does an explicit "identity"; "gzip" or "br"
        // gives a problem and false.
        const std::string encoding = answer.header("content-encoding");
        if (!encoding.empty() && encoding != "identity") {
            problem(url + ": sent with Content-Encoding: " + encoding +
                    " although the launcher asks for identity (launchers refuse it): turn compression off for "
                    "this file on the server or CDN");
            return false;
        }
        return true;
    }

    // Judges how long caches may keep a small file. These findings are warnings, since a late
    // release still installs. "no-cache" and "no-store" settle the matter at once; otherwise the
    // lifetimes are compared with MAX_CACHE_SECONDS.
    void checkCaching(const std::string& url, const update::TProbeAnswer& answer, const char* what) {
        const std::string value = answer.header("cache-control");
        if (value.empty()) {
            warning(url + ": no Cache-Control header, so caches on the way choose how long to keep the " + what +
                    ": send \"Cache-Control: no-cache\" with it");
            return;
        }
        // Directive names are case-insensitive in HTTP, so the search runs on a lower-case copy,
        // while the warning quotes the header as the server sent it.
        std::string lower = value;
        for (char& c : lower) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (lower.find("no-cache") != std::string::npos || lower.find("no-store") != std::string::npos) {
            return;
        }
        // s-maxage comes first because shared caches such as a CDN obey it over max-age. With
        // "s-maxage=600, max-age=0" the first pass already warns and returns, so one header gives
        // at most one warning.
        for (const char* name : {"s-maxage=", "max-age="}) {
            const size_t at = lower.find(name);
            // The number starts right after the "=", and strtoull stops at the first character
            // that is no digit: "max-age=60, public" reads as 60 and passes, "max-age=61" does
            // not.
            if (at != std::string::npos && std::strtoull(lower.c_str() + at + std::char_traits<char>::length(name),
                                                         nullptr, 10) <= MAX_CACHE_SECONDS) {
                continue;
            }
            // A missing s-maxage just moves on to max-age. A header with neither, such as
            // "public", ends here at the max-age pass and is warned about, since it sets no limit
            // on the lifetime.
            if (at != std::string::npos || std::string(name) == "max-age=") {
                warning(url + ": \"Cache-Control: " + value + "\" lets caches keep the " + what + " for more than " +
                        std::to_string(MAX_CACHE_SECONDS) +
                        " s, so players see a release late: send \"Cache-Control: no-cache\" with it");
                return;
            }
        }
    }

    // Turns a failed request into advice for the person who runs the server. The certificate case
    // is asked first, then a refusal by the server; whatever remains is treated as a wrong address
    // or a server that is down.
    static std::string ConnectionFix(const update::TFailure& failure) {
        if (failure.kind == update::TFailureKind::CERTIFICATE) {
            return "give the server a certificate that the players' systems trust (or --cacert for a staging "
                   "authority)";
        }
        if (failure.serverRefused()) {
            return "the server refused the launcher's request";
        }
        return "check that the server runs and the address is the launchers' base URL";
    }

    // Checks one channel folder, from the three small files down to what the list names. Each
    // early return marks a point past which later checks would lack their input: no list means
    // nothing to verify, and a list that fails its signature is not parsed at all.
    void checkChannel(const update::TChannel& channel) {
        const std::string folder = options_.url + channel.serverFolder;
        const std::string label = channel.label;
        const std::string listUrl = folder + channel.manifestName;
        std::string stamp;
        std::string list;
        std::string signature;
        // The result is kept rather than acted on: a missing stamp does not stop the list and
        // signature from being checked, so one run shows every missing upload. Only an unreachable
        // server ends the channel here.
        const bool haveStamp =
            fetchSmall(folder + channel.stampName, "stamp",
                       "upload the stamp, last, after its list and signature (brevarn-publish writes it)",
                       update::MAX_STAMP_BYTES, &stamp);
        if (unreachable_) {
            return;
        }
        const bool haveList = fetchSmall(listUrl, "list", "upload the list before its signature and stamp",
                                         update::MAX_LIST_BYTES, &list);
        const bool haveSignature =
            fetchSmall(listUrl + ".sig", "signature", "upload the signature after its list and before its stamp",
                       update::MAX_SIGNATURE_BYTES, &signature);
        checkBookkeeping(folder);
        if (!haveList) {
            return;
        }
        checkVaryingCompression(listUrl);
        if (!haveSignature) {
            return;
        }
        // The signature is trimmed for the verifier because its text ends with a line end, but the
        // list must go in byte for byte, as the signature covers its exact bytes.
        if (!update::VerifySignature(list, update::TrimRight(signature),
                                     reinterpret_cast<const unsigned char*>(key_.modulus.data()), key_.modulus.size(),
                                     reinterpret_cast<const unsigned char*>(key_.exponent.data()),
                                     key_.exponent.size())) {
            problem(listUrl + ": the " + label + " list does not verify with " + options_.publicKeyPath +
                    " (launchers say it is not signed by Brevarn): publish with the private key of the launcher's "
                    "BREVARN_SIGNING_KEY, and upload the list and its .sig together");
            return;
        }
        update::TManifest manifest;
        std::string error;
        if (!update::ParseManifest(list, &manifest, &error)) {
            problem(listUrl + ": " + error + ": publish the channel again with brevarn-publish");
            return;
        }
        const std::string own = update::ChannelName(channel);
        // Neither a missing sequence nor a missing or foreign channel name returns: the files are
        // still checked below, so that all faults of the channel show up in one run.
        if (manifest.sequence == 0) {
            problem(listUrl +
                    ": the list has no \"sequence\" member, so launchers cannot tell it from an older "
                    "one: publish it with brevarn-publish");
        }
        if (manifest.channel.empty()) {
            problem(listUrl + ": the list has no \"channel\" member: publish it with brevarn-publish");
        } else if (manifest.channel != own) {
            problem(listUrl + ": the list belongs to the channel \"" + manifest.channel + "\", not to its folder \"" +
                    own + "\" (launchers refuse it): upload each channel's files into its own folder");
        }
        // The stamp is compared only once list and signature are known to belong together;
        // otherwise a mismatch would not tell which of the three is out of date.
        if (haveStamp) {
            checkStamp(folder + channel.stampName, update::TrimRight(stamp), list, signature);
        }
        checkFiles(folder, manifest);
    }

    // Sorts a stamp into four cases: right, not a hash, the hash of the list alone, or the hash of
    // something else. The middle two are warnings, as the stamp still is a value launchers take;
    // the last is a problem, because it points to a release other than the one served.
    void checkStamp(const std::string& url, const std::string& stamp, const std::string& list,
                    const std::string& signature) {
        // The hash covers the list followed directly by the signature as served, its final line
        // end included. Passing a trimmed signature here would make every correct stamp look
        // outdated.
        if (stamp == update::Sha256Hex((list + signature).data(), list.size() + signature.size())) {
            return;
        }
        if (!update::IsHashText(stamp)) {
            warning(url +
                    ": the stamp is not the SHA-256 of the list and signature that brevarn-publish writes; "
                    "launchers take it as it comes but cannot notice an outdated list with it: publish with "
                    "brevarn-publish");
        } else if (stamp == update::Sha256Hex(list.data(), list.size())) {
            warning(url +
                    ": the stamp is the SHA-256 of the list alone, not of the list and signature that "
                    "brevarn-publish writes: publish with brevarn-publish");
        } else {
            problem(url +
                    ": the stamp names another list and signature than the ones served (an outdated copy in "
                    "a cache, or an upload in the wrong order), so launchers keep the release they have: upload "
                    "the stamp after its list and signature and purge the CDN's copies");
        }
    }

    // The launcher asks for identity; a cache that stores the compressed
    // answer to another client without "Vary: Accept-Encoding" may still
    // hand it to launchers.
    void checkVaryingCompression(const std::string& url) {
        // This second request for the list poses as another client that accepts gzip. It has no
        // sink because just the headers matter, and a failure adds no finding, since the plain
        // request for the same address has already succeeded.
        update::TProbe probe;
        probe.acceptEncoding = "gzip";
        update::TProbeAnswer answer;
        update::TFailure failure;
        if (!update::HttpProbe(session_, url, probe, &answer, &failure, update::MAX_LIST_BYTES) ||
            answer.status != 200) {
            return;
        }
        const std::string encoding = answer.header("content-encoding");
        std::string vary = answer.header("vary");
        for (char& c : vary) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        // A warning needs both a compressed answer and a Vary header that fails to separate
        // clients. "Content-Encoding: gzip" with "Vary: Origin" warns; with "Vary:
        // Accept-Encoding, Origin" or "Vary: *" it does not.
        if (!encoding.empty() && encoding != "identity" && vary.find("accept-encoding") == std::string::npos &&
            vary.find('*') == std::string::npos) {
            warning(url + ": compressed (" + encoding +
                    ") for a client that accepts it, without \"Vary: Accept-Encoding\", so a cache may hand the "
                    "compressed copy to launchers: turn compression off for lists, or send the Vary header");
        }
    }

    void checkBookkeeping(const std::string& folder) {
        for (const char* name : BOOKKEEPING_PROBES) {
            update::TProbe probe;
            // Stopping the body early may make the probe report a failure, so its result is
            // ignored and the status alone decides. The status is 0 when no answer came, which
            // passes as not served.
            probe.sink = [](const char*, size_t) { return false; };  // the status is enough
            update::TProbeAnswer answer;
            update::TFailure failure;
            (void)update::HttpProbe(session_, folder + name, probe, &answer, &failure, 1);
            if (answer.status == 200) {
                problem(folder + name +
                        ": the publisher's bookkeeping folder is served: refuse every name starting with \".\" "
                        "(docs/nginx-brevarn.conf does) and leave .brevarn-publish/ out of uploads");
                // One served name is enough to show that the folder is open, so a channel gets at
                // most one such finding.
                return;
            }
        }
    }

    // Every packed file and chunk index, once each however many entries
    // name it.
    void checkFiles(const std::string& folder, const update::TManifest& manifest) {
        // Holds names relative to the channel folder: packed files, trees, group indexes, chunk
        // indexes and chunks alike. It starts empty for each channel, because the same relative
        // name in another folder is another file on the server.
        std::set<std::string> seen;
        for (const update::TFile& file : manifest.files) {
            // The name is inserted before the check, so a file that fails is also reported once
            // and not again for each entry that shares it.
            if (seen.insert(file.url).second) {
                ++report_->packedFiles;
                if (checkSize(folder + file.url, file.packedsize, "packed file") && options_.full) {
                    checkPackedFile(folder + file.url, file);
                }
            }
            // The tree is walked before the whole index. Chunks found through its groups land in
            // `seen`, and checkChunkIndex then skips them; if the tree is faulty, the index still
            // brings its chunks to a check.
            if (file.hasChunkTree && seen.insert(file.chunkTree.index).second) {
                ++report_->chunkTrees;
                if (checkSize(folder + file.chunkTree.index, file.chunkTree.indexsize, "chunk tree", false) &&
                    options_.full) {
                    checkChunkTree(folder, file, &seen);
                }
            }
            if (file.hasChunks && seen.insert(file.chunks.index).second) {
                ++report_->chunkIndexes;
                if (checkSize(folder + file.chunks.index, file.chunks.indexsize, "chunk index", false) &&
                    options_.full) {
                    checkChunkIndex(folder, file.chunks.index, file, &seen);
                }
            }
        }
    }

    // A fault of a chunk index or chunk: launchers then take the whole file
    // instead, so the site still installs, at a higher cost.
    void chunkFault(const std::string& text) { warning(text + " (launchers fall back to the whole packed file)"); }

    // A GET of the first byte, as a launcher resumes with a Range: found, of
    // its listed size (Content-Range's total, or Content-Length when the
    // whole file comes), not compressed. A server that ignores the range
    // sends the whole file, of which only the first bytes are read; it is
    // named once, since a download cut off then starts again from its first
    // byte.
    // Faults of chunk indexes and chunks (`whole` false) are warnings.
    bool checkSize(const std::string& url, uint64_t size, const char* what, bool whole = true) {
        // Picks the severity once for every fault below: without the whole packed file a launcher
        // cannot install, whereas a lost chunk or index just costs it a larger download.
        const auto fault = [this, whole](const std::string& text) { whole ? problem(text) : chunkFault(text); };
        update::TProbe probe;
        probe.range = "0-0";
        probe.sink = [](const char*, size_t) { return false; };  // the answer's headers are enough
        update::TProbeAnswer answer;
        update::TFailure failure;
        // The sink breaks off the transfer on purpose, so a false result is normal here. Only a
        // failure with status 0, where no answer arrived, is a real one; dropping that second test
        // would report healthy files as unreachable.
        if (!update::HttpProbe(session_, url, probe, &answer, &failure, 1) && answer.status == 0) {
            fault(failure.text + ": " + ConnectionFix(failure));
            return false;
        }
        // 206 is the answer to a range, and 200 comes from a server that ignores it and sends the
        // whole file; both prove that the file is there.
        if (answer.status != 200 && answer.status != 206) {
            const std::string folders = std::string(what).find("tree") != std::string::npos ||
                                                std::string(what).find("group") != std::string::npos
                                            ? "files/, chunks/, indexes/ and trees/"
                                            : "files/, chunks/ and indexes/";
            fault(url + ": the server answered " + std::to_string(answer.status) + " for a " + what +
                  " of the release: upload every file under " + folders + " before the lists");
            return false;
        }
        if (!checkIdentity(url, answer)) {
            return false;
        }
        std::string served = answer.header("content-length");
        const std::string range = answer.header("content-range");
        // In a 206 answer Content-Length counts just the part sent, 1 byte, so the total is taken
        // from Content-Range: "bytes 0-0/5000" gives "5000". Any other range leaves `served`
        // empty, which means the size is unknown.
        if (answer.status == 206) {
            const size_t slash = range.rfind('/');
            served = range.starts_with("bytes 0-0/") && slash != std::string::npos ? range.substr(slash + 1) : "";
        }
        // This does not return: a server without ranges still has its Content-Length compared
        // below. The flag lasts for the whole run, so the warning names the first such file of any
        // channel.
        if (!rangeWarned_ && (answer.status != 206 || served.empty())) {
            rangeWarned_ = true;
            warning(url + ": \"Range: bytes=0-0\" was answered with " + std::to_string(answer.status) +
                    (answer.status == 206 ? " and Content-Range \"" + range + "\"" : "") +
                    " instead of 206 and \"bytes 0-0/" + std::to_string(size) +
                    "\", so a download cut off starts again from its first byte: let the server or CDN answer "
                    "range requests");
        }
        // The sizes are compared as decimal text. An unknown size is no fault here; with `full`,
        // checkPackedFile and the index checks count the bytes themselves.
        if (!served.empty() && served != std::to_string(size)) {
            fault(url + ": " + served + " bytes served, the list says " + std::to_string(size) + ": upload the " +
                  what + " again (an interrupted or altered upload)");
            return false;
        }
        return true;
    }

    // The packed file downloaded whole: its hash and size, then unpacked
    // with the launcher's unpacker, the unpacked hash and size.
    void checkPackedFile(const std::string& url, const update::TFile& file) {
        std::string body;
        if (!download(url, file.packedsize, &body)) {
            return;
        }
        // Size and hash of the packed bytes are settled before unpacking, so a damaged upload is
        // told apart from a list whose unpacked values are wrong: the first needs a new upload,
        // the second a new publish.
        if (body.size() != file.packedsize || update::Sha256Hex(body.data(), body.size()) != file.packedhash) {
            problem(url +
                    ": the packed file's bytes are not the ones the list names (packedhash or packedsize): "
                    "upload it again");
            return;
        }
        size_t offset = 0;
        TSha256 hash;
        uint64_t unpacked = 0;
        const TUnpackResult result = UnpackLzmaAloneStream(
            [&](char* buffer, unsigned long capacity) -> long long {
                // Hands out the body piece by piece. With 10 bytes left and room for 4 the reads
                // give 4, 4, 2 and then 0, which marks the end of the input; without the min the
                // last copy would claim more bytes than there are.
                const size_t count = std::min<size_t>(capacity, body.size() - offset);
                body.copy(buffer, count, offset);
                offset += count;
                return static_cast<long long>(count);
            },
            file.unpackedsize,
            [&](const char* data, unsigned long length) {
                // The unpacked data is hashed and counted as it passes and not stored, so a large
                // file costs memory for its packed form only.
                hash.update(data, length);
                unpacked += length;
                return true;
            });
        unsigned char digest[32];
        hash.finish(digest);
        // All three must hold: a clean end of the unpacker, the listed size and the listed hash.
        if (result != TUnpackResult::UNPACKED || unpacked != file.unpackedsize ||
            update::HexText(digest, sizeof digest) != file.unpackedhash) {
            problem(url + ": does not unpack to the file the list names (" + file.localfile +
                    ", unpackedhash or unpackedsize): publish the channel again with brevarn-publish");
        }
    }

    // The index downloaded whole, and every chunk it names found with its
    // packed size (each once, `seen` holding the names already looked at).
    void checkChunkIndex(const std::string& folder, const std::string& name, const update::TFile& file,
                         std::set<std::string>* seen) {
        const std::string url = folder + name;
        std::string body;
        bool named = false;
        if (!downloadNamed(url, file.chunks, &body, &named)) {
            return;
        }
        chunking::TChunkIndex index;
        std::string error;
        // Order matters: the text is parsed only when its size and hash match the list, so a
        // swapped or cut index is never interpreted.
        if (!named || !chunking::ParseChunkIndex(body, file.unpackedsize, &index, &error)) {
            chunkFault(url +
                       ": the chunk index is not the one the list names (indexhash or indexsize): upload it "
                       "again");
            return;
        }
        for (const chunking::TChunkRef& chunk : index.chunks) {
            const std::string chunkUrl = update::ChunkUrl(chunk.hash);
            if (seen->insert(chunkUrl).second) {
                // Chunks are reached only from a downloaded index or tree, so this count stays 0
                // in a run without `full`. The result of checkSize is dropped because the finding
                // is already recorded and the other chunks still need their turn.
                ++report_->chunks;
                (void)checkSize(folder + chunkUrl, chunk.packedsize, "chunk", false);
            }
        }
    }

    // The tree downloaded whole, then each group index it names (each
    // once), each checked as a launcher checks it; the chunks they name are
    // the whole index's, which checkChunkIndex looks for.
    void checkChunkTree(const std::string& folder, const update::TFile& file, std::set<std::string>* seen) {
        const std::string url = folder + file.chunkTree.index;
        std::string body;
        bool named = false;
        if (!downloadNamed(url, file.chunkTree, &body, &named)) {
            return;
        }
        chunking::TChunkTree tree;
        std::string error;
        if (!named || !chunking::ParseChunkTree(body, file.unpackedsize, &tree, &error)) {
            // `error` is filled by the parser alone. When the hash already failed, the parser did
            // not run, the text is empty and the message leaves out the bracketed reason.
            chunkFault(url + ": the chunk tree is not the one the list names (chunktree's indexhash or indexsize)" +
                       (error.empty() ? std::string() : " (" + error + ")") + ": upload it again");
            return;
        }
        for (const chunking::TGroupRef& group : tree.groups) {
            const std::string groupUrl = update::ChunkTreeUrl(group.indexhash);
            if (!seen->insert(groupUrl).second) {
                continue;
            }
            ++report_->groupIndexes;
            std::string text;
            std::vector<chunking::TChunkRef> chunks;
            // One bad group index does not end the walk: each fault moves on to the next group,
            // whose chunks can still be checked.
            if (!download(folder + groupUrl, group.indexsize, &text, false)) {
                continue;
            }
            // A group index is held against the size and hash in its tree, not in the list. The
            // list vouches for the tree and the tree for its groups, so the signature over the
            // list reaches down to every group.
            if (text.size() != group.indexsize || update::Sha256Hex(text.data(), text.size()) != group.indexhash ||
                !chunking::ParseChunkGroup(text, group, &chunks, &error)) {
                chunkFault(folder + groupUrl + ": the group index is not the one its tree names: upload it again");
                continue;
            }
            for (const chunking::TChunkRef& chunk : chunks) {
                const std::string chunkUrl = update::ChunkUrl(chunk.hash);
                if (seen->insert(chunkUrl).second) {
                    ++report_->chunks;
                    (void)checkSize(folder + chunkUrl, chunk.packedsize, "chunk", false);
                }
            }
        }
    }

    // The text `member` names, downloaded whole; `*named` says whether it
    // is the one named (its size and hash). False when it could not come.
    bool downloadNamed(const std::string& url, const update::TChunks& member, std::string* body, bool* named) {
        if (!download(url, member.indexsize, body, false)) {
            return false;
        }
        *named = body->size() == member.indexsize && update::Sha256Hex(body->data(), body->size()) == member.indexhash;
        return true;
    }

    // Fetches a whole file into `*body`, which must come in empty: the sink appends, and the
    // callers compare the final size with the listed one. `whole` chooses between problem and
    // warning as in checkSize.
    bool download(const std::string& url, uint64_t size, std::string* body, bool whole = true) {
        const auto fault = [this, whole](const std::string& text) { whole ? problem(text) : chunkFault(text); };
        update::TProbe probe;
        probe.sink = [body](const char* data, size_t length) {
            body->append(data, length);
            return true;
        };
        update::TProbeAnswer answer;
        update::TFailure failure;
        // One byte over the listed size tells a longer file from an exact one.
        if (!update::HttpProbe(session_, url, probe, &answer, &failure, size + 1)) {
            fault(failure.kind == update::TFailureKind::TOO_LARGE ? url + ": longer than the list says: upload it again"
                                                                  : failure.text + ": " + ConnectionFix(failure));
            return false;
        }
        // Counts the bytes received even if the status or encoding then makes the result false, so
        // the figure shows traffic, not accepted data.
        report_->downloaded += body->size();
        return answer.status == 200 && checkIdentity(url, answer);
    }

    // A reference, not a copy: the options must outlive this object. CheckSite meets this by
    // running it on its own local copy. The report likewise belongs to the caller.
    const TCheckOptions& options_;
    TKey key_;
    TCheckReport* report_;
    update::THttpSession session_;
    bool rangeWarned_ = false;  // a server that ignores ranges is named once
    bool unreachable_ = false;  // the server cannot be reached at all
};

// Decodes pairs of hex digits in either case: "0a1F" becomes the two bytes 10 and 31. An odd count
// or a foreign character gives false and leaves `*bytes` as it was; an empty text gives no bytes
// and true.
bool ReadHexBytes(const std::string& hex, std::string* bytes) {
    // The digits are checked up front because strtoul is lenient: it would take "+1" or " 1" as 1
    // and an unreadable pair as 0, turning a damaged key into a wrong one without notice.
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || hex.size() % 2 != 0) {
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        bytes->push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

}  // namespace

size_t TCheckReport::problems() const {
    size_t count = 0;
    for (const TCheckFinding& finding : findings) {
        count += finding.problem ? 1 : 0;
    }
    return count;
}

// Each finding is either a problem or a warning, so the difference cannot fall below zero.
size_t TCheckReport::warnings() const {
    return findings.size() - problems();
}

// Picks the modulus and exponent lines out of a ".pub" text and ignores the others. If a name
// occurs twice, the last line counts. Both results are written after both values have passed, so a
// failure leaves them untouched.
bool ReadPublicKey(const std::string& path, std::string* modulus, std::string* exponent, std::string* error) {
    std::string text;
    if (!ReadWholeFile(path, &text, error)) {
        return false;
    }
    std::string modulusHex;
    std::string exponentHex;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = update::TrimRight(line);
        if (line.starts_with("modulus=")) {
            modulusHex = line.substr(8);
        } else if (line.starts_with("exponent=")) {
            exponentHex = line.substr(9);
        }
    }
    std::string modulusBytes;
    std::string exponentBytes;
    // Two hex digits make a byte, so 768 digits are the 384-byte modulus and 6 the 3-byte
    // exponent. A missing line leaves its text empty and fails this size test, so it needs no
    // check of its own.
    if (modulusHex.size() != 768 || exponentHex.size() != 6 || !ReadHexBytes(modulusHex, &modulusBytes) ||
        !ReadHexBytes(exponentHex, &exponentBytes)) {
        *error = path +
                 ": not a public key of brevarn-publish keygen (a .pub with a 384-byte modulus and a 3-byte "
                 "exponent)";
        return false;
    }
    *modulus = modulusBytes;
    *exponent = exponentBytes;
    return true;
}

// False means that the check could not start, because of the key file or the address, with the
// reason in `*error` and `*report` unchanged. True means that it ran, whatever it found: the
// caller must look at the report to learn whether the site is in order.
bool CheckSite(const TCheckOptions& options, TCheckReport* report, std::string* error) {
    TKey key;
    if (!ReadPublicKey(options.publicKeyPath, &key.modulus, &key.exponent, error)) {
        return false;
    }
    if (!options.url.starts_with("http://") && !options.url.starts_with("https://")) {
        *error = "--url " + options.url + ": not an http or https address";
        return false;
    }
    TCheckOptions withSlash = options;
    if (!withSlash.url.ends_with("/")) {
        withSlash.url += "/";
    }
    // Set before the TSiteCheck below creates its session, so the authorities are in place ahead
    // of the first request.
    update::SetCertificateAuthorities(options.caFile);
    *report = TCheckReport();
    TSiteCheck(withSlash, std::move(key), report).run();
    return true;
}

}  // namespace publish
