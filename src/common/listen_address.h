// The address a server listens on, as the library and qorud are given it: "ws://HOST:PORT",
// "wss://", "http://" and "https://" with a host that is an IPv4 literal, an IPv6 literal in
// brackets ("ws://[::1]:8080") or a name, or a Unix socket path (starting with "/" or "."). The
// parser only cuts the text: it looks nothing up and opens nothing, so the library and the tools
// read an address the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qoru {

// What the host of a URL form is, as written: which address family it can be taken for without
// a lookup.
enum class HostKind {
    IPv4Literal, // dotted decimal, as inet_pton reads it ("127.0.0.1")
    IPv6Literal, // in brackets in the text; the host holds it without them
    Name,        // anything else, also the empty host and numbers in other forms ("0", "127.1")
};

struct ListenAddress {
    std::string scheme;  // "ws", "wss", "http" or "https"; empty for a Unix socket path
    bool secure = false; // wss:// and https://
    std::string host;    // between "://" and the port or path; IPv6 without brackets; may be empty
    HostKind hostKind = HostKind::Name;
    uint16_t port = 0;    // host byte order; 80 or 443 when the address names none
    std::string unixPath; // the whole address when it is a Unix socket path, else empty

    bool isUnixSocket() const { return !unixPath.empty(); }
};

// How the text after the host's ':' becomes a port.
enum class PortReading {
    // As the library has always read it: like strtol in base 10 (leading blanks and a sign
    // taken, the digits up to the first other character, 0 without any), cut to its low 16 bits.
    Truncating,
    // Digits alone, 0 to 65535; anything else is a fault.
    Exact,
};

enum class ListenAddressFault {
    None,
    UnknownForm, // none of the four schemes and not a path (also the empty text)
    BadHost,     // brackets that are not closed, not followed by ":PORT" or the end, or not around an IPv6 address
    BadPort,     // with PortReading::Exact: not digits, or over 65535
};

struct ParsedListenAddress {
    // With a fault, what was read before it: a URL form's scheme and secure are set whenever the
    // fault is not UnknownForm.
    ListenAddress address;
    ListenAddressFault fault = ListenAddressFault::None;
    std::string error; // why, for a fault; names the part and the address

    bool ok() const { return fault == ListenAddressFault::None; }
};

// Why an address of no known form listens on nothing.
inline constexpr std::string_view kUnknownListenForm =
    "not a ws://, wss://, http:// or https:// URL nor a Unix socket path";

// Cuts `text` into its parts. The schemes are compared case-sensitively; the authority runs from
// "://" to the first "/" (a path after it is ignored); without brackets the port follows the last
// ':' of the authority.
ParsedListenAddress parseListenAddress(std::string_view text, PortReading reading);

// The one host name taken for listening, without a lookup: the IPv4 loopback.
inline constexpr std::string_view kLoopbackName = "localhost";
inline constexpr const char* kLoopbackAddress = "127.0.0.1";

// Whether the host of a URL form can be listened on as it is written: an IPv4 or IPv6 literal,
// or localhost. Any other name is refused (it is never looked up). On refusal `problem` says why.
bool isListenableHost(const ListenAddress& address, std::string& problem);

// "HOST:PORT", with the host in brackets when it is an IPv6 address ("[::1]:8080").
std::string formatHostPort(std::string_view host, unsigned port);

} // namespace qoru
