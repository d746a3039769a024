// libcurl, loaded at run time rather than linked, so that a system without
// it (or with one that lacks an entry point) still runs the launcher, whose
// downloads then fail with HttpGet's "libcurl is not installed" text.
//
// LoadCurl opens the first of the configured library names that loads
// (update/testing.h may change them before the first download) and looks up
// the entry points in use, once per process; the first call decides for good.
// Only the update library's download code calls it. Thread-safe.
#pragma once

#include <curl/curl.h>

namespace update {

// The libcurl entry points in use. The easy members are always complete; the
// multi members are all set or all null (a library without the multi
// interface still downloads, one request at a time); `multiWakeup` may be
// null on its own (libcurl before 7.68).
struct TCurlFunctions {
    CURL* (*init)();
    CURLcode (*setopt)(CURL*, CURLoption, ...);
    CURLcode (*perform)(CURL*);
    CURLcode (*getinfo)(CURL*, CURLINFO, ...);
    void (*cleanup)(CURL*);
    CURLcode (*pause)(CURL*, int);

    CURLM* (*multiInit)();
    CURLMcode (*multiSetopt)(CURLM*, CURLMoption, ...);
    CURLMcode (*multiAdd)(CURLM*, CURL*);
    CURLMcode (*multiRemove)(CURLM*, CURL*);
    CURLMcode (*multiPerform)(CURLM*, int*);
    CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
    CURLMsg* (*multiInfoRead)(CURLM*, int*);
    CURLMcode (*multiCleanup)(CURLM*);
    CURLMcode (*multiWakeup)(CURLM*);

    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFree)(curl_slist*);
};

// The loaded library, or null when none of the configured names loads or one
// lacks an easy entry point. Thread-safe; the first call decides for good.
TCurlFunctions* LoadCurl();

}  // namespace update
