// The Content-Range a resumed download accepts: only "bytes first-last/total"
// with numbers that fit together; the entity tag it sends back: only a strong
// one whose every byte may stand in a header; the failure each way a transfer
// can end has.
#include "update/transfer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A range counts from zero with both ends included, so the last byte must lie below the total: 199
// fits a total of 200 but not one of 199, and "0-0/1" is a whole file of one byte. Letter case and
// the white space around the value do not matter.
TEST(ParseContentRangeTest, ReadsOnlyACompleteRange) {
    struct {
        const char* value;
        bool valid;
        // Refused rows hold zeros only to fill the columns; the loop compares these numbers for
        // valid rows alone.
        unsigned long long first, last, total;
    } cases[] = {
        {"bytes 100-199/200", true, 100, 199, 200},
        {"  bytes 0-0/1\r\n", true, 0, 0, 1},
        {"BYTES 5-9/10", true, 5, 9, 10},
        {"bytes 18446744073709551-18446744073709552/18446744073709553", true, 18446744073709551ull,
         18446744073709552ull, 18446744073709553ull},
        {"bytes */200", false, 0, 0, 0},
        {"bytes 100-199/*", false, 0, 0, 0},
        {"bytes 100-199/199", false, 0, 0, 0},  // beyond its total
        {"bytes 200-100/300", false, 0, 0, 0},  // backwards
        {"bytes -100-199/200", false, 0, 0, 0},
        {"bytes +1-199/200", false, 0, 0, 0},
        {"bytes 1-199/99999999999999999999", false, 0, 0, 0},  // too large to hold
        {"items 1-2/3", false, 0, 0, 0},
        {"bytes 1-2", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // No valid row expects a 7, so a parser that returned true without storing a number would
        // fail the comparisons below.
        unsigned long long first = 7, last = 7, total = 7;
        EXPECT_EQ(update::ParseContentRange(c.value, &first, &last, &total), c.valid);
        if (c.valid) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
            EXPECT_EQ(total, c.total);
        } else {
            // A refusal must leave the caller's number alone, even when it comes late: in "bytes
            // 100-199/199" the 100 reads well and only the total spoils it.
            EXPECT_EQ(first, 7u);
        }
    }
}

// The quotes count towards the length: MAX_TAG_LENGTH - 2 characters between them just fit, and
// one more is refused. Inside, bytes from 0x80 up pass and a backslash is an ordinary character,
// while a space, a control character, 0x7f or another quote is refused.
TEST(IsStrongEntityTagTest, TakesOnlyQuotedTagCharacters) {
    struct {
        // A std::string, because one row holds a zero byte: built with its length of 4, it keeps
        // the closing quote, where a C string would end after the v and test a missing quote
        // instead.
        std::string tag;
        // Two quotes with nothing between them are a strong tag, but a single quote is not, though
        // it both begins and ends the text.
        bool strong;
    } cases[] = {
        {"\"v1-abc\"", true},
        {"\"\"", true},
        {"\"!#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~\"", true},
        {"\"\x80\xc3\xa9\xff\"", true},
        {"\"" + std::string(update::MAX_TAG_LENGTH - 2, 'v') + "\"", true},
        {"\"" + std::string(update::MAX_TAG_LENGTH - 1, 'v') + "\"", false},
        {"W/\"v1\"", false},
        {"v1", false},
        {"\"v1", false},
        {"v1\"", false},
        {"\"", false},
        {"", false},
        {"\"v\"1\"", false},
        {"\"v 1\"", false},
        {"\"v\t1\"", false},
        {"\"v1\"\r\nX-Injected: 1", false},
        {"\"v1\rX-Injected: 1\"", false},
        {"\"v1\nX-Injected: 1\"", false},
        {std::string("\"v\0\"", 4), false},
        {"\"v\x1f\"", false},
        {"\"v\x7f\"", false},
        {" \"v1\"", false},
        {"\"v1\" ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(update::IsStrongEntityTag(c.tag), c.strong);
    }
}

// Each way libcurl or the transfer's own rules end a transfer has its kind;
// what the callbacks saw comes before libcurl's code, and an answer that
// began makes any other end a broken-off download.
TEST(FailureOfEndedTransferTest, EachEndHasItsKind) {
    using update::TFailureKind;
    using update::TTransferAbort;
    const std::string url = "http://h/x";
    struct {
        CURLcode result;
        // 0 means that no answer began. The same TOO_SLOW abort is NO_CONNECTION at 0 and
        // BROKE_OFF at 200.
        long status;
        // Tells apart ends that share one libcurl code: CURLE_WRITE_ERROR comes with four
        // different aborts here and gives four different kinds.
        TTransferAbort abort;
        TFailureKind kind;
        // The words in brackets are libcurl's own unless the transfer gave up as too slow, which
        // has its own reason.
        std::string text;
    } cases[] = {
        {CURLE_COULDNT_CONNECT, 0, TTransferAbort::NONE, TFailureKind::NO_CONNECTION,
         "no connection to http://h/x (libcurl's words)"},
        {CURLE_OPERATION_TIMEDOUT, 0, TTransferAbort::NONE, TFailureKind::NO_CONNECTION,
         "no connection to http://h/x (libcurl's words)"},
        {CURLE_ABORTED_BY_CALLBACK, 0, TTransferAbort::TOO_SLOW, TFailureKind::NO_CONNECTION,
         "no connection to http://h/x (the server is too slow)"},
        {CURLE_ABORTED_BY_CALLBACK, 0, TTransferAbort::FAILED, TFailureKind::NO_CONNECTION,
         "no connection to http://h/x (libcurl's words)"},
        {CURLE_PEER_FAILED_VERIFICATION, 0, TTransferAbort::NONE, TFailureKind::CERTIFICATE,
         "the server's certificate cannot be verified: http://h/x (libcurl's words)"},
        {CURLE_URL_MALFORMAT, 0, TTransferAbort::NONE, TFailureKind::INVALID_ADDRESS,
         "the address is not valid: http://h/x"},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, TTransferAbort::NONE, TFailureKind::INVALID_ADDRESS,
         "the address is not valid: http://h/x"},
        {CURLE_PARTIAL_FILE, 200, TTransferAbort::NONE, TFailureKind::BROKE_OFF, "the download broke off: http://h/x"},
        {CURLE_ABORTED_BY_CALLBACK, 200, TTransferAbort::TOO_SLOW, TFailureKind::BROKE_OFF,
         "the download broke off: http://h/x"},
        {CURLE_WRITE_ERROR, 200, TTransferAbort::NOT_STORED, TFailureKind::BROKE_OFF,
         "the download broke off: http://h/x"},
        {CURLE_WRITE_ERROR, 200, TTransferAbort::TOO_LARGE, TFailureKind::TOO_LARGE,
         "the download is too large: http://h/x"},
        {CURLE_WRITE_ERROR, 200, TTransferAbort::COMPRESSED, TFailureKind::COMPRESSED,
         "the server sent http://h/x compressed without being asked"},
        {CURLE_WRITE_ERROR, 206, TTransferAbort::BAD_RANGE, TFailureKind::SERVER_ANSWERED,
         "the server answered 206: http://h/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const update::TFailure failure =
            update::FailureOfEndedTransfer(url, c.result, c.status, c.abort, "libcurl's words");
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.text, c.text);
    }
}

}  // namespace
