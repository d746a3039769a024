// The test settings refuse a late call: while what reads a setting runs, its
// setter changes nothing, says so in one line on stderr and returns false;
// once that part has ended, the same call is taken again.
#include "update/late_setting.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"
#include "update/ahead_budget.h"
#include "update/download_ahead.h"
#include "update/limits.h"
#include "update/session.h"
#include "update/testing.h"
#include "update/transfer.h"
#include "update/updater.h"

namespace {

TEST(LateSettingTest, EachSetterRefusesACallWhileItsReaderRuns) {
    support::TTempFolder folder;
    const std::wstring temporaries = folder.wide();
    struct TCase {
        const char* setter;
        const char* reason;  // in the refusal's line
        // Starts what reads the setting; it ends when the result goes.
        std::function<std::shared_ptr<void>()> run;
        std::function<bool()> set;
        // True while the setting still holds its default.
        std::function<bool()> unchanged;
    };
    const auto transfer = [] {
        return std::make_shared<update::TTransfer>(
            "http://127.0.0.1:1/x", 1, [](const char*, size_t) { return true; }, nullptr);
    };
    const TCase cases[] = {
        {"update::SetRateRule", "a transfer runs", transfer, [] { return update::SetRateRule(1, 1); },
         [] { return update::RateRuleBytesPerSecond() == update::MIN_AVERAGE_BYTES_PER_SECOND; }},
        {"update::SetCertificateAuthorities", "a transfer runs", transfer,
         [] { return update::SetCertificateAuthorities(std::string()); }, [] { return true; }},
        {"update::SetDownloadAheadBudget", "a download-ahead runs",
         [&temporaries]() -> std::shared_ptr<void> {
             auto session = std::make_shared<update::THttpSession>();
             auto ahead = std::make_shared<update::TDownloadAhead>(*session, std::vector<update::TDownloadRequest>(),
                                                                   temporaries);
             return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(session, ahead);
         },
         [] { return update::SetDownloadAheadBudget(1, 1, 1); },
         [] { return update::DownloadAheadLimits().files == update::DOWNLOAD_AHEAD_FILES; }},
        {"update::SetChunkRoad", "a session runs", [] { return std::make_shared<update::THttpSession>(); },
         [] { return update::SetChunkRoad(true); }, [] { return true; }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.setter);
        {
            const std::shared_ptr<void> running = c.run();
            testing::internal::CaptureStderr();
            EXPECT_FALSE(c.set());
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      std::string(c.setter) + " came too late (" + c.reason + "): nothing changed\n");
            EXPECT_TRUE(c.unchanged());
        }
        testing::internal::CaptureStderr();
        EXPECT_TRUE(c.set());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // Restore what the cases changed.
    EXPECT_TRUE(update::SetRateRule(update::MIN_AVERAGE_BYTES_PER_SECOND, update::RATE_WINDOW_SECONDS * 1000));
    EXPECT_TRUE(update::SetDownloadAheadBudget(update::DOWNLOAD_AHEAD_FILES, update::DOWNLOAD_AHEAD_MEMORY,
                                               update::DOWNLOAD_TO_DISK_ABOVE));

    // libcurl is loaded once (the sessions above did): from then on its names
    // are late for good.
    update::LoadDownloadLibrary();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(update::SetCurlLibraryNames({"libcurl.so.4"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "update::SetCurlLibraryNames came too late (libcurl is loaded once per process): nothing changed\n");
}

}  // namespace
