// Which origins and Host headers the server takes for its own: origins parsed exactly (no path, no
// trailing "/", no user, canonical ports, default ports made explicit), the hosts of its own pages
// for each kind of listening address, and the Host check that DNS rebinding cannot pass.
#include "websockets/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Origin, ParsesOnlyWhatBrowsersSend)
{
    struct Case {
        const char* text;
        std::optional<qoru::Origin> parsed;
    };
    using O = qoru::Origin;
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
    for (const Case& c : cases)
        EXPECT_EQ(qoru::parseOrigin(c.text), c.parsed) << "'" << c.text << "'";
}

// A device with a LAN address, the loopback and an IPv6 address, named "camera.local" by its host.
qoru::ServerIdentity device(const std::string& listening, const std::string& scheme = "http", uint16_t port = 8080)
{
    qoru::ServerIdentity identity;
    identity.localAddresses = {"127.0.0.1", "192.168.1.20", "::1", "fe80::1"};
    identity.names = {"camera.local"};
    identity.pageScheme = scheme;
    identity.port = port;
    identity.pageHosts = qoru::pageHostsFor(listening, identity.localAddresses, identity.names);
    return identity;
}

TEST(Origin, PageHostsOfEachListeningAddress)
{
    std::vector<std::string> locals = {"127.0.0.1", "192.168.1.20", "::1"};
    using Hosts = std::vector<std::string>;
    EXPECT_EQ(qoru::pageHostsFor("127.0.0.1", locals, {}), (Hosts{"127.0.0.1", "localhost"}));
    EXPECT_EQ(qoru::pageHostsFor("192.168.1.20", locals, {"cam"}), (Hosts{"192.168.1.20", "cam"}));
    EXPECT_EQ(qoru::pageHostsFor("0.0.0.0", locals, {"cam"}), (Hosts{"127.0.0.1", "192.168.1.20", "localhost", "cam"}));
    // localhost stands for 127.0.0.1, not for the rest of 127/8.
    EXPECT_EQ(qoru::pageHostsFor("127.0.0.2", locals, {}), (Hosts{"127.0.0.2"}));
}

TEST(Origin, OwnPagesAndAllowedOrigins)
{
    struct Case {
        const char* description;
        const char* listening;
        const char* scheme; // of the listener's pages
        std::vector<std::string> allowed;
        const char* origin;
        bool accepted;
    };
    const Case cases[] = {
        {"the listening address", "127.0.0.1", "http", {}, "http://127.0.0.1:8080", true},
        {"localhost for 127.0.0.1", "127.0.0.1", "http", {}, "http://localhost:8080", true},
        {"IPv6 loopback cannot reach an IPv4 listener", "127.0.0.1", "http", {}, "http://[::1]:8080", false},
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
        EXPECT_EQ(host && qoru::isOwnHost(*host, identity), c.own) << "'" << c.host << "'";
    }
}

} // namespace
