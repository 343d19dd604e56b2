// The pure parts of the Unix-socket path: cutting its address, finding the end of the server's
// response head and parsing that head. No I/O happens here.
#include "wsclient_internal.h"

#include <climits>
#include <cstdlib>

namespace qoru::wsc {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kDefaultRequestPath = "/";

std::string_view dropTrailingCr(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// libsoup takes only header names and values that HTTP allows; anything else from the peer is
// left out rather than handed on as a programming error. A NUL byte would cut the C string that
// libsoup gets, so it is refused in both.
constexpr std::string_view kBadInName{" \t\r\n\0", 5};
constexpr std::string_view kBadInValue{"\r\n\0", 3};

bool isAcceptableHeader(std::string_view name, std::string_view value)
{
    return !name.empty() && name.find_first_of(kBadInName) == std::string_view::npos
        && value.find_first_of(kBadInValue) == std::string_view::npos;
}

unsigned parseStatusCode(std::string_view text)
{
    std::string digits(text);
    long code = strtol(digits.c_str(), nullptr, 10);
    if (code < 0 || code > INT_MAX)
        return 0;
    return unsigned(code);
}

void parseHeaderLines(std::string_view lines, ResponseHead& head)
{
    while (!lines.empty()) {
        size_t end = lines.find('\n');
        std::string_view line = dropTrailingCr(lines.substr(0, end));
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);

        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        size_t start = value.find_first_not_of(" \t");
        value = start == std::string_view::npos ? std::string_view() : value.substr(start);
        if (!isAcceptableHeader(name, value))
            continue;
        head.headers.emplace_back(name, value);
    }
}

} // namespace

UnixAddress splitUnixAddress(std::string_view address)
{
    if (address.substr(0, kUnixPrefix.size()) == kUnixPrefix)
        address.remove_prefix(kUnixPrefix.size());
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon + 1 == address.size())
        return {std::string(address.substr(0, colon)), std::string(kDefaultRequestPath)};
    return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

std::optional<size_t> findResponseHeadEnd(std::string_view data)
{
    for (size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
        size_t next = lf + 1;
        if (next < data.size() && data[next] == '\r')
            ++next;
        if (next < data.size() && data[next] == '\n')
            return next + 1;
    }
    return std::nullopt;
}

ResponseHead parseResponseHead(std::string_view data)
{
    ResponseHead head;
    size_t lineEnd = data.find('\n');
    std::string_view statusLine = data.substr(0, lineEnd);

    size_t firstSpace = statusLine.find(' ');
    if (firstSpace == std::string_view::npos)
        return head;
    head.hasStatus = true;
    head.code = parseStatusCode(statusLine.substr(firstSpace + 1));

    size_t secondSpace = statusLine.find(' ', firstSpace + 1);
    if (secondSpace == std::string_view::npos)
        return head;
    head.reason = std::string(dropTrailingCr(statusLine.substr(secondSpace + 1)));
    if (lineEnd == std::string_view::npos)
        return head;

    parseHeaderLines(data.substr(lineEnd + 1), head);
    return head;
}

void applyResponseHead(const ResponseHead& head, SoupMessage* msg)
{
    // Code 0 is no status at all: the message keeps none, and the handshake check refuses it.
    if (head.hasStatus && head.code) {
        if (head.reason)
            soup_message_set_status_full(msg, head.code, head.reason->c_str());
        else
            soup_message_set_status(msg, head.code);
    }
    for (const auto& [name, value] : head.headers)
        soup_message_headers_append(msg->response_headers, name.c_str(), value.c_str());
}

} // namespace qoru::wsc
