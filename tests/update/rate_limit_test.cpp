// The download rate limit: the token bucket on its own, and whole update runs
// under --max-rate's limit against an HTTP/1.1 server (one connection, one
// download at a time) and an HTTP/2 one (the downloads ahead together on one
// connection). The rate is read from the run's own progress reports: the
// bytes that arrived between two reports at least a window apart, against
// the time between them, as a ratio to the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/disk.h"
#include "tests/support/dev_release.h"
#include "tests/support/files.h"
#include "tests/support/h2_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_folder.h"
#include "update/limits.h"
#include "update/rate_limit.h"
#include "update/testing.h"
#include "update/updater.h"

namespace fs = std::filesystem;

namespace {

using TClock = std::chrono::steady_clock;

// Pieces taken greedily, as transfers on a fast line take them, over a
// simulated clock: whatever window of five seconds is looked at, the bytes
// taken stay within 10 % of the limit, and over a long time they meet it.
TEST(RateLimit, AnyFiveSecondsStayWithinATenthOfTheLimit) {
    for (const unsigned long long rate : {10000ull, 150000ull, 2000000ull}) {
        SCOPED_TRACE(rate);
        TClock::time_point now{};
        update::TRateLimit limit(rate, now);
        const size_t piece = static_cast<size_t>(limit.pieceSize());
        // Bytes taken by each simulated millisecond.
        std::vector<unsigned long long> taken;
        for (int ms = 0; ms < 30000; ++ms) {
            now += std::chrono::milliseconds(1);
            limit.refill(now);
            unsigned long long bytes = 0;
            while (limit.take(piece)) {
                bytes += piece;
            }
            taken.push_back(bytes);
        }
        unsigned long long window = 0;
        unsigned long long most = 0;
        for (size_t i = 0; i < taken.size(); ++i) {
            window += taken[i];
            if (i >= 5000) {
                window -= taken[i - 5000];
            }
            most = std::max(most, window);
        }
        EXPECT_LE(most, rate * 5 * 11 / 10);
        unsigned long long total = 0;
        for (const unsigned long long bytes : taken) {
            total += bytes;
        }
        EXPECT_GE(total, rate * 30 * 95 / 100);
        EXPECT_LE(total, rate * 30 * 105 / 100);
    }
}

std::string Noise(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

std::vector<unsigned char> HexBytes(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// One progress report: when, and the packed bytes that had arrived.
struct TSample {
    TClock::time_point at;
    unsigned long long done;
};

class RateLimitRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = support::MakeTempFolder(support::TTempFolder::IN_MEMORY);
        ASSERT_FALSE(work_.empty());
        const std::string command =
            "bash '" + std::string(BREVARN_SOURCE_DIR) + "/scripts/lib/test_ca.sh' '" + (work_ / "ca").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        update::SetCertificateAuthorities((work_ / "ca" / "ca.pem").string());
        // A strict slow-line rule, which every download held back by the
        // limit would break if the time held counted against it: with four
        // downloads sharing the limit, each moves well below it on average.
        update::SetRateRule(RULE_RATE, 2000);
        std::ifstream in(support::DEV_PUB);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("modulus=")) {
                modulus_ = HexBytes(line.substr(8));
            }
            if (line.starts_with("exponent=")) {
                exponent_ = HexBytes(line.substr(9));
            }
        }
        // A release of 2.4 MB of incompressible game data in four files.
        support::WriteFile(work_ / "program" / "Brevarn", "game program");
        fs::permissions(work_ / "program" / "Brevarn", fs::perms::owner_exec, fs::perm_options::add);
        for (unsigned i = 0; i < 4; ++i) {
            support::WriteFile(work_ / "data" / ("f" + std::to_string(i)), Noise(600000, i));
        }
        std::string error;
        ASSERT_TRUE(support::PublishDevRelease(
            support::DevReleaseOptions((work_ / "program").string(), (work_ / "data").string(),
                                       (work_ / "server").string()),
            &error))
            << error;
    }

    void TearDown() override {
        update::SetRateRule(update::MIN_AVERAGE_BYTES_PER_SECOND, update::RATE_WINDOW_SECONDS * 1000);
        fs::remove_all(work_);
    }

    // One run into a fresh install folder under `rate`; the progress reports.
    std::vector<TSample> Run(const std::string& baseUrl, unsigned long long rate) {
        fs::remove_all(work_ / "install");
        update::TUpdaterConfig config;
        config.baseUrl = baseUrl;
        config.installFolder = disk::Wide((work_ / "install").string());
        config.keyModulus = modulus_.data();
        config.keyModulusSize = modulus_.size();
        config.keyExponent = exponent_.data();
        config.keyExponentSize = exponent_.size();
        config.maxBytesPerSecond = rate;
        std::vector<TSample> samples;
        update::TUpdaterEvents events;
        events.progress = [&samples](unsigned long long done, unsigned long long) {
            samples.push_back({TClock::now(), done});
        };
        std::string message;
        std::string executable;
        EXPECT_EQ(update::RunUpdate(config, events, &message, &executable), update::RESULT_UP_TO_DATE) << message;
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(support::ReadFile(work_ / "install" / ("f" + std::to_string(i))), Noise(600000, i));
        }
        return samples;
    }

    static constexpr unsigned long long RULE_RATE = 60000;
    fs::path work_;
    std::vector<unsigned char> modulus_;
    std::vector<unsigned char> exponent_;
};

// The most bytes a second between two reports at least `window` apart, and
// the average over the whole download, each as a fraction of `rate`.
std::pair<double, double> Ratios(const std::vector<TSample>& samples, unsigned long long rate,
                                 std::chrono::milliseconds window) {
    double most = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        for (size_t j = i + 1; j < samples.size(); ++j) {
            const std::chrono::duration<double> span = samples[j].at - samples[i].at;
            if (span >= window) {
                most = std::max(most, static_cast<double>(samples[j].done - samples[i].done) / span.count());
                break;
            }
        }
    }
    const std::chrono::duration<double> whole = samples.back().at - samples.front().at;
    const double average = static_cast<double>(samples.back().done - samples.front().done) / whole.count();
    return {most / static_cast<double>(rate), average / static_cast<double>(rate)};
}

// The run reports a file's bytes as they arrive only once it waits for that
// file: bytes that a file ahead received earlier are reported in one lump
// when its turn comes. So the five-second windows are read where one file
// at a time moves (HTTP/1.1 on its one connection, the downloads ahead
// queued behind it), and over HTTP/2, where all four move together on one
// connection, the run is held to the limit from its first report to its
// last.
TEST_F(RateLimitRunTest, TheLimitHoldsForTheWholeRunOnBothKindsOfServer) {
    support::TScriptedServer plain((work_ / "server").string());
    std::string error;
    ASSERT_TRUE(plain.start(&error)) << error;
    support::TH2Behaviour roundRobin;
    roundRobin.order = support::TH2Behaviour::TOrder::ROUND_ROBIN;
    support::TH2Server together((work_ / "server").string(), (work_ / "ca" / "server.pem").string(),
                                (work_ / "ca" / "server.key").string(), roundRobin);
    ASSERT_TRUE(together.start(&error)) << error;
    // Two rates, each slow enough for the release to take more than the
    // five seconds over which the limit must hold.
    const auto window = std::chrono::milliseconds(5000);
    struct TRow {
        const char* name;
        std::string baseUrl;
        unsigned long long rate;
        bool windows;  // the reports follow the wire closely enough for windows
    } rows[] = {
        {"HTTP/1.1 at 250 kB/s", plain.url("/launcher/"), 250000, true},
        {"HTTP/1.1 at 400 kB/s", plain.url("/launcher/"), 400000, true},
        {"HTTP/2, all streams together, at 250 kB/s", together.url("/launcher/"), 250000, false},
        {"HTTP/2, all streams together, at 400 kB/s", together.url("/launcher/"), 400000, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<TSample> samples = Run(row.baseUrl, row.rate);
        ASSERT_GE(samples.size(), 10u);
        EXPECT_GE(samples.back().done, 2400000u);
        const auto [most, average] = Ratios(samples, row.rate, window);

        // Over loopback the line is many times faster than either limit.
        if (row.windows) {
            EXPECT_GT(most, 0) << "no window of five seconds";
            EXPECT_LE(most, 1.10) << "the fastest five seconds";
        }
        EXPECT_GE(average, 0.80) << "the whole download";
        EXPECT_LE(average, 1.10) << "the whole download";
    }
}

}  // namespace
