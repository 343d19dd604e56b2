// The pure parts of the Unix-socket path: the address split, the end of the response head and
// the parse of the head into status and headers.
#include "glib_ptr.h"
#include "wsclient/wsclient_internal.h"

#include <gtest/gtest.h>

using namespace qoru::wsc;

namespace {

// Table-driven tests pin down three pure steps of a WebSocket upgrade over a Unix socket, with no
// socket or main loop involved. An address is split into socket path and request path, received
// bytes are searched for the end of the response head, and the head text is parsed into a
// ResponseHead. The last test chains the parse with applyResponseHead, which copies the result
// into a SoupMessage, and lets libsoup judge the handshake. Expected values are exact, so a change
// in how malformed input is tolerated shows up here.
TEST(SplitUnixAddress, CutsAtTheFirstColonAfterThePrefix)
{
    struct Case {
        const char* address;
        const char* socketPath;
        const char* requestPath;
    };
    // The prefix's own colon does not count as the separator. A missing or empty request path
    // becomes "/", while an empty socket path is handed back as it is, not rejected by the split.
    const Case cases[] = {
        {"unix:/run/qoru.sock:/ws", "/run/qoru.sock", "/ws"},
        {"unix:/run/qoru.sock:/ws:extra", "/run/qoru.sock", "/ws:extra"}, // later colons are the path's
        {"unix:./rel.sock:/", "./rel.sock", "/"},
        {"unix:/run/qoru.sock", "/run/qoru.sock", "/"}, // no request path: the root
        {"unix:/run/qoru.sock:", "/run/qoru.sock", "/"},
        {"unix::/ws", "", "/ws"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        UnixAddress address = splitUnixAddress(c.address);
        EXPECT_EQ(address.socketPath, c.socketPath);
        EXPECT_EQ(address.requestPath, c.requestPath);
    }
}

TEST(FindResponseHeadEnd, FindsTheEmptyLine)
{
    struct Case {
        const char* description;
        std::string data;
        // Offset just past the empty line, so it is also where the first frame bytes start. No
        // value means more input is needed.
        std::optional<size_t> end;
    };
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    // The offsets count every line-ending byte: 15 for the status line, 1 for LF, 4 for "A: b" and
    // 2 for the last two LFs give 22. The mixed row has two more CRs, hence 24.
    const Case cases[] = {
        {"CR LF lines", head, head.size()},
        {"a frame after the head is not part of it", head + "\x81\x05hello", head.size()},
        {"bare LF lines", "HTTP/1.1 101 OK\nA: b\n\n", 22},
        {"mixed endings", "HTTP/1.1 101 OK\r\nA: b\n\r\n", 24},
        {"head not complete yet", "HTTP/1.1 101 OK\r\nA: b\r\n", std::nullopt},
        {"empty line cut after its CR", "HTTP/1.1 101 OK\r\nA: b\r\n\r", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(findResponseHeadEnd(c.data), c.end);
    }
}

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(ParseResponseHead, ReadsStatusReasonAndHeaders)
{
    struct Case {
        const char* description;
        const char* head;
        // Kept apart from the code because a code of 0 is ambiguous: "abc" yields 0 with a status,
        // an empty head yields 0 without one.
        bool hasStatus;
        unsigned code;
        // No value means the status line had no second space; in that case the header lines are
        // not read either.
        std::optional<std::string> reason;
        Headers headers;
    };
    // In the row with disallowed names, the third line is dropped for the lone CR inside its
    // value, although its name "A" is fine. Skipping a bad line does not stop the parse, as "B"
    // still arrives.
    const Case cases[] = {
        {"a complete upgrade answer",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         true,
         101,
         "Switching Protocols",
         {{"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}},
        {"blanks after the colon are dropped, trailing ones kept",
         "HTTP/1.1 101 OK\r\nA:  \t value \r\n\r\n",
         true,
         101,
         "OK",
         {{"A", "value "}}},
        {"a header ending at its colon has an empty value",
         "HTTP/1.1 101 OK\r\nEmpty:\r\n\r\n",
         true,
         101,
         "OK",
         {{"Empty", ""}}},
        {"only the first colon splits", "HTTP/1.1 101 OK\r\nHost: a:1\r\n\r\n", true, 101, "OK", {{"Host", "a:1"}}},
        {"a line without a colon is skipped",
         "HTTP/1.1 101 OK\r\ngarbage\r\nA: b\r\n\r\n",
         true,
         101,
         "OK",
         {{"A", "b"}}},
        {"names HTTP does not allow are skipped",
         "HTTP/1.1 101 OK\r\nBad Name: x\r\n: x\r\nA: b\rc\r\nB: d\r\n\r\n",
         true,
         101,
         "OK",
         {{"B", "d"}}},
        {"bare LF lines, last one without LF",
         "HTTP/1.1 101 OK\nA: b\nC: d",
         true,
         101,
         "OK",
         {{"A", "b"}, {"C", "d"}}},
        {"no second space: the code alone, no headers",
         "HTTP/1.1 101\r\nUpgrade: websocket\r\n\r\n",
         true,
         101,
         std::nullopt,
         {}},
        {"no space at all: nothing", "HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false, 0, std::nullopt, {}},
        {"a status line without LF is all reason", "HTTP/1.1 404 Not Found", true, 404, "Not Found", {}},
        {"a code that is no number", "HTTP/1.1 abc def\r\n\r\n", true, 0, "def", {}},
        {"an empty head", "", false, 0, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        ResponseHead head = parseResponseHead(c.head);
        EXPECT_EQ(head.hasStatus, c.hasStatus);
        EXPECT_EQ(head.code, c.code);
        EXPECT_EQ(head.reason, c.reason);
        EXPECT_EQ(head.headers, c.headers);
    }
}

// A NUL byte would cut the C string that libsoup gets (an empty name is a programming error
// there), so a header with one in its name or value is left out.
TEST(ParseResponseHead, SkipsHeadersWithNulBytes)
{
    // The array keeps the embedded NULs and the explicit length carries them into the view; sizeof
    // minus 1 leaves out only the literal's terminator. Built from the pointer alone, the view
    // would end after the status line.
    const char bytes[] = "HTTP/1.1 101 OK\r\n\0X: a\r\nY: b\0c\r\nZ: d\r\n\r\n";
    ResponseHead head = parseResponseHead(std::string_view(bytes, sizeof bytes - 1));
    EXPECT_EQ(head.headers, (Headers{{"Z", "d"}}));
}

// What the parse gives must pass libsoup's own handshake check, and a head without the reason
// phrase (so without headers) must not.
TEST(ApplyResponseHead, FeedsTheHandshakeCheck)
{
    qoru::GRef<SoupMessage> msg = qoru::adoptGRef(soup_message_new("GET", "ws://127.0.0.1/"));
    // Puts a fresh random key into the request headers, so the matching accept value has to be
    // computed at run time.
    soup_websocket_client_prepare_handshake(msg.get(), nullptr, nullptr);
    const char* key = soup_message_headers_get_one(msg->request_headers, "Sec-WebSocket-Key");
    ASSERT_NE(key, nullptr);
    // RFC 6455 defines the accept value as the Base64 form of the SHA-1 digest of the key followed
    // by this fixed GUID.
    std::string accept = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(accept.data()), accept.size());
    guint8 digest[20];
    // Passed in as the buffer's capacity and set by GLib to the number of bytes written, 20 for
    // SHA-1.
    gsize digestLength = sizeof digest;
    g_checksum_get_digest(sha1, digest, &digestLength);
    g_checksum_free(sha1);
    qoru::GUnique<char> acceptValue(g_base64_encode(digest, digestLength));

    std::string headers = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
        + std::string(acceptValue.get()) + "\r\n\r\n";

    // The message must be the one that holds the key, since libsoup checks the accept value
    // against its request headers.
    applyResponseHead(parseResponseHead("HTTP/1.1 101 Switching Protocols\r\n" + headers), msg.get());
    EXPECT_EQ(msg->status_code, 101u);
    EXPECT_STREQ(msg->reason_phrase, "Switching Protocols");
    EXPECT_TRUE(soup_websocket_client_verify_handshake(msg.get(), nullptr));

    qoru::GRef<SoupMessage> bare = qoru::adoptGRef(soup_message_new("GET", "ws://127.0.0.1/"));
    soup_websocket_client_prepare_handshake(bare.get(), nullptr, nullptr);
    applyResponseHead(parseResponseHead("HTTP/1.1 101\r\n" + headers), bare.get());
    EXPECT_EQ(bare->status_code, 101u);
    // Shows why the check below fails: without the second space the parse yields no headers, so
    // Upgrade never reaches the message even though the status code does.
    EXPECT_EQ(soup_message_headers_get_one(bare->response_headers, "Upgrade"), nullptr);
    EXPECT_FALSE(soup_websocket_client_verify_handshake(bare.get(), nullptr));
}

} // namespace
