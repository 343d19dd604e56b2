// Which origins and Host headers the server takes for its own: origins parsed exactly (no path, no
// trailing "/", no user, canonical ports, default ports made explicit), the hosts of its own pages
// for each kind of listening address, and the Host check that DNS rebinding cannot pass, for every
// request on the server (a handler of the host's own too) once the host sets server names.
#include "server_fixture.h"
#include "websockets/origin.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Checks the origin and Host rules first as plain functions, then on a running server. An origin
// goes through parseOrigin and is then judged by isAllowedOrigin against a ServerIdentity and a
// list of allowed origins; a Host header takes the same two steps through parseHostHeader and
// isOwnHost. The identity comes from device(), whose page hosts are worked out by pageHostsFor
// from the listening address. The last test sends raw requests over a socket, so that malformed
// and absent Host headers reach the server exactly as written.
TEST(Origin, ParsesOnlyWhatBrowsersSend)
{
    struct Case {
        const char* text;
        // nullopt where the text must be refused.
        std::optional<qoru::Origin> parsed;
    };
    using O = qoru::Origin;
    // Accepted rows show the canonical form: scheme and host in lower case, IPv6 brackets kept,
    // and port 80 or 443 filled in when left out. Refused rows are mostly one step away from a
    // good origin, such as port 65536, one more than 16 bits hold, or 08080 with its leading zero.
    const Case cases[] = {
        {"http://127.0.0.1:8080", O{"http", "127.0.0.1", 8080}},
        {"http://Camera.LOCAL:8080", O{"http", "camera.local", 8080}},
        {"http://camera.local", O{"http", "camera.local", 80}},
        {"http://camera.local:80", O{"http", "camera.local", 80}},
        {"https://camera.local", O{"https", "camera.local", 443}},
        {"HTTPS://camera.local:8443", O{"https", "camera.local", 8443}},
        {"http://[::1]:8080", O{"http", "[::1]", 8080}},
        {"http://[::1]", O{"http", "[::1]", 80}},
        {"ws://127.0.0.1:8080", O{"ws", "127.0.0.1", 8080}},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"127.0.0.1:8080", std::nullopt},
        {"http://127.0.0.1:8080/", std::nullopt},
        {"http://127.0.0.1:8080//", std::nullopt},
        {"http://127.0.0.1:8080/x", std::nullopt},
        {"http://a@127.0.0.1:8080", std::nullopt},
        {"http://127.0.0.1:80a", std::nullopt},
        {"http://127.0.0.1:+8080", std::nullopt},
        {"http://127.0.0.1:08080", std::nullopt},
        {"http://127.0.0.1:65536", std::nullopt},
        {"http://127.0.0.1:", std::nullopt},
        {"http://:8080", std::nullopt},
        {"http://[::1", std::nullopt},
        {"http://[nope]:80", std::nullopt},
        {"http://127.0.0.1%2f:80", std::nullopt},
        {"http://127.0.0.1:8080 ", std::nullopt},
    };
    // Two empty optionals compare equal and an empty one never equals a filled one, so a row fails
    // both when a bad text is parsed and when a good one is refused.
    for (const Case& c : cases)
        EXPECT_EQ(qoru::parseOrigin(c.text), c.parsed) << "'" << c.text << "'";
}

// A device with a LAN address, the loopback and an IPv6 address, named "camera.local" by its host.
qoru::ServerIdentity device(const std::string& listening, const std::string& scheme = "http", uint16_t port = 8080)
{
    qoru::ServerIdentity identity;
    // IPv6 addresses stand here without brackets; pageHostsFor adds them for the page hosts.
    identity.localAddresses = {"127.0.0.1", "192.168.1.20", "::1", "fe80::1"};
    identity.names = {"camera.local"};
    identity.pageScheme = scheme;
    identity.port = port;
    // Has to come after the addresses and names are set, since the list is computed from them here
    // and does not follow later changes.
    identity.pageHosts = qoru::pageHostsFor(listening, identity.localAddresses, identity.names);
    return identity;
}

TEST(Origin, PageHostsOfEachListeningAddress)
{
    std::vector<std::string> locals = {"127.0.0.1", "192.168.1.20", "::1"};
    using Hosts = std::vector<std::string>;
    // The lists are compared as vectors, so the order counts as well: addresses first, then
    // localhost, then the host's names.
    EXPECT_EQ(qoru::pageHostsFor("127.0.0.1", locals, {}), (Hosts{"127.0.0.1", "localhost"}));
    // No localhost here: a listener on the LAN address alone is not reached through the loopback.
    EXPECT_EQ(qoru::pageHostsFor("192.168.1.20", locals, {"cam"}), (Hosts{"192.168.1.20", "cam"}));
    // The IPv4 wildcard takes the IPv4 entries of `locals` and leaves out ::1.
    EXPECT_EQ(qoru::pageHostsFor("0.0.0.0", locals, {"cam"}), (Hosts{"127.0.0.1", "192.168.1.20", "localhost", "cam"}));
    // localhost stands for 127.0.0.1, not for the rest of 127/8.
    EXPECT_EQ(qoru::pageHostsFor("127.0.0.2", locals, {}), (Hosts{"127.0.0.2"}));
    // IPv6 listeners: the address in brackets as an origin writes it; [::] every address.
    EXPECT_EQ(qoru::pageHostsFor("::1", locals, {}), (Hosts{"[::1]", "localhost"}));
    // This address is not in `locals`: a specific listening address is taken as given, without
    // being looked up there.
    EXPECT_EQ(qoru::pageHostsFor("fe80::1", locals, {}), (Hosts{"[fe80::1]"}));
    EXPECT_EQ(qoru::pageHostsFor("::", locals, {"cam"}),
              (Hosts{"127.0.0.1", "192.168.1.20", "[::1]", "localhost", "cam"}));
}

TEST(Origin, OwnPagesAndAllowedOrigins)
{
    // One origin judged against one listener; device() supplies the port, 8080 in every row.
    struct Case {
        const char* description;
        const char* listening;
        const char* scheme; // of the listener's pages
        // Origins accepted besides the listener's own pages; "*" accepts any.
        std::vector<std::string> allowed;
        const char* origin;
        bool accepted;
    };
    const Case cases[] = {
        {"the listening address", "127.0.0.1", "http", {}, "http://127.0.0.1:8080", true},
        {"localhost for 127.0.0.1", "127.0.0.1", "http", {}, "http://localhost:8080", true},
        {"IPv6 loopback cannot reach an IPv4 listener", "127.0.0.1", "http", {}, "http://[::1]:8080", false},
        {"the IPv6 loopback listener's own page", "::1", "http", {}, "http://[::1]:8080", true},
        {"localhost for ::1", "::1", "http", {}, "http://localhost:8080", true},
        {"every local address for ::", "::", "http", {}, "http://[::1]:8080", true},
        {"another local address than the listening one", "127.0.0.1", "http", {}, "http://192.168.1.20:8080", false},
        {"every local IPv4 address for 0.0.0.0", "0.0.0.0", "http", {}, "http://192.168.1.20:8080", true},
        {"a server name", "0.0.0.0", "http", {}, "http://camera.local:8080", true},
        {"a server name in capitals", "0.0.0.0", "http", {}, "http://CAMERA.local:8080", true},
        {"a rebound name", "127.0.0.1", "http", {}, "http://evil.example:8080", false},
        {"another port", "127.0.0.1", "http", {}, "http://127.0.0.1:8081", false},
        {"no port: 80 is not the listener's", "127.0.0.1", "http", {}, "http://127.0.0.1", false},
        {"https for an http page", "127.0.0.1", "http", {}, "https://127.0.0.1:8080", false},
        {"ws is no page's scheme", "127.0.0.1", "http", {}, "ws://127.0.0.1:8080", false},
        {"http for an https page", "127.0.0.1", "https", {}, "http://127.0.0.1:8080", false},
        {"https for an https page", "127.0.0.1", "https", {}, "https://localhost:8080", true},
        {"an allowed origin",
         "127.0.0.1",
         "http",
         {"https://console.example:8443"},
         "https://console.example:8443",
         true},
        {"an allowed origin with its default port left out",
         "127.0.0.1",
         "http",
         {"https://console.example"},
         "https://console.example:443",
         true},
        {"an allowed origin's other port",
         "127.0.0.1",
         "http",
         {"https://console.example:8443"},
         "https://console.example:9443",
         false},
        {"an allowed origin's other scheme",
         "127.0.0.1",
         "http",
         {"https://console.example:8443"},
         "http://console.example:8443",
         false},
        {"an allowed entry that is no origin matches nothing",
         "127.0.0.1",
         "http",
         {"https://console.example/"},
         "https://console.example",
         false},
        {"any origin", "127.0.0.1", "http", {"*"}, "http://evil.example:8080", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::optional<qoru::Origin> origin = qoru::parseOrigin(c.origin);
        // Guards the dereference below, and keeps a mistyped row from passing as a refusal: each
        // origin in the table has to parse, so that the verdict comes from isAllowedOrigin.
        ASSERT_TRUE(origin);
        EXPECT_EQ(qoru::isAllowedOrigin(*origin, device(c.listening, c.scheme), c.allowed), c.accepted);
    }
}

TEST(Origin, HostNamesTheDevice)
{
    struct Case {
        const char* host;
        bool own;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true},
        {"127.0.0.1", true},
        {"127.0.0.2:8080", true}, // the loopback network
        {"localhost:8080", true},
        {"LOCALHOST", true},
        {"192.168.1.20:8080", true},
        {"[::1]:8080", true},
        {"[fe80::1]", true},
        {"camera.local:8080", true},
        {"Camera.Local", true},
        {"evil.example:8080", false},
        {"camera.local.evil.example", false},
        {"localhost.", false},
        {"sub.localhost", false},
        {"10.0.0.1:8080", false},      // no address of the device
        {"[2001:db8::1]:8080", false}, // neither
        {"127.1:8080", false},         // not a dotted address
        {"0x7f.0.0.1", false},         // nor this
        {"::1", false},                // an IPv6 literal needs brackets
        {"127.0.0.1:+8080", false},
        {"127.0.0.1:08080", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:99999", false},
        {"", false},
        {"a@127.0.0.1", false},
        {"127.0.0.1/x", false},
    };
    qoru::ServerIdentity identity = device("0.0.0.0");
    for (const Case& c : cases) {
        std::optional<std::string> host = qoru::parseHostHeader(c.host);
        // A header that does not parse counts as not the device's, and && keeps the empty optional
        // from being dereferenced.
        EXPECT_EQ(host && qoru::isOwnHost(*host, identity), c.own) << "'" << c.host << "'";
    }
}

// The status line that the server answers `request` with (main loop, with a deadline).
std::string statusLine(int port, const std::string& request)
{
    // Non-blocking because the server runs on the main loop of this same thread: a blocking read
    // would wait for an answer that the server never gets the chance to write.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // May return before the connection stands; a send that fails until then is simply tried again
    // in a later turn.
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    size_t sent = 0;
    std::string received;
    qoru::test::runUntil([&] {
        if (sent < request.size()) {
            // A partial send continues from `sent` in the next turn, and an error leaves `sent` as
            // it was. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
            // SIGPIPE that would end the test program.
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            sent += n > 0 ? size_t(n) : 0;
        }
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            received.append(buffer, size_t(n));
        // Done at the end of the stream or once a full line is in. A negative result, such as
        // nothing to read yet, keeps the loop going until the deadline.
        return n == 0 || received.find("\r\n") != std::string::npos;
    });
    close(fd);
    // Without a line end, find gives npos and all that was received is returned: an empty string
    // if the server said nothing.
    return received.substr(0, received.find("\r\n"));
}

class HostCheckTest : public qoru::test::ServerFixture {
protected:
    static void on_status(SoupServer*, SoupMessage* message, const char*, GHashTable*, SoupClientContext*,
                          gpointer calls)
    {
        // `calls` points to a local variable of the test, so the handler may run only while that
        // test's body does.
        ++*static_cast<int*>(calls);
        soup_message_set_status(message, SOUP_STATUS_OK);
    }
};

TEST_F(HostCheckTest, EveryRequestOnTheServerNamesTheDevice)
{
    start("ws://127.0.0.1:0");
    int calls = 0;
    // Added to the SoupServer directly, as a host would add its own, to show that the check is not
    // limited to the WebSocket paths.
    soup_server_add_handler(ws_app_data.server, "/status", on_status, &calls, nullptr);
    auto get = [](const std::string& host) { return "GET /status HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; };

    // Off until the host sets names: every Host is served, as it always was.
    EXPECT_EQ(statusLine(listeningPort(), get("evil.example")), "HTTP/1.1 200 OK");
    EXPECT_EQ(calls, 1);

    // The list ends with a null pointer, which is how its length is known.
    const char* names[] = {"camera.local", nullptr};
    qoru_set_server_names(names);
    struct Case {
        std::string request;
        std::string status;
    };
    // A Host that cannot be parsed gets the same 421 as a foreign name, while a request without
    // the header gets 400, answered in the HTTP version that it used.
    const Case cases[] = {
        {get("camera.local"), "HTTP/1.1 200 OK"},
        {get("127.0.0.1:" + std::to_string(listeningPort())), "HTTP/1.1 200 OK"},
        {get("localhost"), "HTTP/1.1 200 OK"},
        {get("evil.example"), "HTTP/1.1 421 Misdirected Request"},
        {get("127.0.0.1:+80"), "HTTP/1.1 421 Misdirected Request"},
        {"GET /status HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /status HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int before = calls;
        std::string status = statusLine(listeningPort(), c.request);
        EXPECT_EQ(status, c.status);
        // A refused request must not reach the handler at all; the status alone would not show
        // that it had run.
        EXPECT_EQ(calls - before, c.status.ends_with("200 OK") ? 1 : 0);
    }
    // Just one line: the request for the same host before the names were set was served and left
    // no such line.
    EXPECT_EQ(m_log.countContaining("host 'evil.example' not in server-names, refused with 421"), 1);

    // Null takes the names away again and with them the check, on the server already running.
    qoru_set_server_names(nullptr);
    EXPECT_EQ(statusLine(listeningPort(), get("evil.example")), "HTTP/1.1 200 OK");
}

} // namespace
