/*
 * Drives update::HttpGet, HttpGetBoth and HttpProbe against a real HTTP server in the same
 * process, and checks the kinds and words of failures without one. The fixture registers a route
 * for each behaviour under test, binds a free port, then serves on a thread of its own until the
 * suite is torn down. A test builds its address with Url, makes the call and compares body, error
 * and progress with what the route is known to send. Some handlers also leave facts about the
 * request in static members, which the test reads after its call has returned. The rate test
 * changes a setting shared by all transfers and puts the default back before it ends.
 */
#include "update/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_socket.h"
#include "update/testing.h"

namespace {

using TProgressCalls = std::vector<std::pair<unsigned long long, unsigned long long>>;

// Shared by the /chunked handler and the tests that expect its body. The pieces hold 12, 70000 and
// 11 bytes, 70023 in all; the limit of 12 in EveryBodyIsBoundedByItsLimit relies on the first
// length, so a change here must be carried over there.
const std::string CHUNKS[] = {"first piece|", std::string(70000, 'c'), "|last piece"};

// Gives the same 1048699 bytes on each call, so the handler and the tests can build the body
// separately and still compare it.
std::string LargeBody() {
    std::string body((1u << 20) + 123, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        // The values repeat only after 251 bytes, a prime, so a lost, doubled or swapped block of
        // a power-of-two size shifts the pattern and shows up in the comparison.
        body[i] = static_cast<char>(i * 7 % 251);
    }
    return body;
}

// One in-process server on 127.0.0.1 for the whole suite.
class HttpGetTest : public testing::Test {
protected:
    // Routes are registered and the port is bound before the thread starts, so no request can meet
    // a half-built server. The handlers capture nothing from the fixture: they reach its static
    // members directly and run on the server's threads.
    static void SetUpTestSuite() {
        server = new httplib::Server;
        server->Get("/plain", [](const httplib::Request& request, httplib::Response& response) {
            userAgent = request.get_header_value("User-Agent");
            response.set_content("stamp 1.2.3\n", "text/plain");
        });
        server->Get("/large", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(LargeBody(), "application/octet-stream");
        });
        server->Get("/empty", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("", "text/plain");
        });
        // Chunked transfer: the response has no Content-Length.
        server->Get("/chunked", [](const httplib::Request&, httplib::Response& response) {
            // httplib calls a content provider again and again with the offset reached so far,
            // until it calls sink.done() or returns false. This one sends all pieces in its first
            // call, so it needs no offset.
            response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                (void)offset;
                for (const std::string& chunk : CHUNKS) {
                    sink.write(chunk.data(), chunk.size());
                }
                sink.done();
                return true;
            });
        });
        // Redirects carrying a Content-Length and a Cloudflare header of their
        // own, which must not outlive them.
        const std::pair<const char*, const char*> redirects[] = {
            {"/moved", "/chunked"}, {"/found", "/chunked"}, {"/moved-to-missing", "/missing"}};
        // Only /found answers 302, the others 301, so both kinds of redirect are followed. Each
        // sends 5000 bytes of its own, a length and a body that must appear neither in the
        // progress total nor in the result.
        for (const auto& [from, to] : redirects) {
            const int status = std::string(from) == "/found" ? 302 : 301;
            // The handler runs long after this loop has ended, so it keeps the target and the
            // status by value.
            const std::string target = to;
            server->Get(from, [status, target](const httplib::Request&, httplib::Response& response) {
                response.set_redirect(target, status);
                response.set_header("cf-mitigated", "challenge");
                response.set_content(std::string(5000, 'r'), "text/html");
            });
        }
        const std::pair<const char*, int> statuses[] = {
            {"/missing", 404}, {"/partial", 206}, {"/not-modified", 304}, {"/forbidden", 403}};
        for (const auto& [path, status] : statuses) {
            const int code = status;
            server->Get(path, [code](const httplib::Request&, httplib::Response& response) {
                response.status = code;
                // HTTP allows no body in a 304 answer, so this status is sent without one.
                if (code != 304) {
                    response.set_content("not for you", "text/plain");
                }
            });
        }
        // A body that goes on far longer than anything the launcher asks for
        // (cut off after 16 MiB so that the test ends either way).
        server->Get("/endless", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                // The offset grows by 65536 with each piece, so the end comes after 256 pieces.
                if (offset >= (16u << 20)) {
                    sink.done();
                    return true;
                }
                const std::string piece(65536, 'e');
                // The result of write is passed on, so the provider stops as soon as the client
                // has hung up, which is what a client does once its limit is reached.
                return sink.write(piece.data(), piece.size());
            });
        });
        // One byte every 50 ms, 60 bytes in all: never a stall of a second.
        server->Get("/drip", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                // Sixty pauses of 50 ms make the whole answer last about 3 seconds, at roughly 20
                // bytes a second; the numbers in the rate test are chosen around that pace.
                if (offset >= 60) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return sink.write("d", 1);
            });
        });
        // /hop/N redirects to /hop/N-1; /hop/0 answers.
        server->Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            // The number in the path is the count of redirects still to come: /hop/2 leads to
            // /hop/1, then to /hop/0, which makes two redirects before the body.
            const int hops = std::stoi(request.matches[1]);
            if (hops == 0) {
                response.set_content("arrived", "text/plain");
            } else {
                response.set_redirect("/hop/" + std::to_string(hops - 1), 302);
            }
        });
        // The redirect leaves HTTP for a local file. A client that followed it would return the
        // contents of a file on this machine.
        server->Get("/to-file", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("file:///etc/hostname", 302);
        });
        server->Get("/challenge", [](const httplib::Request&, httplib::Response& response) {
            response.status = 403;
            response.set_header("Cf-Mitigated", "challenge");
            response.set_content("<html>just a moment</html>", "text/html");
        });
        // Bodies in a content coding the launcher never asked for, with the
        // request's Accept-Encoding kept for the test to read.
        server->Get(R"(/coded/(\w*))", [](const httplib::Request& request, httplib::Response& response) {
            acceptEncoding = request.get_header_value("Accept-Encoding");
            const std::string coding = request.matches[1];
            if (coding == "missing") {
                response.status = 404;
                response.set_header("Content-Encoding", "gzip");
                // The length is given because the bytes contain zeros: without it the string would
                // end at the first of them.
                response.set_content(std::string("\x1f\x8b\x08\0\0\0\0\0", 8), "text/plain");
                return;
            }
            if (!coding.empty()) {
                // Codings are compared without regard to case in HTTP, so "upper" sends the name
                // in capitals to show that the client recognises it all the same.
                response.set_header("Content-Encoding", coding == "upper" ? "GZIP" : coding);
            }
            response.set_content(coding == "identity" || coding.empty() ? "plain bytes"
                                                                        : std::string("\x1f\x8b\x08\0\0\0\0\0", 8),
                                 "text/plain");
        });
        // Answers that tell which connection asked: a pair of requests in one
        // round trip must share one.
        server->Get(R"(/pair/(\w+))", [](const httplib::Request& request, httplib::Response& response) {
            const std::string name = request.matches[1];
            {
                std::lock_guard<std::mutex> lock(pairMutex);
                // The client's port identifies its connection: two requests with the same remote
                // port came over the same one. Handlers run on the server's threads, hence the
                // lock.
                pairPorts.push_back(request.remote_port);
            }
            if (name == "missing") {
                response.status = 404;
                response.set_content("not here", "text/plain");
                return;
            }
            response.set_content("answer " + name + "\n", "text/plain");
        });
        // The system picks the port, so test runs side by side do not collide. Binding apart from
        // listening makes the number known here, before the thread starts, and Url needs it.
        port = server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = new std::thread([] { server->listen_after_bind(); });
        // Holds the suite back until the server reports that it is running, so that no test races
        // the start of the thread.
        while (!server->is_running()) {
            std::this_thread::yield();
        }
    }

    // The order matters: stop() makes listen_after_bind return, only then can join() finish, and
    // the server may be deleted only when the thread that uses it has ended.
    static void TearDownTestSuite() {
        server->stop();
        thread->join();
        delete thread;
        delete server;
    }

    // Takes a path with its leading slash. Failure texts quote the address as it was asked for, so
    // tests also use the result to build the error they expect.
    static std::string Url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // These are static because the suite makes them once, while gtest builds a new fixture object
    // for each test. The server and the thread are owned here and deleted in TearDownTestSuite.
    static httplib::Server* server;
    static std::thread* thread;
    static int port;
    // The header of the latest request to /plain, written by the handler before it answers.
    static std::string userAgent;
    // The header of the latest request to /coded/. A test that reads it sets it to another value
    // first, so that a request that never arrived cannot pass on an old value.
    static std::string acceptEncoding;
    static std::mutex pairMutex;
    // Client ports of the /pair/ requests in the order their handlers ran, guarded by pairMutex.
    // Other routes, such as /missing, add nothing.
    static std::vector<int> pairPorts;
};

httplib::Server* HttpGetTest::server = nullptr;
std::thread* HttpGetTest::thread = nullptr;
int HttpGetTest::port = 0;
std::string HttpGetTest::userAgent;
std::string HttpGetTest::acceptEncoding;
std::mutex HttpGetTest::pairMutex;
std::vector<int> HttpGetTest::pairPorts;

TEST_F(HttpGetTest, StatusOkGivesTheBodyAndLeavesTheErrorAlone) {
    // Both strings start out filled: the old body must be replaced and not appended to, and a
    // success must not write to the error.
    std::string body = "left from before";
    std::string error = "untouched";
    TProgressCalls calls;
    ASSERT_TRUE(update::HttpGet(Url("/plain"), &body,
                                [&](unsigned long long got, unsigned long long total) { calls.emplace_back(got, total); },
                                &error));
    EXPECT_EQ(body, "stamp 1.2.3\n");
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(userAgent, "BrevarnLauncher/1.0");
    // Checked with ASSERT because back() on an empty vector is undefined. The last call must
    // report all 12 bytes of the text as both received and total.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(12ull, 12ull));
}

TEST_F(HttpGetTest, ProgressFollowsEveryPieceUpToTheContentLength) {
    const std::string expected = LargeBody();
    std::string body;
    std::string error;
    TProgressCalls calls;
    ASSERT_TRUE(update::HttpGet(Url("/large"), &body,
                                [&](unsigned long long got, unsigned long long total) { calls.emplace_back(got, total); },
                                &error))
        << error;
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing two bodies of a megabyte
    // each.
    EXPECT_TRUE(body == expected);
    // A body of this size must be reported in several steps, not once at the end; otherwise the
    // loop below would have nothing to compare.
    ASSERT_GT(calls.size(), 1u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, expected.size());
        if (i > 0) {
            // Strictly greater: no call may repeat a count or go back, so a progress display built
            // on it only moves forward.
            EXPECT_GT(calls[i].first, calls[i - 1].first);
        }
    }
    // Multiplying by 1ull turns size_t into unsigned long long, so that the pair has the same type
    // as the recorded calls.
    EXPECT_EQ(calls.back(), std::make_pair(1ull * expected.size(), 1ull * expected.size()));
}

// A total of zero tells the progress function that the length is unknown. For /moved and /found a
// total of 5000 would mean that the redirect's length had leaked into the final answer.
TEST_F(HttpGetTest, WithoutContentLengthTheTotalStaysZero) {
    // After a redirect as well: the Content-Length of the redirect response
    // belongs to that response only.
    std::string expected;
    for (const std::string& chunk : CHUNKS) {
        expected += chunk;
    }
    for (const char* path : {"/chunked", "/moved", "/found"}) {
        SCOPED_TRACE(path);
        std::string body;
        std::string error;
        TProgressCalls calls;
        ASSERT_TRUE(update::HttpGet(Url(path), &body,
                                    [&](unsigned long long got, unsigned long long total) {
                                        calls.emplace_back(got, total);
                                    },
                                    &error))
            << error;
        // Equality also shows that the 5000 bytes of the redirect's own body were not put in front
        // of the final one.
        EXPECT_EQ(body, expected);
        ASSERT_FALSE(calls.empty());
        for (const auto& call : calls) {
            EXPECT_EQ(call.second, 0u);
        }
        EXPECT_EQ(calls.back().first, expected.size());
    }
}

// An empty answer is a success: the old body is cleared, and as no piece arrives there is nothing
// to report, not even a call with zero bytes.
TEST_F(HttpGetTest, EmptyBodyCallsNoProgress) {
    std::string body = "left from before";
    std::string error;
    int calls = 0;
    ASSERT_TRUE(update::HttpGet(Url("/empty"), &body, [&](unsigned long long, unsigned long long) { ++calls; },
                                &error));
    EXPECT_EQ(body, "");
    EXPECT_EQ(calls, 0);
}

// Calling an empty std::function throws, and a throw from the progress function fails the
// transfer, so success here means that it is tested before the call.
TEST_F(HttpGetTest, EmptyProgressFunctionIsAllowed) {
    std::string body;
    std::string error;
    ASSERT_TRUE(update::HttpGet(Url("/large"), &body, {}, &error)) << error;
    EXPECT_EQ(body.size(), LargeBody().size());
}

// Only a plain 200 counts as success for a download: 206 and 304 are no errors in HTTP, yet they
// do not bring the whole file. The page sent with a refusal is not handed out, and the body comes
// back empty.
TEST_F(HttpGetTest, OtherStatusesFailWithTheServersAnswer) {
    const std::pair<const char*, const char*> cases[] = {
        {"/missing", "the server answered 404: "},
        {"/partial", "the server answered 206: "},
        {"/not-modified", "the server answered 304: "},
        {"/forbidden", "the server answered 403: "},
        {"/challenge", "the server answered 403 (a Cloudflare challenge): "},
        // The redirect's Cloudflare header is forgotten, and the message names
        // the address asked for, not the one reached.
        {"/moved-to-missing", "the server answered 404: "},
    };
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(path);
        std::string body = "left from before";
        std::string error;
        EXPECT_FALSE(update::HttpGet(Url(path), &body, {}, &error));
        EXPECT_EQ(error, text + Url(path));
        EXPECT_EQ(body, "");
    }
}

// Hashes and signatures are of the published bytes: the launcher asks for
// exactly those and refuses a body the server compressed on its own, naming
// the server's fault instead of letting a signature check fail.
TEST_F(HttpGetTest, OnlyUncompressedBodiesAreAskedForAndAccepted) {
    struct TCase {
        const char* path;
        bool ok;
        // Null where the download succeeds. It is read only in the branch for failures, so a
        // failing case must set it, if only to the empty string.
        const char* error;  // before the URL; "" for the compressed text
    };
    const TCase cases[] = {
        {"/coded/", true, nullptr},
        {"/coded/identity", true, nullptr},
        {"/coded/gzip", false, ""},
        {"/coded/upper", false, ""},
        {"/coded/br", false, ""},
        // A refusal stays a refusal, whatever its body's coding.
        {"/coded/missing", false, "the server answered 404: "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.path);
        // Reset for each case, so the check below proves that this very request reached the server
        // and carried the header.
        acceptEncoding = "not asked";
        std::string body = "left from before";
        std::string error;
        EXPECT_EQ(update::HttpGet(Url(c.path), &body, {}, &error), c.ok);
        EXPECT_EQ(acceptEncoding, "identity");
        if (c.ok) {
            EXPECT_EQ(body, "plain bytes");
        } else {
            EXPECT_EQ(body, "");
            // The first character decides: an empty string selects the text about compression,
            // which has the address in the middle and so cannot be written as a prefix.
            EXPECT_EQ(error, *c.error ? c.error + Url(c.path)
                                      : "the server sent " + Url(c.path) + " compressed without being asked");
        }
    }
    // A compressed body is named so before its length counts: gzip makes
    // incompressible bytes longer than their limit.
    std::string body;
    std::string error;
    // The body has 8 bytes and the limit is 4, so both failures apply, and the one about
    // compression must win.
    EXPECT_FALSE(update::HttpGet(Url("/coded/gzip"), &body, {}, &error, 4));
    EXPECT_EQ(error, "the server sent " + Url("/coded/gzip") + " compressed without being asked");
}

// The return value follows the first request alone: with /pair/one and /pair/missing the call
// returns true although the second request fails. A caller therefore has to look at second.ok as
// well.
TEST_F(HttpGetTest, APairOfRequestsSharesOneConnectionAndDropsTheSecondAfterAFailedFirst) {
    struct TCase {
        const char* first;
        const char* second;
        bool firstOk;
        bool secondOk;
    };
    const TCase cases[] = {
        {"/pair/one", "/pair/two", true, true},
        {"/pair/one", "/pair/missing", true, false},
        {"/pair/missing", "/pair/two", false, false},
        {"/missing", "/pair/two", false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        {
            std::lock_guard<std::mutex> lock(pairMutex);
            pairPorts.clear();
        }
        // A new session for each case, so that no connection is left over from the case before and
        // equal ports can only come from this pair.
        update::THttpSession session;
        update::TRequest first;
        update::TRequest second;
        first.url = Url(c.first);
        second.url = Url(c.second);
        // Old content must be gone in every case, even where the second request is dropped and its
        // answer is never looked at.
        second.body = "left from before";
        EXPECT_EQ(update::HttpGetBoth(session, &first, &second, 1000), c.firstOk);
        EXPECT_EQ(first.ok, c.firstOk);
        EXPECT_EQ(second.ok, c.secondOk);
        if (c.firstOk) {
            EXPECT_EQ(first.body, "answer one\n");
            EXPECT_EQ(first.failure.text, "");
            if (c.secondOk) {
                EXPECT_EQ(second.body, "answer two\n");
            } else {
                EXPECT_EQ(second.body, "");
                // A second request that fails by itself gets a failure of its own, while the first
                // keeps its body and an empty failure text.
                EXPECT_EQ(second.failure.text, "the server answered 404: " + second.url);
            }
            std::lock_guard<std::mutex> lock(pairMutex);
            // The size is asserted before the indexing below. Two entries also show that each
            // request was sent exactly once.
            ASSERT_EQ(pairPorts.size(), 2u);
            EXPECT_EQ(pairPorts[0], pairPorts[1]);
        } else {
            // The second answer is discarded unread, whether or not the
            // server got to it.
            EXPECT_EQ(first.body, "");
            EXPECT_EQ(first.failure.text, "the server answered 404: " + first.url);
            EXPECT_EQ(second.body, "");
            // An empty text with ok false marks a request that was dropped, as opposed to one that
            // the server refused.
            EXPECT_EQ(second.failure.text, "");
        }
    }
}

// A probe reports the final answer as it is, for tools that check a site:
// any status, the headers of that answer alone, a Range, another
// Accept-Encoding, and a body stopped by its sink.
TEST_F(HttpGetTest, AProbeReportsTheFinalAnswerWhateverItsStatus) {
    update::THttpSession session;
    update::TProbeAnswer answer;
    // Filled beforehand to show that a successful probe leaves the failure as it was.
    update::TFailure error{update::TFailureKind::NONE, "untouched"};
    update::TProbe probe;
    std::string body;
    // The probe hands the body over piece by piece and keeps going while the sink returns true.
    probe.sink = [&body](const char* data, size_t length) {
        body.append(data, length);
        return true;
    };
    ASSERT_TRUE(update::HttpProbe(session, Url("/plain"), probe, &answer, &error, 1000));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(body, "stamp 1.2.3\n");
    // Header names are looked up in lower case, whatever spelling the server used; a header that
    // is absent reads as an empty string, which the redirect check below relies on.
    EXPECT_EQ(answer.header("content-length"), "12");
    EXPECT_EQ(error.text, "untouched");

    // A 404 is a successful probe, where HttpGet would fail. The same answer object is used again,
    // so its former status has to be replaced.
    ASSERT_TRUE(update::HttpProbe(session, Url("/moved-to-missing"), update::TProbe(), &answer, &error, 1000));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.header("cf-mitigated"), "") << "a redirect's headers are not the answer's";

    update::TProbe ranged;
    // Asks for the first byte only. The server then answers 206, and Content-Range gives the full
    // size after the slash: 12 bytes for this text.
    ranged.range = "0-0";
    ASSERT_TRUE(update::HttpProbe(session, Url("/plain"), ranged, &answer, &error, 1000));
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.header("content-range"), "bytes 0-0/12");

    update::TProbe gzip;
    gzip.acceptEncoding = "gzip";
    // The same route makes HttpGet fail, but here the coding was asked for and the probe reports
    // it like any other header.
    ASSERT_TRUE(update::HttpProbe(session, Url("/coded/gzip"), gzip, &answer, &error, 1000));
    EXPECT_EQ(acceptEncoding, "gzip");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-encoding"), "gzip");

    update::TProbe stopped;
    // Refusing the first piece fails the call, yet the status and the headers came before the body
    // and must still be reported.
    stopped.sink = [](const char*, size_t) { return false; };
    EXPECT_FALSE(update::HttpProbe(session, Url("/large"), stopped, &answer, &error, 1u << 21));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-length"), std::to_string(LargeBody().size()));
}

TEST_F(HttpGetTest, RefusedConnectionIsNoConnection) {
    // A port that was free a moment ago and has no listener now.
    int port = 0;
    const int probe = BindLoopbackSocket(&port);
    ASSERT_GE(probe, 0);
    close(probe);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stamp";

    std::string body = "left from before";
    std::string error;
    EXPECT_FALSE(update::HttpGet(url, &body, {}, &error));
    EXPECT_EQ(body, "");
    const std::string opening = "no connection to " + url + " (";
    // These two checks make the substr below valid: the opening ends in "(", so a final ")" proves
    // that at least one more character follows and the length cannot wrap below zero.
    ASSERT_EQ(error.compare(0, opening.size(), opening), 0) << error;
    ASSERT_EQ(error.back(), ')');
    const std::string curlText = error.substr(opening.size(), error.size() - opening.size() - 1);
    EXPECT_FALSE(curlText.empty());
    // The words in brackets come from libcurl and may differ, so they are not compared. They must
    // only not be the text for a missing library, which has the same opening and would hide that
    // no connection was tried.
    EXPECT_NE(curlText, "libcurl is not installed");
}

// A body of exactly the limit passes and one byte more fails. Zero is a real limit and does not
// mean unlimited: /empty passes with it, /endless does not. For /chunked the first piece fills the
// limit of 12 exactly, so the next one breaks it.
TEST_F(HttpGetTest, EveryBodyIsBoundedByItsLimit) {
    const unsigned long long large = LargeBody().size();
    struct TCase {
        const char* path;
        unsigned long long limit;
        bool ok;
    };
    const TCase cases[] = {
        {"/large", large, true},
        {"/large", large - 1, false},
        {"/chunked", 12, false},
        {"/endless", 1u << 20, false},
        {"/endless", 0, false},
        {"/empty", 0, true},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(std::string(test.path) + " " + std::to_string(test.limit));
        std::string body = "left from before";
        std::string error;
        unsigned long long most = 0;
        const bool ok = update::HttpGet(Url(test.path), &body,
                                        [&](unsigned long long got, unsigned long long) { most = got; }, &error,
                                        test.limit);
        EXPECT_EQ(ok, test.ok) << error;
        // Bytes beyond the limit must not be reported either. Without any call the value stays 0,
        // which fits every limit.
        EXPECT_LE(most, test.limit);
        if (!test.ok) {
            EXPECT_EQ(error, "the download is too large: " + Url(test.path));
            EXPECT_EQ(body, "");
        }
    }
}

// The exception does not reach the caller: HttpGet returns false with the text of a broken
// transfer, and the part received so far is dropped.
TEST_F(HttpGetTest, AProgressFunctionThatThrowsFailsTheTransfer) {
    // An allocation failure must not cross libcurl's C frames.
    std::string body;
    std::string error;
    EXPECT_FALSE(update::HttpGet(Url("/large"), &body,
                                 [](unsigned long long, unsigned long long) { throw std::bad_alloc(); }, &error));
    EXPECT_EQ(error, "the download broke off: " + Url("/large"));
    EXPECT_EQ(body, "");
}

TEST_F(HttpGetTest, ATransferBelowTheMinimumAverageRateBreaksOff) {
    // The drip never stalls for a second, so only the rate rule can end it:
    // 20 bytes a second in every window of 300 ms.
    update::SetRateRule(20 * 1000, 300);
    std::string body;
    std::string error;
    const bool ok = update::HttpGet(Url("/drip"), &body, {}, &error);
    // The default is restored before the checks. The setter refuses a call while a transfer runs,
    // so the rule is changed only between downloads.
    update::SetRateRule(update::MIN_AVERAGE_BYTES_PER_SECOND, update::RATE_WINDOW_SECONDS * 1000);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "the download broke off: " + Url("/drip"));
    EXPECT_EQ(body, "");
    // A transfer that keeps the pace passes under the same rule.
    update::SetRateRule(1, 300);
    EXPECT_TRUE(update::HttpGet(Url("/drip"), &body, {}, &error)) << error;
    update::SetRateRule(update::MIN_AVERAGE_BYTES_PER_SECOND, update::RATE_WINDOW_SECONDS * 1000);
    EXPECT_EQ(body, std::string(60, 'd'));
}

// Since /hop/N takes N redirects, the first two cases stand on either side of the bound:
// MAX_REDIRECTS are followed, one more is not. A file address is refused both when asked for
// directly and when a redirect leads to it.
TEST_F(HttpGetTest, OnlyHttpAndAFewRedirectsAreFollowed) {
    const std::pair<std::string, bool> cases[] = {
        {Url("/hop/") + std::to_string(update::MAX_REDIRECTS), true},
        {Url("/hop/") + std::to_string(update::MAX_REDIRECTS + 1), false},
        {Url("/hop/40"), false},
        {Url("/to-file"), false},
        {"file:///etc/hostname", false},
    };
    for (const auto& [url, ok] : cases) {
        SCOPED_TRACE(url);
        std::string body;
        std::string error;
        EXPECT_EQ(update::HttpGet(url, &body, {}, &error), ok) << error;
        if (ok) {
            EXPECT_EQ(body, "arrived");
        } else {
            EXPECT_EQ(body, "");
            // Never a body read from the local disk, never a "status" of a
            // file transfer.
            EXPECT_FALSE(error.starts_with("the server answered")) << error;
        }
    }
}

// Callers act on the kind of a failure, never on its text: each failure has
// the kind it is and the text HttpGet's contract words, whatever its address
// holds.
TEST(HttpFailureTexts, EachFailureHasItsKindAndItsText) {
    using update::TFailureKind;
    struct TCase {
        update::TFailure failure;
        TFailureKind kind;
        const char* text;
    };
    // Several builders share NO_CONNECTION, among them those for a missing or unusable libcurl, so
    // only the text tells these causes apart. A default-made TFailure stands for no failure and
    // has an empty text.
    const TCase cases[] = {
        {update::ServerAnswered("http://127.0.0.1:8080/launcher/x", 404, false), TFailureKind::SERVER_ANSWERED,
         "the server answered 404: http://127.0.0.1:8080/launcher/x"},
        {update::ServerAnswered("http://h/launcher/x", 403, true), TFailureKind::CLOUDFLARE,
         "the server answered 403 (a Cloudflare challenge): http://h/launcher/x"},
        {update::ServerAnswered("http://h/(a Cloudflare challenge)", 404, false), TFailureKind::SERVER_ANSWERED,
         "the server answered 404: http://h/(a Cloudflare challenge)"},
        {update::NoConnection("http://h/the server answered 404", "Connection refused"), TFailureKind::NO_CONNECTION,
         "no connection to http://h/the server answered 404 (Connection refused)"},
        {update::CurlMissing("http://h/x"), TFailureKind::NO_CONNECTION,
         "no connection to http://h/x (libcurl is not installed)"},
        {update::CurlUnrestricted("http://h/x"), TFailureKind::NO_CONNECTION,
         "no connection to http://h/x (libcurl cannot be limited to http and https)"},
        {update::CurlRefused("http://h/x"), TFailureKind::NO_CONNECTION,
         "no connection to http://h/x (libcurl refused the download)"},
        {update::TooSlowToConnect("http://h/x"), TFailureKind::NO_CONNECTION,
         "no connection to http://h/x (the server is too slow)"},
        {update::CertificateRefused("https://h/x", "SSL certificate problem"), TFailureKind::CERTIFICATE,
         "the server's certificate cannot be verified: https://h/x (SSL certificate problem)"},
        {update::InvalidAddress("ftp://h/x"), TFailureKind::INVALID_ADDRESS, "the address is not valid: ftp://h/x"},
        {update::TooLarge("http://h/x"), TFailureKind::TOO_LARGE, "the download is too large: http://h/x"},
        {update::BrokeOff("http://h/the address is not valid: x"), TFailureKind::BROKE_OFF,
         "the download broke off: http://h/the address is not valid: x"},
        {update::SentCompressed("http://h/x"), TFailureKind::COMPRESSED,
         "the server sent http://h/x compressed without being asked"},
        {update::TFailure(), TFailureKind::NONE, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.failure.kind, c.kind);
        EXPECT_EQ(c.failure.text, c.text);
        // True just for the two kinds where the server itself sent a refusing status. A missing
        // connection, a refused certificate or a broken transfer does not count as its refusal.
        EXPECT_EQ(c.failure.serverRefused(),
                  c.kind == TFailureKind::SERVER_ANSWERED || c.kind == TFailureKind::CLOUDFLARE);
    }
}

}  // namespace
