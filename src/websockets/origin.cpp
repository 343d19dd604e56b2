#include "origin.h"

#include <qoru/qoru.h>
#include "glib_ptr.h"
#include "limits/limit_log.h"
#include "limits/settings.h"
#include "listener.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kSubprotocol = "jsonrpc";
constexpr const char* kSubprotocols[] = {kSubprotocol, nullptr};
// An entry of allowed-origins that lets every page connect.
constexpr const char* kAnyOrigin = "*";
constexpr const char* kLocalhost = "localhost";

uint16_t defaultPort(std::string_view scheme)
{
    return scheme == "https" || scheme == "wss" ? 443 : 80;
}

std::string lowered(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return g_ascii_tolower(c); });
    return lower;
}

// A port as browsers write it: 1 to 5 decimal digits, no sign, no leading 0, 1 to 65535.
std::optional<uint16_t> parsePort(std::string_view digits)
{
    if (digits.empty() || digits.size() > 5 || digits[0] == '0')
        return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (!g_ascii_isdigit(c))
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return uint16_t(value);
}

// A host of an authority: a bracketed IPv6 literal, or letters, digits, '.', '-' and '_' (names
// and IPv4 literals). Anything else ('@', '%', '/', spaces) is no host a browser sends.
bool isHost(std::string_view host)
{
    if (host.empty())
        return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr address;
        return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
    }
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_'; });
}

// "host" or "host:port" into its host and port; the port is null when none is written.
bool splitAuthority(std::string_view authority, std::string_view& host, std::optional<uint16_t>& port, bool& hasPort)
{
    size_t bracket = authority.rfind(']');
    size_t colon = authority.rfind(':');
    hasPort = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    host = hasPort ? authority.substr(0, colon) : authority;
    if (hasPort) {
        port = parsePort(authority.substr(colon + 1));
        if (!port)
            return false;
    }
    return isHost(host);
}

// The text of an IP literal `host` (brackets removed) in the form inet_ntop writes, or "" when
// it is no IP literal.
std::string canonicalAddress(const std::string& host)
{
    char text[INET6_ADDRSTRLEN] = {};
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
    in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return inet_ntop(AF_INET6, &v6, text, sizeof text) ? text : "";
    return {};
}

bool isLoopbackV4(const std::string& address)
{
    in_addr v4;
    return inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// How long the list of the device's addresses is taken as it was read: a burst of connections
// reads it once, and an address that an interface gains counts within a second.
constexpr int64_t kAddressesFreshMicroseconds = G_USEC_PER_SEC;

// The IP addresses of the device's interfaces, as inet_ntop writes them.
std::vector<std::string> readLocalAddresses()
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes = nullptr;
        if (entry->ifa_addr->sa_family == AF_INET)
            bytes = &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
        else if (entry->ifa_addr->sa_family == AF_INET6)
            bytes = &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        if (bytes && inet_ntop(entry->ifa_addr->sa_family, bytes, text, sizeof text) && !contains(addresses, text))
            addresses.emplace_back(text);
    }
    freeifaddrs(list);
    return addresses;
}

// The same, read again once it is older than kAddressesFreshMicroseconds (main-loop thread).
const std::vector<std::string>& localAddresses()
{
    static std::vector<std::string> addresses;
    static int64_t readAt = 0;
    int64_t now = g_get_monotonic_time();
    if (!readAt || now - readAt >= kAddressesFreshMicroseconds) {
        addresses = readLocalAddresses();
        readAt = now;
    }
    return addresses;
}

// The server as it stands: its listening address and port, whether it serves TLS, the device's
// addresses and the host's names.
qoru::ServerIdentity currentIdentity()
{
    qoru::ServerIdentity identity;
    identity.localAddresses = localAddresses();
    for (const std::string& name : qoru::settings().serverNames)
        identity.names.push_back(lowered(name));
    identity.pageScheme = qoru::acceptingWithTls() ? "https" : "http";
    GSocket* socket = qoru::acceptingSocket();
    auto local = qoru::adoptGRef(socket ? g_socket_get_local_address(socket, nullptr) : nullptr);
    // A Unix-domain socket serves no page of its own: pages behind a proxy come as allowed origins.
    if (local && G_IS_INET_SOCKET_ADDRESS(local.get())) {
        auto* inet = G_INET_SOCKET_ADDRESS(local.get());
        qoru::GUnique<char> address(g_inet_address_to_string(g_inet_socket_address_get_address(inet)));
        identity.port = g_inet_socket_address_get_port(inet);
        identity.pageHosts = qoru::pageHostsFor(address.get(), identity.localAddresses, identity.names);
    }
    return identity;
}

} // namespace

namespace qoru {

// How often header `name` occurs in `headers`.
unsigned headerCount(SoupMessageHeaders* headers, const char* name)
{
    struct Count {
        const char* name;
        unsigned count;
    } count = {name, 0};
    soup_message_headers_foreach(
        headers,
        [](const char* header, const char*, gpointer data) {
            auto* counting = static_cast<Count*>(data);
            if (g_ascii_strcasecmp(header, counting->name) == 0)
                ++counting->count;
        },
        &count);
    return count.count;
}

std::optional<Origin> parseOrigin(std::string_view text)
{
    size_t separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0)
        return std::nullopt;
    Origin origin;
    origin.scheme = lowered(text.substr(0, separator));
    if (!std::all_of(origin.scheme.begin(), origin.scheme.end(),
                     [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; }))
        return std::nullopt;
    std::string_view authority = text.substr(separator + 3);
    std::string_view host;
    std::optional<uint16_t> port;
    bool hasPort = false;
    if (!splitAuthority(authority, host, port, hasPort))
        return std::nullopt;
    origin.host = lowered(host);
    origin.port = hasPort ? *port : defaultPort(origin.scheme);
    return origin;
}

std::optional<std::string> parseHostHeader(std::string_view text)
{
    std::string_view host;
    std::optional<uint16_t> port;
    bool hasPort = false;
    if (!splitAuthority(text, host, port, hasPort))
        return std::nullopt;
    if (host.front() == '[')
        host = host.substr(1, host.size() - 2);
    return lowered(host);
}

bool isOwnHost(const std::string& host, const ServerIdentity& identity)
{
    if (host == kLocalhost || contains(identity.names, host))
        return true;
    std::string address = canonicalAddress(host);
    return !address.empty() && (isLoopbackV4(address) || contains(identity.localAddresses, address));
}

bool isAllowedOrigin(const Origin& origin, const ServerIdentity& identity, const std::vector<std::string>& allowed)
{
    if (!identity.pageScheme.empty() && origin.scheme == identity.pageScheme && origin.port == identity.port
        && contains(identity.pageHosts, origin.host))
        return true;
    for (const std::string& entry : allowed) {
        if (entry == kAnyOrigin)
            return true;
        std::optional<Origin> listed = parseOrigin(entry);
        if (listed && *listed == origin)
            return true;
    }
    return false;
}

std::vector<std::string> pageHostsFor(const std::string& address, const std::vector<std::string>& localAddresses,
                                      const std::vector<std::string>& names)
{
    std::vector<std::string> hosts;
    auto add = [&](const std::string& host) {
        if (!contains(hosts, host))
            hosts.push_back(host);
    };
    // Every interface: each address of the device, IPv6 ones in brackets as an origin writes them
    // (an IPv4-only socket, 0.0.0.0, cannot be reached at them). Pages that a socket cannot be
    // reached from never send their origin to it, so listing more is harmless.
    if (address == "0.0.0.0" || address == "::") {
        for (const std::string& local : localAddresses) {
            if (local.find(':') == std::string::npos)
                add(local);
            else if (address == "::")
                add("[" + local + "]");
        }
        add(kLocalhost);
    } else if (address.find(':') != std::string::npos) {
        add("[" + address + "]");
        if (address == "::1")
            add(kLocalhost);
    } else {
        add(address);
        if (address == "127.0.0.1")
            add(kLocalhost);
    }
    for (const std::string& name : names)
        add(name);
    return hosts;
}

unsigned hostRefusal(SoupMessage* message, const std::string& peer)
{
    const Settings& policy = settings();
    if (!policy.checkHost)
        return 0;
    SoupMessageHeaders* headers = message->request_headers;
    if (headerCount(headers, "Host") != 1) {
        limits::logConnection({0, peer}, "no Host header, or more than one, refused with 400");
        return SOUP_STATUS_BAD_REQUEST;
    }
    const char* host = soup_message_headers_get_one(headers, "Host");
    std::optional<std::string> name = parseHostHeader(host);
    if (name && isOwnHost(*name, currentIdentity()))
        return 0;
    limits::logLimit(limits::Limit::ServerNames, {0, peer}, host);
    return limits::limitRow(limits::Limit::ServerNames).code;
}

bool originAllowed(SoupMessage* message, const std::string& peer)
{
    const Settings& policy = settings();
    if (!policy.checkOrigin)
        return true;
    SoupMessageHeaders* headers = message->request_headers;
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (!origin)
        return true;
    if (headerCount(headers, "Origin") == 1) {
        std::optional<Origin> parsed = parseOrigin(origin);
        if (parsed && isAllowedOrigin(*parsed, currentIdentity(), policy.allowedOrigins))
            return true;
    }
    limits::logLimit(limits::Limit::AllowedOrigins, {0, peer}, soup_message_headers_get_list(headers, "Origin"));
    return false;
}

const char* const* subprotocolsFor(SoupMessage* message)
{
    const char* asked = soup_message_headers_get_one(message->request_headers, "Sec-WebSocket-Protocol");
    if (!asked)
        return nullptr;
    qoru::GUnique<char*> names(g_strsplit_set(asked, ", ", -1));
    for (char** name = names.get(); *name; ++name) {
        if (std::strcmp(*name, kSubprotocol) == 0)
            return kSubprotocols;
    }
    return nullptr;
}

} // namespace qoru

extern "C" {

QORU_API void qoru_set_allowed_origins(const char* const* origins)
{
    qoru::Settings& policy = qoru::settings();
    policy.allowedOrigins.clear();
    policy.checkOrigin = origins != nullptr;
    for (const char* const* origin = origins; origin && *origin; ++origin)
        policy.allowedOrigins.emplace_back(*origin);
}

} // extern "C"
