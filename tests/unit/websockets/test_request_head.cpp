// The request head as it arrives: what is refused and with which status, as soon as enough has
// come to tell (a whole head, or its first bytes), the same whether the head comes whole or a
// byte at a time; and what passes, with the bytes after the head kept.
#include "websockets/request_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Kind = qoru::ws::RequestHeadReader::Verdict::Kind;
using qoru::limits::Limit;

// In order: head bytes, header lines, length of the request target, declared body length. They are
// small so that rows in cases() can sit right at an edge, and changing one means redoing those
// rows.
constexpr qoru::ws::HeadBounds kBounds = {1024, 8, 64, 100};

// Four header lines, each ending in CRLF so that rows can append more. With the Host line from
// request() that makes five, so one extra line stays under the bound of eight and a refusal comes
// from what the line says, not from the count.
const std::string kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// Headers passed in must end in CRLF themselves, since the last CRLF added here is the blank line
// that ends the head. A body goes after the returned text. The Host line counts towards the header
// bound.
std::string request(const std::string& start, const std::string& headers = "")
{
    return start + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string repeated(const std::string& line, int times)
{
    std::string lines;
    for (int i = 0; i < times; ++i)
        lines += line;
    return lines;
}

// One input with the verdict expected for it, used for both ways of feeding the reader.
struct Case {
    const char* description;
    // A std::string rather than a C string, so that rows built with an explicit length keep the
    // NUL inside them.
    std::string bytes;
    Kind kind;
    // 0 when nothing is refused, that is for Complete and More.
    unsigned status;
    // Empty for a 400 and for heads that are not refused; set when a configured bound caused the
    // refusal.
    std::optional<Limit> limit;
};

// Rows at an edge come in pairs around kBounds: "/" plus 63 letters is a target of 64 and passes,
// while 64 letters make 65 and give 414. Host plus seven lines is eight and passes, plus eight
// gives 431. A declared body of 100 passes, 101 gives 413.
std::vector<Case> cases()
{
    // Accepted and unfinished heads come first, refusals after. Malformed or contradictory framing
    // is a 400 without a limit, even for a 19-digit length, whereas a chunked POST is a 413 under
    // the body bound because its size can't be checked beforehand.
    return {
        {"a page request", request("GET / HTTP/1.1"), Kind::Complete, 0, {}},
        {"an upgrade", request("GET /ws HTTP/1.1", kUpgrade), Kind::Complete, 0, {}},
        {"a POST with a body", request("POST /x HTTP/1.1", "Content-Length: 5\r\n") + "hello", Kind::Complete, 0, {}},
        {"the same Content-Length twice",
         request("POST /x HTTP/1.1", "Content-Length: 5\r\nContent-Length: 5\r\n"),
         Kind::Complete,
         0,
         {}},
        {"a body of max-request-body", request("POST /x HTTP/1.1", "Content-Length: 100\r\n"), Kind::Complete, 0, {}},
        {"a body over max-request-body", request("POST /x HTTP/1.1", "Content-Length: 101\r\n"), Kind::Refused, 413,
         Limit::MaxRequestBody},
        {"a chunked POST, of a length not known in advance",
         request("POST /x HTTP/1.1", "Transfer-Encoding: chunked\r\n"), Kind::Refused, 413, Limit::MaxRequestBody},
        {"an upgrade with an empty body",
         request("GET /ws HTTP/1.1", kUpgrade + "Content-Length: 0\r\n"),
         Kind::Complete,
         0,
         {}},
        {"a head not yet complete", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", Kind::More, 0, {}},
        {"a request target of exactly max-url-length",
         request("GET /" + std::string(63, 'a') + " HTTP/1.1"),
         Kind::Complete,
         0,
         {}},
        {"header lines up to max-header-count (Host and 7 more)",
         request("GET / HTTP/1.1", repeated("X-A: b\r\n", 7)),
         Kind::Complete,
         0,
         {}},

        {"a TLS ClientHello on a plain port", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", Kind::Refused, 400, {}},
        {"bytes that are no request", "\x01GET", Kind::Refused, 400, {}},
        {"a request target over max-url-length", request("GET /" + std::string(64, 'a') + " HTTP/1.1"), Kind::Refused,
         414, Limit::MaxUrlLength},
        {"a long target before its line has ended", "GET /" + std::string(200, 'a'), Kind::Refused, 414,
         Limit::MaxUrlLength},
        {"one header line more than max-header-count", request("GET / HTTP/1.1", repeated("X-A: b\r\n", 8)),
         Kind::Refused, 431, Limit::MaxHeaderCount},
        {"a header line over max-header-bytes", "GET / HTTP/1.1\r\nX-A: " + std::string(2000, 'a'), Kind::Refused, 431,
         Limit::MaxHeaderBytes},
        {"a head that never ends", "GET / HTTP/1.1\r\nX-A: b\r\n" + std::string(1100, ' '), Kind::Refused, 431,
         Limit::MaxHeaderBytes},
        {"two different Content-Length values",
         request("POST /x HTTP/1.1", "Content-Length: 5\r\nContent-Length: 6\r\n"),
         Kind::Refused,
         400,
         {}},
        {"two different Content-Length values in one line",
         request("POST /x HTTP/1.1", "Content-Length: 5, 6\r\n"),
         Kind::Refused,
         400,
         {}},
        {"a negative Content-Length", request("POST /x HTTP/1.1", "Content-Length: -1\r\n"), Kind::Refused, 400, {}},
        {"a Content-Length in floating point",
         request("POST /x HTTP/1.1", "Content-Length: 1e18\r\n"),
         Kind::Refused,
         400,
         {}},
        {"a signed Content-Length", request("POST /x HTTP/1.1", "Content-Length: +5\r\n"), Kind::Refused, 400, {}},
        {"an empty Content-Length", request("POST /x HTTP/1.1", "Content-Length:\r\n"), Kind::Refused, 400, {}},
        {"a Content-Length of 19 digits",
         request("POST /x HTTP/1.1", "Content-Length: 1000000000000000000\r\n"),
         Kind::Refused,
         400,
         {}},
        {"Transfer-Encoding on a GET",
         request("GET / HTTP/1.1", "Transfer-Encoding: chunked\r\n"),
         Kind::Refused,
         400,
         {}},
        {"Transfer-Encoding on an upgrade",
         request("GET /ws HTTP/1.1", kUpgrade + "Transfer-Encoding: chunked\r\n"),
         Kind::Refused,
         400,
         {}},
        {"Transfer-Encoding and Content-Length together",
         request("POST /x HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
         Kind::Refused,
         400,
         {}},
        {"an upgrade with a body",
         request("GET /ws HTTP/1.1", kUpgrade + "Content-Length: 5\r\n") + "hello",
         Kind::Refused,
         400,
         {}},
        {"two Sec-WebSocket-Key headers",
         request("GET /ws HTTP/1.1", kUpgrade + "Sec-WebSocket-Key: AQIDBAUGBwgJCgsMDQ4PEA==\r\n"),
         Kind::Refused,
         400,
         {}},
        {"an encoded NUL in the path", request("GET /index.html%00.txt HTTP/1.1"), Kind::Refused, 400, {}},
        {"a NUL in the path", request(std::string("GET /index.html\0.txt HTTP/1.1", 29)), Kind::Refused, 400, {}},
        {"a NUL in a header", request("GET / HTTP/1.1", std::string("X-A: a\0b\r\n", 10)), Kind::Refused, 400, {}},
        {"a folded header line", request("GET / HTTP/1.1", "X-A: a\r\n  b\r\n"), Kind::Refused, 400, {}},
        {"a header line without a colon", request("GET / HTTP/1.1", "X-A\r\n"), Kind::Refused, 400, {}},
        {"a request line without a target", request("GET"), Kind::Refused, 400, {}},
    };
}

// Uses EXPECT rather than ASSERT, so one failing row reports each field that differs and the
// remaining rows still run.
void expectVerdict(const Case& c, const qoru::ws::RequestHeadReader::Verdict& verdict)
{
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.limit, c.limit);
    // A 400 says what was wrong; a limit's line says which limit.
    if (c.kind == Kind::Refused && !c.limit) {
        EXPECT_FALSE(verdict.detail.empty());
    }
}

TEST(RequestHead, RefusesAtOnceWithItsStatus)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.description);
        // A fresh reader for each pass, because a reader gathers bytes across calls.
        qoru::ws::RequestHeadReader whole(kBounds);
        expectVerdict(c, whole.take(c.bytes));

        // A byte at a time: the same verdict, once the byte that decides it has come.
        qoru::ws::RequestHeadReader bytewise(kBounds);
        // Overwritten by the first take(), since no row has empty bytes.
        qoru::ws::RequestHeadReader::Verdict verdict;
        // Stops at the first verdict other than More, so a body such as "hello" after a complete
        // head is never fed in. An unfinished head runs to its end and leaves More to compare.
        for (char byte : c.bytes) {
            verdict = bytewise.take(std::string_view(&byte, 1));
            if (verdict.kind != Kind::More)
                break;
        }
        expectVerdict(c, verdict);
    }
}

// Bytes that arrive together with the end of the head belong to whatever handles the connection
// next, so losing them would cut the start of the first frame.
TEST(RequestHead, KeepsWhatCameAfterTheHead)
{
    qoru::ws::RequestHeadReader reader(kBounds);
    std::string head = request("GET /ws HTTP/1.1", kUpgrade);
    std::string frame = "\x81\x85\x01\x02\x03\x04" + std::string(5, 'x');
    // Splits inside the request line, after "GET /ws HT". The substring is a temporary, so the
    // reader needs its own copy for bytes() to return it later.
    EXPECT_EQ(reader.take(head.substr(0, 10)).kind, Kind::More);
    EXPECT_EQ(reader.take(head.substr(10) + frame).kind, Kind::Complete);
    // The whole input in order, head included, not just the surplus after it.
    EXPECT_EQ(reader.bytes(), head + frame);
}

// A bound of 0 means no limit. The body bound isn't given here, and neither head declares a body.
TEST(RequestHead, BoundsThatAreOff)
{
    // max-header-bytes off still stops at libsoup's own bound, with a status.
    qoru::ws::RequestHeadReader unbounded({0, 0, 0});
    // A target of 20,001 characters and 1,000 header lines, about 28,000 bytes in total, far
    // beyond each head bound in kBounds.
    std::string many = "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n";
    for (int i = 0; i < 1000; ++i)
        many += "X-A: b\r\n";
    EXPECT_EQ(unbounded.take(many + "\r\n").kind, Kind::Complete);
    qoru::ws::RequestHeadReader libsoupBound({0, 0, 0});
    // The request line and "X-A: " come on top of kLibsoupHeadBytes letters, so the head is past
    // that size with no blank line in sight.
    auto verdict = libsoupBound.take("GET / HTTP/1.1\r\nX-A: " + std::string(qoru::ws::kLibsoupHeadBytes, 'a'));
    EXPECT_EQ(verdict.status, 431u);
}

// Compares the exact bytes sent: status line, a close, an empty body and the blank line that ends
// the response. 421 is a status that no row of cases() produces.
TEST(RequestHead, RefusalResponses)
{
    EXPECT_EQ(qoru::ws::refusalResponse(431),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(qoru::ws::refusalResponse(421),
              "HTTP/1.1 421 Misdirected Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(qoru::ws::refusalResponse(400),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

} // namespace
