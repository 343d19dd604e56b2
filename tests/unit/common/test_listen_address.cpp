// The listen-address parser: the parts of every URL form (IPv4, IPv6 in brackets, names), both
// ways of reading a port, Unix socket paths, the forms it refuses and why, and the host:port text.
#include "listen_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qoru::HostKind;
using qoru::ListenAddressFault;
using qoru::PortReading;

// One expected parse. A row names only what differs from the defaults, which describe a ws URL
// read with truncation and accepted. Designated initializers must follow the order of declaration,
// so a new field has to go where the existing rows still list theirs in order. The fields are bare
// pointers: whatever text a row points to must outlive it.
struct Row {
    const char* text;
    // Rows for the exact reading have to say so; a row that leaves this out tests the truncating
    // one.
    PortReading reading = PortReading::Truncating;
    ListenAddressFault fault = ListenAddressFault::None;
    // Compared for refused texts too, so rows for socket paths and unknown forms must set it to an
    // empty string.
    const char* scheme = "ws";
    bool secure = false;
    // Host, kind and port are compared only when the parse succeeds, so a row that expects a fault
    // leaves them out.
    const char* host = "";
    HostKind kind = HostKind::Name;
    // Not the default port of the scheme: a URL without a port still needs its 80 or 443 spelled
    // out in the row.
    int port = 0;
    // A path here also makes the row expect isUnixSocket() to be true; there is no separate flag
    // to set.
    const char* unixPath = "";
    const char* error = ""; // the whole text, for a fault
};

constexpr PortReading kExact = PortReading::Exact;
constexpr auto kV4 = HostKind::IPv4Literal;
constexpr auto kV6 = HostKind::IPv6Literal;
constexpr auto kName = HostKind::Name;
constexpr auto kBadHost = ListenAddressFault::BadHost;
constexpr auto kBadPort = ListenAddressFault::BadPort;

// Parses each row's text with the row's reading and compares in two stages: fault, error text,
// scheme, security and socket path for every row, then host, kind and port for accepted ones. The
// checks don't stop at a mismatch, so one run reports all rows that differ.
void expectRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text) + (row.reading == kExact ? " (exact)" : " (truncating)"));
        qoru::ParsedListenAddress parsed = qoru::parseListenAddress(row.text, row.reading);
        EXPECT_EQ(parsed.fault, row.fault);
        EXPECT_EQ(parsed.error, row.error);
        // A fault after the scheme still tells the scheme, which decides about TLS.
        EXPECT_EQ(parsed.address.scheme, row.scheme);
        EXPECT_EQ(parsed.address.secure, row.secure);
        EXPECT_EQ(parsed.address.unixPath, row.unixPath);
        EXPECT_EQ(parsed.address.isUnixSocket(), *row.unixPath != '\0');
        // Goes on to the next row instead of returning, so that rows after a refused one are still
        // checked.
        if (!parsed.ok())
            continue;
        // Socket paths get here too, since they parse without a fault; their rows thereby expect
        // the defaults, an empty host of kind Name and port 0.
        EXPECT_EQ(parsed.address.host, row.host);
        EXPECT_EQ(parsed.address.hostKind, row.kind);
        EXPECT_EQ(parsed.address.port, row.port);
    }
}

// Without a port, ws and http give 80 while wss and https give 443. The port is looked for before
// the path only, which is why the colon in '/a:b' leaves 80 in place.
TEST(ParseListenAddress, CutsIPv4AndNamedHosts)
{
    expectRows({
        {.text = "ws://127.0.0.1:9000", .host = "127.0.0.1", .kind = kV4, .port = 9000},
        {.text = "wss://0.0.0.0", .scheme = "wss", .secure = true, .host = "0.0.0.0", .kind = kV4, .port = 443},
        {.text = "wss://192.168.1.20:8443/api",
         .scheme = "wss",
         .secure = true,
         .host = "192.168.1.20",
         .kind = kV4,
         .port = 8443},
        {.text = "http://10.1.2.3", .scheme = "http", .host = "10.1.2.3", .kind = kV4, .port = 80},
        {.text = "https://10.1.2.3", .scheme = "https", .secure = true, .host = "10.1.2.3", .kind = kV4, .port = 443},
        // A path is not part of the host, nor is a colon inside it.
        {.text = "ws://127.0.0.1/ws", .host = "127.0.0.1", .kind = kV4, .port = 80},
        {.text = "ws://127.0.0.1/a:b", .host = "127.0.0.1", .kind = kV4, .port = 80},
        {.text = "ws://localhost:8080", .host = "localhost", .kind = kName, .port = 8080},
        {.text = "ws://:8080", .host = "", .kind = kName, .port = 8080},
        {.text = "wss://camera-front-door.site.example.internal:8443",
         .scheme = "wss",
         .secure = true,
         .host = "camera-front-door.site.example.internal",
         .kind = kName,
         .port = 8443},
        // Numbers in other forms than the dotted one are names to the parser (the server refuses them).
        {.text = "ws://0:0", .host = "0", .kind = kName, .port = 0},
        {.text = "ws://0x0:0", .host = "0x0", .kind = kName, .port = 0},
        {.text = "ws://127.1:0", .host = "127.1", .kind = kName, .port = 0},
        {.text = "ws://127.0.0.1.:0", .host = "127.0.0.1.", .kind = kName, .port = 0},
        // Without brackets an IPv6 text is cut at its last colon and taken for a name.
        {.text = "ws://::1:8080", .host = "::1", .kind = kName, .port = 8080},
        {.text = "ws://user@127.0.0.1:80", .host = "user@127.0.0.1", .kind = kName, .port = 80},
    });
}

TEST(ParseListenAddress, CutsIPv6InBrackets)
{
    expectRows({
        {.text = "ws://[::1]:8080", .host = "::1", .kind = kV6, .port = 8080},
        {.text = "ws://[::1]", .host = "::1", .kind = kV6, .port = 80},
        {.text = "wss://[::]", .scheme = "wss", .secure = true, .host = "::", .kind = kV6, .port = 443},
        {.text = "ws://[::]:0/ws", .host = "::", .kind = kV6, .port = 0},
        {.text = "ws://[::1]/a:b", .host = "::1", .kind = kV6, .port = 80},
        {.text = "https://[2001:db8::20]:8443",
         .scheme = "https",
         .secure = true,
         .host = "2001:db8::20",
         .kind = kV6,
         .port = 8443},
        {.text = "ws://[::ffff:127.0.0.1]:9", .host = "::ffff:127.0.0.1", .kind = kV6, .port = 9},
        {.text = "ws://[::1]:8080", .reading = kExact, .host = "::1", .kind = kV6, .port = 8080},
        {.text = "ws://[::1]", .reading = kExact, .host = "::1", .kind = kV6, .port = 80},
    });
}

// The library reads a port as it always has; qorud asks for the exact number.
TEST(ParseListenAddress, ReadsPortsBothWays)
{
    // The first block truncates: 70000 - 65536 = 4464, and -1 keeps its low 16 bits, 65535. A
    // colon with nothing after it gives 0, not the scheme's 80. The exact block takes leading
    // zeros ('00080' is 80) but no sign, space or trailing letter. Digits alone that are too large
    // are reported as out of range, even twenty of them; anything else is not a port number.
    expectRows({
        {.text = "ws://10.0.0.1:abc", .host = "10.0.0.1", .kind = kV4, .port = 0},      // no digits: the system chooses
        {.text = "ws://10.0.0.1:70000", .host = "10.0.0.1", .kind = kV4, .port = 4464}, // the low 16 bits
        {.text = "ws://10.0.0.1:80x/p", .host = "10.0.0.1", .kind = kV4, .port = 80},   // digits up to the first other
        {.text = "ws://10.0.0.1:0PORT", .host = "10.0.0.1", .kind = kV4, .port = 0},
        {.text = "ws://10.0.0.1:+8080", .host = "10.0.0.1", .kind = kV4, .port = 8080},
        {.text = "ws://10.0.0.1: 8080", .host = "10.0.0.1", .kind = kV4, .port = 8080},
        {.text = "ws://10.0.0.1:-1", .host = "10.0.0.1", .kind = kV4, .port = 65535},
        {.text = "ws://10.0.0.1:99999999999999999999", .host = "10.0.0.1", .kind = kV4, .port = 65535},
        {.text = "ws://10.0.0.1:", .host = "10.0.0.1", .kind = kV4, .port = 0},
        {.text = "ws://[::1]:abc", .host = "::1", .kind = kV6, .port = 0},

        {.text = "ws://127.0.0.1:0", .reading = kExact, .host = "127.0.0.1", .kind = kV4, .port = 0},
        {.text = "ws://127.0.0.1:65535", .reading = kExact, .host = "127.0.0.1", .kind = kV4, .port = 65535},
        {.text = "ws://127.0.0.1:00080", .reading = kExact, .host = "127.0.0.1", .kind = kV4, .port = 80},
        {.text = "ws://127.0.0.1:99999",
         .reading = kExact,
         .fault = kBadPort,
         .error = "port 99999 in 'ws://127.0.0.1:99999' is out of range (0 to 65535)"},
        {.text = "wss://127.0.0.1:65536/ws",
         .reading = kExact,
         .fault = kBadPort,
         .scheme = "wss",
         .secure = true,
         .error = "port 65536 in 'wss://127.0.0.1:65536/ws' is out of range (0 to 65535)"},
        {.text = "ws://127.0.0.1:99999999999999999999",
         .reading = kExact,
         .fault = kBadPort,
         .error = "port 99999999999999999999 in 'ws://127.0.0.1:99999999999999999999' is out of range (0 to 65535)"},
        {.text = "ws://127.0.0.1:abc",
         .reading = kExact,
         .fault = kBadPort,
         .error = "'abc' in 'ws://127.0.0.1:abc' is not a port number"},
        {.text = "ws://127.0.0.1:",
         .reading = kExact,
         .fault = kBadPort,
         .error = "'' in 'ws://127.0.0.1:' is not a port number"},
        {.text = "ws://127.0.0.1:0PORT",
         .reading = kExact,
         .fault = kBadPort,
         .error = "'0PORT' in 'ws://127.0.0.1:0PORT' is not a port number"},
        {.text = "ws://127.0.0.1:+80",
         .reading = kExact,
         .fault = kBadPort,
         .error = "'+80' in 'ws://127.0.0.1:+80' is not a port number"},
        {.text = "ws://127.0.0.1: 80",
         .reading = kExact,
         .fault = kBadPort,
         .error = "' 80' in 'ws://127.0.0.1: 80' is not a port number"},
        {.text = "ws://[::1]:abc",
         .reading = kExact,
         .fault = kBadPort,
         .error = "'abc' in 'ws://[::1]:abc' is not a port number"},
        {.text = "ws://[::1]:",
         .reading = kExact,
         .fault = kBadPort,
         .error = "'' in 'ws://[::1]:' is not a port number"},
        // The port is read before the host is judged.
        {.text = "ws://[zz]:abc",
         .reading = kExact,
         .fault = kBadPort,
         .error = "'abc' in 'ws://[zz]:abc' is not a port number"},
    });
}

// Three different refusals: no closing bracket, something other than ':' behind it, and contents
// that are not an IPv6 address. The last covers a dotted IPv4 address, a name, nothing at all, and
// an address with a zone such as '%eth0'. Ports in these rows are readable or absent, because a
// bad one would be reported first.
TEST(ParseListenAddress, RefusesBadBrackets)
{
    expectRows({
        {.text = "ws://[::1", .fault = kBadHost, .error = "'[' without its ']' in 'ws://[::1'"},
        {.text = "wss://[::1:8443",
         .fault = kBadHost,
         .scheme = "wss",
         .secure = true,
         .error = "'[' without its ']' in 'wss://[::1:8443'"},
        {.text = "ws://[::1]8080",
         .fault = kBadHost,
         .error = "'8080' after ']' in 'ws://[::1]8080' is not ':' and a port"},
        {.text = "ws://[127.0.0.1]:80",
         .fault = kBadHost,
         .error = "'127.0.0.1' in brackets in 'ws://[127.0.0.1]:80' is not an IPv6 address"},
        {.text = "ws://[localhost]",
         .fault = kBadHost,
         .error = "'localhost' in brackets in 'ws://[localhost]' is not an IPv6 address"},
        {.text = "ws://[]:80", .fault = kBadHost, .error = "'' in brackets in 'ws://[]:80' is not an IPv6 address"},
        {.text = "ws://[fe80::1%eth0]:80",
         .fault = kBadHost,
         .error = "'fe80::1%eth0' in brackets in 'ws://[fe80::1%eth0]:80' is not an IPv6 address"},
        {.text = "ws://[::1", .reading = kExact, .fault = kBadHost, .error = "'[' without its ']' in 'ws://[::1'"},
    });
}

TEST(ParseListenAddress, TakesPathsForUnixSockets)
{
    expectRows({
        {.text = "/run/qoru.sock", .scheme = "", .unixPath = "/run/qoru.sock"},
        {.text = "./qoru.sock", .scheme = "", .unixPath = "./qoru.sock"},
        {.text = "../run/ws://x:1", .scheme = "", .unixPath = "../run/ws://x:1"},
        {.text = "/tmp/q.sock", .reading = kExact, .scheme = "", .unixPath = "/tmp/q.sock"},
    });
}

TEST(ParseListenAddress, RefusesOtherForms)
{
    // The rows keep only why.c_str(), so this string has to live until expectRows returns.
    const std::string why(qoru::kUnknownListenForm);
    std::vector<Row> rows;
    for (const char* text : {"", "ftp://10.0.0.1", "WS://127.0.0.1", "ws:/127.0.0.1", "ws//127.0.0.1", "127.0.0.1:80",
                             "localhost", "unix:/run/qoru.sock:/ws", " ws://127.0.0.1:80", "~/qoru.sock"}) {
        // Ten texts under two readings make twenty rows: the way a port is read must not affect
        // whether the form is known.
        for (PortReading reading : {PortReading::Truncating, kExact})
            rows.push_back({.text = text,
                            .reading = reading,
                            .fault = ListenAddressFault::UnknownForm,
                            .scheme = "",
                            .error = why.c_str()});
    }
    expectRows(rows);
}

// What the host:port of a listening URL looks like, and that it reads back as the same address.
TEST(FormatHostPort, BracketsIPv6AndReadsBack)
{
    // The host is written without brackets, both as input to formatHostPort and as what the parser
    // must give back.
    struct Case {
        const char* host;
        unsigned port;
        const char* text;
        HostKind kind;
    };
    const Case cases[] = {
        {"127.0.0.1", 40123, "127.0.0.1:40123", kV4},
        {"0.0.0.0", 0, "0.0.0.0:0", kV4},
        {"::1", 8080, "[::1]:8080", kV6},
        {"::", 443, "[::]:443", kV6},
        {"2001:db8::20", 65535, "[2001:db8::20]:65535", kV6},
        {"camera.local", 80, "camera.local:80", kName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = qoru::formatHostPort(c.host, c.port);
        EXPECT_EQ(text, c.text);
        qoru::ParsedListenAddress parsed = qoru::parseListenAddress("ws://" + text + "/ws", kExact);
        // Ends the test here, as the address of a refused text has no host or port worth
        // comparing.
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        EXPECT_EQ(parsed.address.host, c.host);
        EXPECT_EQ(parsed.address.port, c.port);
        EXPECT_EQ(parsed.address.hostKind, c.kind);
    }
}

// Which hosts listen as written: literals and localhost; no other name is looked up, and numbers
// that only a lookup would read (as 0.0.0.0, in two of these) are refused by what they are.
TEST(IsListenableHost, TakesLiteralsAndLocalhostOnly)
{
    // Every address here must parse, including those that can't be listened on: judging the host
    // is a step of its own after parsing.
    struct Case {
        const char* address;
        const char* problem; // empty: listenable
    };
    const Case cases[] = {
        {"ws://127.0.0.1:0", ""},
        {"ws://0.0.0.0:0", ""},
        {"ws://[::1]:0", ""},
        {"ws://[::]", ""},
        {"wss://localhost:8443", ""},
        {"ws://camera.local:80", "host 'camera.local' is not an IP address"},
        {"ws://LOCALHOST:80", "host 'LOCALHOST' is not an IP address"},
        {"ws://:80", "host '' is not an IP address"},
        {"ws://0:0", "host '0' is not a dotted IPv4 address"},
        {"ws://0x7f000001:0", "host '0x7f000001' is not a dotted IPv4 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        qoru::ParsedListenAddress parsed = qoru::parseListenAddress(c.address, kExact);
        ASSERT_TRUE(parsed.ok()) << parsed.error;
        std::string problem;
        // The answer must be true exactly for the cases whose problem is empty.
        EXPECT_EQ(qoru::isListenableHost(parsed.address, problem), *c.problem == '\0');
        // Compares only as many characters as the case gives, so a message may go on after the
        // part written here.
        EXPECT_EQ(problem.substr(0, std::string(c.problem).size()), c.problem);
    }
}

} // namespace
