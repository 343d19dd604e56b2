#include "origin.h"

#include <qoru/qoru.h>
#include "glib_ptr.h"
#include "limits/limit_log.h"
#include "limits/settings.h"

#include <cstring>

namespace {

constexpr const char* kSubprotocol = "jsonrpc";
constexpr const char* kSubprotocols[] = {kSubprotocol, nullptr};
// An entry of allowed-origins that lets every page connect.
constexpr const char* kAnyOrigin = "*";

uint16_t defaultPort(std::string_view scheme)
{
    return scheme == "https" || scheme == "wss" ? 443 : 80;
}

// "host:port", "host", "[v6]:port" into the host (lower case, brackets kept) and the port.
bool splitHostPort(std::string_view text, uint16_t fallback, std::string& host, uint16_t& port)
{
    size_t colon = text.rfind(':');
    size_t bracket = text.rfind(']');
    port = fallback;
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        std::string digits(text.substr(colon + 1));
        char* end = nullptr;
        guint64 value = g_ascii_strtoull(digits.c_str(), &end, 10);
        if (digits.empty() || *end || value > 65535)
            return false;
        port = uint16_t(value);
        text = text.substr(0, colon);
    }
    if (text.empty())
        return false;
    qoru::GUnique<char> lower(g_ascii_strdown(text.data(), gssize(text.size())));
    host = lower.get();
    return true;
}

// Origins compare without case and without a trailing "/".
std::string normalised(const char* origin)
{
    std::string text(origin);
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    qoru::GUnique<char> lower(g_ascii_strdown(text.c_str(), -1));
    return lower.get();
}

} // namespace

namespace qoru {

bool sameOrigin(const char* origin, const char* host)
{
    if (!origin || !host)
        return false;
    std::string_view text(origin);
    size_t separator = text.find("://");
    if (separator == std::string_view::npos)
        return false;
    std::string_view scheme = text.substr(0, separator);
    std::string_view authority = text.substr(separator + 3);
    if (authority.find('/') != std::string_view::npos || authority.find('@') != std::string_view::npos)
        return false;

    uint16_t fallback = defaultPort(scheme);
    std::string originHost, requestHost;
    uint16_t originPort = 0, requestPort = 0;
    return splitHostPort(authority, fallback, originHost, originPort)
        && splitHostPort(host, fallback, requestHost, requestPort) && originHost == requestHost
        && originPort == requestPort;
}

bool originAllowed(SoupMessage* message, const std::string& peer)
{
    const Settings& policy = settings();
    if (!policy.checkOrigin)
        return true;
    const char* origin = soup_message_headers_get_one(message->request_headers, "Origin");
    if (!origin)
        return true;
    if (sameOrigin(origin, soup_message_headers_get_one(message->request_headers, "Host")))
        return true;
    std::string wanted = normalised(origin);
    for (const std::string& allowed : policy.allowedOrigins) {
        if (allowed == kAnyOrigin || normalised(allowed.c_str()) == wanted)
            return true;
    }
    limits::logLimit(limits::Limit::AllowedOrigins, {0, peer}, origin);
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
