/*
 * Cuts a listening address into scheme, host and port, and decides whether that host can be
 * listened on without a lookup. parseListenAddress sorts out Unix socket paths first, then matches
 * a scheme, splits the authority, reads the port and classes the host with inet_pton; a failure
 * leaves through fault(), which keeps what was read so far. isListenableHost relies on the
 * hostKind set there, and formatHostPort turns a host and port back into text.
 */
#include "listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

namespace qoru {

namespace {

constexpr uint16_t kDefaultPort = 80;
constexpr uint16_t kDefaultSecurePort = 443;
constexpr unsigned long kLargestPort = 65535;

struct Scheme {
    std::string_view prefix;
    std::string_view name;
    bool secure;
};
constexpr Scheme kSchemes[] = {
    {"http://", "http", false},
    {"https://", "https", true},
    {"ws://", "ws", false},
    {"wss://", "wss", true},
};

bool isUnixSocketPath(std::string_view text)
{
    return !text.empty() && (text[0] == '.' || text[0] == '/');
}

const Scheme* findScheme(std::string_view text)
{
    for (const Scheme& scheme : kSchemes) {
        if (text.starts_with(scheme.prefix))
            return &scheme;
    }
    return nullptr;
}

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

// Callers move `parsed` in while building `error` in the same call; that works in any evaluation
// order because the messages use views of the input text, not of `parsed`.
ParsedListenAddress fault(ParsedListenAddress parsed, ListenAddressFault kind, std::string error)
{
    parsed.fault = kind;
    parsed.error = std::move(error);
    return parsed;
}

enum class PortCheck { Fine, NotANumber, OutOfRange };

// Reads the port that `text` writes into `port`; under PortReading::Exact a text that is not one
// leaves `port` as it was.
PortCheck readPort(std::string_view text, PortReading reading, uint16_t& port)
{
    if (reading == PortReading::Truncating) {
        // strtol needs a terminated string, hence the copy. The mask wraps what does not fit:
        // "65616" gives 80, "-1" gives 65535, and an empty text gives 0, not the scheme's default.
        port = static_cast<uint16_t>(std::strtol(std::string(text).c_str(), nullptr, 10) & 0xffff);
        return PortCheck::Fine;
    }
    if (text.empty())
        return PortCheck::NotANumber;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return PortCheck::NotANumber;
        // Once past the largest port the value only has to stay past it.
        if (value <= kLargestPort)
            value = value * 10 + unsigned(c - '0');
    }
    // Checked after the loop, so that a stray character wins over the size: "99999x" is
    // NotANumber, "99999" is OutOfRange.
    if (value > kLargestPort)
        return PortCheck::OutOfRange;
    port = static_cast<uint16_t>(value);
    return PortCheck::Fine;
}

} // namespace

ParsedListenAddress parseListenAddress(std::string_view text, PortReading reading)
{
    ParsedListenAddress parsed;
    if (isUnixSocketPath(text)) {
        parsed.address.unixPath = std::string(text);
        return parsed;
    }
    const Scheme* scheme = findScheme(text);
    if (!scheme)
        return fault(std::move(parsed), ListenAddressFault::UnknownForm, std::string(kUnknownListenForm));

    ListenAddress& address = parsed.address;
    address.scheme = std::string(scheme->name);
    address.secure = scheme->secure;
    address.port = scheme->secure ? kDefaultSecurePort : kDefaultPort;

    std::string_view authority = text.substr(scheme->prefix.size());
    // Without a '/' find returns npos, and substr then keeps the whole rest.
    authority = authority.substr(0, authority.find('/'));

    std::string_view host = authority;
    std::string_view portText;
    bool hasPort = false;
    bool bracketed = authority.starts_with('[');
    if (bracketed) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return fault(std::move(parsed), ListenAddressFault::BadHost, "'[' without its ']' in " + quoted(text));
        // For "[::1]:8080" `close` is 4, so the host is the 3 characters "::1" and `rest` is
        // ":8080".
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return fault(std::move(parsed), ListenAddressFault::BadHost,
                         quoted(rest) + " after ']' in " + quoted(text) + " is not ':' and a port");
        // "[::1]" keeps the scheme's default port, while "[::1]:" counts as having a port, an
        // empty one, which Exact refuses.
        hasPort = !rest.empty();
        portText = rest.substr(hasPort ? 1 : 0);
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        // Splitting at the last ':' turns an unbracketed "::1:8080" into host "::1" and port 8080;
        // that host is then classed as a Name, since only brackets lead to the IPv6 check.
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
        hasPort = true;
    }

    // The port before the host, so that a port fault is told whatever the host is.
    PortCheck check = hasPort ? readPort(portText, reading, address.port) : PortCheck::Fine;
    if (check == PortCheck::NotANumber)
        return fault(std::move(parsed), ListenAddressFault::BadPort,
                     quoted(portText) + " in " + quoted(text) + " is not a port number");
    if (check == PortCheck::OutOfRange)
        return fault(std::move(parsed), ListenAddressFault::BadPort,
                     "port " + std::string(portText) + " in " + quoted(text) + " is out of range (0 to 65535)");

    address.host = std::string(host);
    if (bracketed) {
        in6_addr ipv6;
        if (inet_pton(AF_INET6, address.host.c_str(), &ipv6) != 1)
            return fault(std::move(parsed), ListenAddressFault::BadHost,
                         quoted(host) + " in brackets in " + quoted(text) + " is not an IPv6 address");
        // Reached only once inet_pton has taken the text, so "[localhost]" and "[]" end as BadHost
        // instead of falling back to a name.
        address.hostKind = HostKind::IPv6Literal;
        return parsed;
    }
    in_addr ipv4;
    address.hostKind = inet_pton(AF_INET, address.host.c_str(), &ipv4) == 1 ? HostKind::IPv4Literal : HostKind::Name;
    return parsed;
}

bool isListenableHost(const ListenAddress& address, std::string& problem)
{
    // Resolving a name would block the host's main loop (getaddrinfo may ask a DNS server), and
    // what a name stands for can change under the service: a listening address is always what it
    // says, and only the literals 0.0.0.0 and [::] listen on every interface.
    if (address.hostKind != HostKind::Name || address.host == kLoopbackName)
        return true;
    // Only whether inet_aton succeeds matters; the number is dropped. An empty host skips this
    // test and gets the general message below.
    in_addr numeric;
    // inet_aton reads numbers in other forms than the dotted one ("0", "0x0", "127.1").
    if (!address.host.empty() && inet_aton(address.host.c_str(), &numeric)) {
        problem = "host '" + address.host + "' is not a dotted IPv4 address";
        return false;
    }
    problem = "host '" + address.host
              + "' is not an IP address: the server listens on an IPv4 address (127.0.0.1, 0.0.0.0), an IPv6 "
                "address in brackets ([::1], [::]) or localhost, and looks no other name up";
    return false;
}

std::string formatHostPort(std::string_view host, unsigned port)
{
    // A ':' is taken as the mark of an IPv6 address, so the host must come without brackets:
    // "[::1]" would get a second pair.
    std::string text = host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
    return text + ":" + std::to_string(port);
}

} // namespace qoru
