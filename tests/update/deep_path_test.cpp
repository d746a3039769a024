// A signed list may name a file thousands of folders deep. Such a name can
// never be installed, and its failure (or its clean-up once a later list
// drops it) must cost the run no more than an ordinary name does. The run's
// memory is measured deterministically: every operator new of the process
// is counted while the run is under way, so work or memory that grows with
// the square of the name's depth shows as an allocated total no real run
// comes near.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "platform/disk.h"
#include "tests/support/dev_release.h"
#include "tests/support/files.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_folder.h"
#include "tools/publish/list_json.h"
#include "tools/publish/signing.h"
#include "update/manifest.h"
#include "update/updater.h"

namespace {

// Every block carries its size and whether it was counted, ahead of the
// bytes handed out (kept at the alignment operator new promises).
constexpr std::size_t HEADER = alignof(std::max_align_t);
static_assert(HEADER >= 2 * sizeof(std::size_t));

std::atomic<bool> counting{false};
std::atomic<unsigned long long> allocated{0};  // bytes handed out while counting
std::atomic<long long> live{0};                // ... and not yet given back
std::atomic<long long> peak{0};                // the most `live` ever was

void StartCounting() {
    allocated = 0;
    live = 0;
    peak = 0;
    counting = true;
}

void* Allocate(std::size_t size) noexcept {
    auto* block = static_cast<std::size_t*>(std::malloc(size + HEADER));
    if (!block) {
        return nullptr;
    }
    const bool counted = counting.load(std::memory_order_relaxed);
    block[0] = size;
    block[1] = counted ? 1 : 0;
    if (counted) {
        allocated += size;
        const long long now = live += static_cast<long long>(size);
        long long highest = peak.load();
        while (now > highest && !peak.compare_exchange_weak(highest, now)) {
        }
    }
    return reinterpret_cast<char*>(block) + HEADER;
}

void Free(void* pointer) noexcept {
    if (!pointer) {
        return;
    }
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - HEADER);
    if (block[1] != 0) {
        live -= static_cast<long long>(block[0]);
    }
    std::free(block);
}

void* AllocateOrThrow(std::size_t size) {
    void* pointer = Allocate(size);
    if (!pointer) {
        throw std::bad_alloc();
    }
    return pointer;
}

}  // namespace

// Every variant without an alignment of its own is replaced, so that no
// block of one allocator reaches the other (a sanitizer's runtime brings its
// own of each). Aligned ones are left alone, in pairs.
void* operator new(std::size_t size) {
    return AllocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void operator delete(void* pointer) noexcept {
    Free(pointer);
}
void operator delete[](void* pointer) noexcept {
    Free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    Free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    Free(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    Free(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    Free(pointer);
}

namespace {

namespace fs = std::filesystem;

const std::string DATA_LIST = "assets-current/assets.json";

// A name 60,000 folders deep: "a/a/.../a".
std::string DeepName() {
    std::string name = "a";
    for (int i = 1; i < 60000; ++i) {
        name += "/a";
    }
    return name;
}

// What a run may allocate in all, and hold at once, whatever the depth of
// a name: an ordinary run of this small release stays well below both; a
// walk that copies the path once per folder passes them by far.
constexpr unsigned long long MAX_ALLOCATED = 64ull << 20;
constexpr long long MAX_LIVE = 32ll << 20;

class DeepPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(publish::LoadSigningKey(support::DEV_KEY, "", &key_, &error)) << error;
        support::WriteFile(folder_ / "program/Brevarn", "game program", 0755);
        support::WriteFile(folder_ / "data/text.txt", "hello");
        ASSERT_TRUE(support::PublishDevRelease(
            support::DevReleaseOptions(folder_ / "program", folder_ / "data", folder_ / "server"), &error))
            << error;
        ASSERT_TRUE(server_.start(&error)) << error;
    }

    std::string Published(const std::string& path) const {
        return support::ReadFile(folder_ / ("server/launcher/" + path));
    }

    // The published game data list with one more entry: a copy of its first
    // file under `localfile`. Its text and signature.
    std::pair<std::string, std::string> ListWith(const std::string& localfile) const {
        update::TManifest list;
        std::string error;
        EXPECT_TRUE(update::ParseManifest(Published(DATA_LIST), &list, &error)) << error;
        update::TFile deep = list.files.at(0);
        deep.localfile = localfile;
        list.files.push_back(deep);
        const std::string text = publish::ListText(list);
        std::string signature;
        EXPECT_TRUE(publish::SignText(key_, text, &signature, &error)) << error;
        return {text, signature};
    }

    struct TOutcome {
        int result = -1;
        std::string message;
        unsigned long long allocated = 0;
        long long peak = 0;
    };

    TOutcome Run() const {
        update::TUpdaterConfig config;
        config.baseUrl = server_.url("/launcher/");
        config.installFolder = disk::Wide(Install());
        config.keyModulus = reinterpret_cast<const unsigned char*>(key_.modulus.data());
        config.keyModulusSize = key_.modulus.size();
        config.keyExponent = reinterpret_cast<const unsigned char*>(key_.exponent.data());
        config.keyExponentSize = key_.exponent.size();
        TOutcome outcome;
        std::string executable;
        StartCounting();
        outcome.result = update::RunUpdate(config, update::TUpdaterEvents(), &outcome.message, &executable);
        counting = false;
        outcome.allocated = allocated;
        outcome.peak = peak;
        return outcome;
    }

    std::string Install() const { return folder_ / "install"; }

    support::TTempFolder folder_{support::TTempFolder::IN_MEMORY};
    support::TScriptedServer server_{folder_ / "server"};
    publish::TSigningKey key_;
};

TEST_F(DeepPathTest, ANameThousandsOfFoldersDeepCostsNoMoreThanAnyOther) {
    const std::string deep = DeepName();
    const auto [text, signature] = ListWith(deep);
    struct {
        const char* name;
        bool served;  // the server's list names it; else the saved list did and the server's drops it
        int result;
        std::string message;
    } cases[] = {
        {"a new list names it: the run fails on it", true, update::RESULT_FAILED,
         "The update could not be installed: " + deep + ": cannot be written"},
        {"the saved list named it: the clean-up passes it by", false, update::RESULT_UP_TO_DATE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Install());
        server_.clearScripts();
        if (c.served) {
            support::TScriptedAnswer list, sig;
            list.body = text;
            sig.body = signature;
            server_.script("/launcher/" + DATA_LIST, list);
            server_.script("/launcher/" + DATA_LIST + ".sig", sig);
        } else {
            ASSERT_EQ(Run().result, update::RESULT_UP_TO_DATE);
            support::WriteFile(Install() + "/update/assets.json", text);
            support::WriteFile(Install() + "/update/assets.json.sig", signature);
            support::WriteFile(Install() + "/update/assets.json.sha256", "the stamp of an earlier list\n");
        }
        const TOutcome outcome = Run();
        EXPECT_EQ(outcome.result, c.result);
        if (c.result == update::RESULT_FAILED) {
            EXPECT_EQ(outcome.message, c.message);
        }
        EXPECT_LE(outcome.allocated, MAX_ALLOCATED) << "bytes allocated during the run";
        EXPECT_LE(outcome.peak, MAX_LIVE) << "bytes held at once";
        // Nothing of the name stays in the install folder.
        EXPECT_FALSE(fs::exists(Install() + "/a"));
        EXPECT_EQ(support::ReadFile(Install() + "/text.txt"), "hello");
    }
}

}  // namespace
