// Which requests the server answers as itself, and which browser pages may open a WebSocket
// connection, decided from the request head before it is served:
// - the Host check (server-names): a request must name the device itself, by one of its IP
//   addresses, as "localhost", or by a name the host gave; DNS rebinding (a page whose name is
//   made to point at the device) sends its own name and is refused with 421;
// - the Origin check (allowed-origins): a browser page may connect if its origin is one of the
//   server's own (its listening address, with the scheme and port it serves, and the names above)
//   or one the host allows. The request's own Host is never taken as the page's: that is what
//   DNS rebinding controls.
// And the subprotocol the server speaks. The parsing and comparisons are pure, for tests.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qoru {

// An origin as a browser sends it: scheme, host (lower case; an IPv6 literal with its brackets)
// and port (the scheme's default when none is written).
struct Origin {
    std::string scheme;
    std::string host;
    uint16_t port = 0;

    bool operator==(const Origin&) const = default;
};

// `text` as an origin: "scheme://host" or "scheme://host:port" and nothing else (no path, no
// trailing "/", no user, a port of decimal digits without a sign or a leading 0). Null when it
// is none (also "null", the origin of sandboxed pages and files).
std::optional<Origin> parseOrigin(std::string_view text);

// The host of a Host header `text` ("host", "host:port", "[v6]:port"), lower case, brackets
// removed from an IPv6 literal; null when the header is not of that form (a port written "+80"
// or "080" included).
std::optional<std::string> parseHostHeader(std::string_view text);

// What the server knows itself by.
struct ServerIdentity {
    // The IP addresses of the device, as text without brackets ("192.168.1.20", "fe80::1").
    std::vector<std::string> localAddresses;
    // The names the host gave (server-names), lower case.
    std::vector<std::string> names;
    // The origins of the server's own pages: scheme ("http" or "https"), port and every host
    // under which the listening address serves them.
    std::string pageScheme;
    uint16_t port = 0;
    std::vector<std::string> pageHosts;
};

// How often header `name` occurs in `headers` (names compared without case).
unsigned headerCount(SoupMessageHeaders* headers, const char* name);

// Whether `host` (from parseHostHeader) names the server: a local IP address (any of 127/8),
// "localhost", or one of the names.
bool isOwnHost(const std::string& host, const ServerIdentity& identity);

// Whether `origin` is one of the server's own pages' or one of `allowed` ("*": any).
bool isAllowedOrigin(const Origin& origin, const ServerIdentity& identity, const std::vector<std::string>& allowed);

// The hosts of the pages that a server listening on `address` (an IP literal as inet_ntop writes
// it; "0.0.0.0" or "::" for every interface) serves: that address (in brackets for IPv6),
// "localhost" for 127.0.0.1 and ::1, every local IPv4 address and "localhost" for 0.0.0.0, every
// local address and "localhost" for ::, and the names.
std::vector<std::string> pageHostsFor(const std::string& address, const std::vector<std::string>& localAddresses,
                                      const std::vector<std::string>& names);

// What the HTTP status of a refusal of `message` is by the Host check, 0 when it may go on:
// 400 without a Host header or with two, 421 for a Host that is not the server's. Off (always 0)
// until the host sets server-names. A refusal is logged with the peer `peer`.
unsigned hostRefusal(SoupMessage* message, const std::string& peer);

// Whether the upgrade request `message` may go on by the Origin check. A request without an
// Origin header (not a browser) always may; with the check off (the default) every request may.
// Two Origin headers are refused. A refusal is logged with the peer `peer`.
bool originAllowed(SoupMessage* message, const std::string& peer);

// The subprotocols to offer for `message`: {"jsonrpc", NULL} when the client asks for jsonrpc,
// else none, so that a client asking only for others is served without one, as it always was.
const char* const* subprotocolsFor(SoupMessage* message);

} // namespace qoru
