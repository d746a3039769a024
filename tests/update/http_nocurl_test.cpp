// Built twice: once with a library name that does not exist, once with a real
// library that lacks the libcurl entry points. Loading happens once per
// process, so each case needs an executable of its own.
#include "update/http.h"
#include "update/testing.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpGetWithoutCurl, EveryCallFailsAndOnlyTheFirstTriesToLoad) {
    EXPECT_TRUE(update::SetCurlLibraryNames({STAND_IN_LIBRARY}));
    const std::string url = "http://127.0.0.1:1/launcher/package.json.version";
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        std::string body = "left from before";
        std::string error;
        int progressCalls = 0;
        EXPECT_FALSE(update::HttpGet(url, &body, [&](unsigned long long, unsigned long long) { ++progressCalls; },
                                     &error));
        EXPECT_EQ(error, "no connection to " + url + " (libcurl is not installed)");
        EXPECT_EQ(body, "");
        EXPECT_EQ(progressCalls, 0);
        // Offering the real library now must change nothing: there is no
        // second attempt within one process, and the setter says so.
        EXPECT_FALSE(update::SetCurlLibraryNames({"libcurl.so.4"}));
    }
    EXPECT_EQ(dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
