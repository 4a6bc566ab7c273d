// The HTTP request reader of the node's listener: requests fed whole and
// byte by byte, several behind each other on one connection, and the
// refusals with their statuses at each bound.

#include "nmos/HttpRequestReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Nmos::HttpRequestReader;

// Drives an HTTP request parser as a connection would and collects what comes out. Feed() passes
// the input on in slices, drops the bytes the reader used and offers the rest again with the next
// slice. A finished request is stored and the reader reset before it goes on; a refusal ends the
// run with its status. The tests repeat the same input in slices of different sizes, since where
// the bytes are cut must not change the outcome.
struct Read {
    // Result of the last call to the reader; it stays MORE if the input was empty.
    HttpRequestReader::Result_e result = HttpRequestReader::MORE;
    std::vector<Nmos::HttpRequest_t> requests;
    // Set only by a refusal, so 0 means that none happened.
    int status = 0;
};

// Feeds input in slices of step bytes; every request read is kept and the
// reader starts again on what follows it.
Read Feed(const std::string& input, size_t step, const HttpRequestReader::Limits_t& limits = {})
{
    HttpRequestReader reader(limits);
    Read out;
    std::string pending;
    // Goes on after the last slice while bytes are pending, because one slice can hold several
    // requests and the reader stops after each.
    for (size_t at = 0; at < input.size() || !pending.empty();) {
        if (at < input.size()) {
            pending += input.substr(at, step);
            at += step;
        }
        size_t used = 0;
        out.result = reader.Feed(pending.data(), pending.size(), used);
        EXPECT_LE(used, pending.size());
        // Only the used bytes go. The others stay in front of the next slice, so the reader may
        // leave an incomplete piece untouched.
        pending.erase(0, used);
        if (out.result == HttpRequestReader::FAILED) {
            out.status = reader.Status();
            EXPECT_FALSE(reader.Error().empty());
            return out;
        }
        if (out.result == HttpRequestReader::DONE) {
            // Stored before Reset(), which prepares the reader for the next request.
            out.requests.push_back(reader.Request());
            reader.Reset();
        } else if (at >= input.size()) {
            break; // the rest is an unfinished request
        }
    }
    return out;
}

TEST(HttpRequestReaderTest, RequestsAreReadWholeInAnySlices)
{
    // Four requests back to back: one without a body, one with a length, one in chunks with bare
    // line feeds, a chunk extension and a trailer, and one after a stray empty line. A body end
    // misjudged by one byte would spoil the request behind it.
    const std::string input = "GET /x-nmos/node/v1.3/self?x=1 HTTP/1.1\r\nHost: unit\r\nAccept:  */* \r\n\r\n"
                              "PATCH /a%20b/staged HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                              "POST /bulk HTTP/1.1\nTransfer-Encoding: chunked\nExpect: 100-continue\n\n"
                              "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n"
                              "\r\nOPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
    for (size_t step : {size_t(1), size_t(7), input.size()}) {
        SCOPED_TRACE(step);
        const Read r = Feed(input, step);
        ASSERT_EQ(r.requests.size(), 4u);
        EXPECT_EQ(r.requests[0].method, "GET");
        EXPECT_EQ(r.requests[0].path, "/x-nmos/node/v1.3/self");
        EXPECT_EQ(r.requests[0].query, "x=1");
        ASSERT_TRUE(r.requests[0].Header("accept"));
        // Found under a name in other letter case, and without the blanks around the value.
        EXPECT_EQ(*r.requests[0].Header("accept"), "*/*");
        EXPECT_TRUE(r.requests[0].KeepAlive());
        EXPECT_EQ(r.requests[1].path, "/a b/staged");
        EXPECT_EQ(r.requests[1].body, "hello");
        // The chunks of 3 and 2 bytes are joined, with sizes, extension and trailer left out.
        EXPECT_EQ(r.requests[2].body, "abcde");
        EXPECT_EQ(r.requests[3].path, "*");
        EXPECT_EQ(r.requests[3].minor, 0);
        // HTTP/1.0 closes by default; here the Connection header asks to keep the connection. The
        // two checks after the loop cover the opposite cases.
        EXPECT_TRUE(r.requests[3].KeepAlive());
    }
    EXPECT_FALSE(Feed("GET / HTTP/1.0\r\n\r\n", 3).requests.at(0).KeepAlive());
    EXPECT_FALSE(Feed("GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", 3).requests.at(0).KeepAlive());
}

TEST(HttpRequestReaderTest, WhatBreaksTheSyntaxOrABoundIsRefusedWithItsStatus)
{
    // Tight bounds, so that short inputs pass them and the table stays readable.
    HttpRequestReader::Limits_t small;
    small.lineBytes = 64;
    small.headerBytes = 128;
    small.headerLines = 4;
    small.bodyBytes = 16;
    struct Case {
        const char* name;
        std::string input;
        int status;
    };
    const std::string get = "GET / HTTP/1.1\r\n";
    // Some rows end before the request does, because a bound must act without waiting for the
    // rest. The second chunk is refused at its size line, as 9 + 9 = 18 is over 16. Trailers count
    // together with headers: Transfer-Encoding and four trailer lines make 5, over 4. Lengths with
    // too many digits have to give 413 and not wrap around to a small number.
    const Case cases[] = {
        {"request line past its bound", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"request line without its end", "GET /" + std::string(100, 'a'), 414},
        {"header bytes past their bound", get + "X: " + std::string(200, 'v') + "\r\n\r\n", 431},
        {"header lines past their bound", get + "A: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\n\r\n", 431},
        {"body past its bound", get + "Content-Length: 17\r\n\r\n", 413},
        {"body length of 30 digits", get + "Content-Length: 123456789012345678901234567890\r\n\r\n", 413},
        {"chunks past the body bound", get + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n", 413},
        {"chunk size of many digits", get + "Transfer-Encoding: chunked\r\n\r\n1234567890abc\r\n", 413},
        {"trailer lines past their bound", get + "Transfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\n\r\n", 431},
        {"two lengths", get + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"length and chunks", get + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"length not a number", get + "Content-Length: -1\r\n\r\n", 400},
        {"other transfer coding", get + "Transfer-Encoding: gzip\r\n\r\n", 501},
        {"chunk longer than its size", get + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400},
        {"chunk size not hex", get + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"folded header", get + "A: 1\r\n continued\r\n\r\n", 400},
        {"space before the colon", get + "A : 1\r\n\r\n", 400},
        {"control character in a value", get + "A: 1\x01\r\n\r\n", 400},
        {"no colon", get + "Header\r\n\r\n", 400},
        {"version 2.0", "GET / HTTP/2.0\r\n\r\n", 505},
        {"not a version", "GET / HTTQ/1.1\r\n\r\n", 400},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
        {"absolute target", "GET http://unit/ HTTP/1.1\r\n\r\n", 400},
        {"star without OPTIONS", "GET * HTTP/1.1\r\n\r\n", 400},
        {"broken escape", "GET /a%2 HTTP/1.1\r\n\r\n", 400},
        {"escaped NUL", "GET /a%00 HTTP/1.1\r\n\r\n", 400},
        {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
        {"method not a token", "G(T / HTTP/1.1\r\n\r\n", 400},
        {"endless empty lines", std::string(100, '\n'), 400},
    };
    for (const Case& c : cases) {
        // Byte by byte and whole: both must end in the same status.
        for (size_t step : {size_t(1), c.input.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(step));
            const Read r = Feed(c.input, step, small);
            EXPECT_EQ(r.result, HttpRequestReader::FAILED);
            EXPECT_EQ(r.status, c.status);
            EXPECT_TRUE(r.requests.empty());
        }
    }
    // Exactly at the bounds: read.
    const std::string atBounds = "GET /" + std::string(64 - 16, 'a') + " HTTP/1.1\r\n" + "A: 1\r\nB: 1\r\nC: 1\r\n" +
                                 "Content-Length: 16\r\n\r\n" + std::string(16, 'b');
    // The request line without its 48 letters is 5 + 9 + 2 = 16 bytes, so it has exactly 64 with
    // its line end. Four header lines and 16 body bytes meet their bounds as well, which shows
    // that the bounds themselves are still allowed.
    const Read r = Feed(atBounds, 5, small);
    ASSERT_EQ(r.requests.size(), 1u) << r.status;
    EXPECT_EQ(r.requests[0].body.size(), 16u);
}

TEST(HttpRequestReaderTest, ContinueIsAskedForOnlyWhileTheBodyIsToCome)
{
    HttpRequestReader reader;
    const std::string head = "PUT /t HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n";
    size_t used = 0;
    // The head is complete but three body bytes are missing. This is the moment when a client that
    // sent Expect waits for an answer before it goes on.
    EXPECT_EQ(reader.Feed(head.data(), head.size(), used), HttpRequestReader::MORE);
    EXPECT_TRUE(reader.Started());
    EXPECT_TRUE(reader.WantsContinue());
    // Only the body is passed, so the first call must have used the whole head.
    EXPECT_EQ(reader.Feed("abc", 3, used), HttpRequestReader::DONE);
    EXPECT_FALSE(reader.WantsContinue());
    reader.Reset();
    EXPECT_FALSE(reader.Started());
    const std::string old = "PUT /t HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    EXPECT_EQ(reader.Feed(old.data(), old.size(), used), HttpRequestReader::MORE);
    // The same header in an HTTP/1.0 request is ignored, since 100 Continue came only with
    // HTTP/1.1.
    EXPECT_FALSE(reader.WantsContinue());
}

} // namespace
