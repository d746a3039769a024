// HTTP download of one URL into memory through libcurl loaded at run time.
//
// HttpGet runs on the calling thread (the update run's); calls share nothing
// but the function table, which LoadCurl fills once, thread-safely. The
// progress function is called synchronously from inside the transfer.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace update {

// True only when the transfer finished and the final response had status 200;
// `*body` then holds the whole body and `*error` is untouched. On false
// `*body` is empty and `*error` is one of
//   "no connection to <url> (libcurl is not installed)"
//   "no connection to <url> (<libcurl's error text>)"
//   "the download broke off: <url>"
//   "the server answered <status>: <url>"
//   "the server answered <status> (a Cloudflare challenge): <url>"
// whose opening words are part of the interface. `progress` (may be empty)
// gets (body bytes so far, Content-Length or 0) after every piece.
[[nodiscard]] bool HttpGet(const std::string& url, std::string* body,
                           const std::function<void(unsigned long long, unsigned long long)>& progress,
                           std::string* error);

// Test seam: the library names that the first download tries to open, in
// order. Only effective before the first download of the process.
void SetCurlLibraryNames(const std::vector<std::string>& names);

}  // namespace update
