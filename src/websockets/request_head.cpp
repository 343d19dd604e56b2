// The request head as it arrives (see request_head.h). The bytes are scanned once each, as they
// come: a peer that sends its head a byte at a time costs no more than one that sends it whole.
#include "request_head.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <vector>

namespace qoru::ws {

namespace {

// tchar of RFC 9110: what a method and a header name are made of.
bool isTokenChar(char c)
{
    // GLib's ASCII test ignores the locale, so bytes from 0x80 up never count as letters.
    return g_ascii_isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text)
{
    // all_of is true for an empty range, hence the separate check.
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Finds the word anywhere, not only as a whole list item: `h2c, WebSocket` contains `websocket`.
bool containsNoCase(std::string_view text, std::string_view word)
{
    if (word.size() > text.size())
        return false;
    for (size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (equalsNoCase(text.substr(at, word.size()), word))
            return true;
    }
    return false;
}

// The most digits of a Content-Length taken as a number: 10^18 bytes is more than any body.
constexpr size_t kMaxLengthDigits = 18;

// The TLS record type of a handshake: the first byte of every ClientHello.
constexpr char kTlsHandshakeRecord = 0x16;

} // namespace

RequestHeadReader::RequestHeadReader(HeadBounds bounds)
    : m_bounds(bounds)
{
    // Both 0 and anything above 65536 become 65536, while 8192 stays. The bound is therefore never
    // 0 afterwards, and take() applies it without the "0 is off" check the other bounds need.
    if (!m_bounds.maxHeaderBytes || m_bounds.maxHeaderBytes > kLibsoupHeadBytes)
        m_bounds.maxHeaderBytes = kLibsoupHeadBytes;
}

RequestHeadReader::Verdict RequestHeadReader::refuse(unsigned status, std::string detail)
{
    Verdict verdict;
    verdict.kind = Verdict::Kind::Refused;
    verdict.status = status;
    verdict.detail = std::move(detail);
    return verdict;
}

RequestHeadReader::Verdict RequestHeadReader::refuseFor(limits::Limit limit, std::string detail)
{
    // The status comes from the limit's table row, so it is not repeated at the calls.
    Verdict verdict = refuse(limits::limitRow(limit).code, std::move(detail));
    verdict.limit = limit;
    return verdict;
}

RequestHeadReader::Verdict RequestHeadReader::take(std::string_view more)
{
    // Bytes handed over after the head is complete are not kept. A caller should treat any verdict
    // but More as final and stop calling.
    if (m_headEnd)
        return {Verdict::Kind::Complete};
    m_bytes.append(more);
    // Judged from the first byte, because a client that speaks another protocol may never send a
    // line end to wait for.
    if (!m_bytes.empty() && !isTokenChar(m_bytes[0])) {
        return refuse(SOUP_STATUS_BAD_REQUEST,
                      m_bytes[0] == kTlsHandshakeRecord ? "a TLS handshake on a plain port" : "not an HTTP request");
    }
    // The position is kept between calls, so no byte is scanned twice. Looking back into m_bytes
    // also finds a "\r\n" whose halves came in different calls.
    for (; m_scanned < m_bytes.size() && !m_headEnd; ++m_scanned) {
        char c = m_bytes[m_scanned];
        if (c == '\0')
            return refuse(SOUP_STATUS_BAD_REQUEST, "a NUL byte in the request head");
        // Only "\r\n" ends a line; a lone "\n" is passed over as an ordinary byte.
        if (c != '\n' || m_scanned == 0 || m_bytes[m_scanned - 1] != '\r')
            continue;
        size_t lineEnd = m_scanned - 1;
        // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the line ends start at 14, 23 and 25. The first
        // closes the request line, the second counts a header, and the third, two past the one
        // before, is the blank line and sets m_headEnd to 27.
        if (m_requestLineEnd == std::string::npos) {
            m_requestLineEnd = lineEnd;
        } else if (lineEnd == m_lastLineEnd + 2) {
            m_headEnd = m_scanned + 1;
        } else if (++m_headerLines > m_bounds.maxHeaderCount && m_bounds.maxHeaderCount) {
            return refuseFor(limits::Limit::MaxHeaderCount, std::to_string(m_bounds.maxHeaderCount));
        }
        m_lastLineEnd = lineEnd;
    }

    // The request target: from the first space to the next one, or to what has come so far.
    size_t lineLength = std::min(m_requestLineEnd, m_headEnd ? m_headEnd : m_bytes.size());
    // Until the request line has ended, m_requestLineEnd is npos and the minimum picks all that
    // has come.
    std::string_view line = std::string_view(m_bytes).substr(0, lineLength);
    size_t targetStart = line.find(' ');
    if (targetStart != std::string_view::npos && m_bounds.maxUrlLength) {
        std::string_view target = line.substr(targetStart + 1);
        // Without a second space the target runs to the end of what is there, so an overlong one
        // is refused while still arriving: "GET /abcdef" has a target of 7 and fails a bound of 5
        // at once. This check precedes the one on the head's size, so a long target is reported as
        // such.
        target = target.substr(0, target.find(' '));
        if (target.size() > m_bounds.maxUrlLength)
            return refuseFor(limits::Limit::MaxUrlLength, std::to_string(m_bounds.maxUrlLength));
    }
    // Once the head has ended, body bytes that came with it no longer count against the bound.
    size_t headBytes = m_headEnd ? m_headEnd : m_bytes.size();
    if (headBytes > m_bounds.maxHeaderBytes)
        return refuseFor(limits::Limit::MaxHeaderBytes, std::to_string(m_bounds.maxHeaderBytes));
    if (!m_headEnd)
        return {Verdict::Kind::More};
    return checkComplete();
}

// Called only when m_headEnd is set, which implies that m_requestLineEnd is too. It sees the whole
// head at once, since its checks compare headers with each other.
RequestHeadReader::Verdict RequestHeadReader::checkComplete() const
{
    auto bad = [](std::string detail) { return refuse(SOUP_STATUS_BAD_REQUEST, std::move(detail)); };
    std::string_view head = std::string_view(m_bytes).substr(0, m_headEnd);
    std::string_view requestLine = head.substr(0, m_requestLineEnd);
    size_t methodEnd = requestLine.find(' ');
    if (methodEnd == std::string_view::npos)
        return bad("no request line");
    std::string_view method = requestLine.substr(0, methodEnd);
    std::string_view target = requestLine.substr(methodEnd + 1);
    target = target.substr(0, target.find(' '));
    if (!isToken(method) || target.empty())
        return bad("no request line");
    if (target.find("%00") != std::string_view::npos)
        return bad("an encoded NUL in the path");

    std::vector<std::string_view> lengths;
    bool transferEncoding = false;
    bool upgrade = false;
    unsigned keys = 0;
    size_t at = m_requestLineEnd + 2;
    // The last two bytes of the head are the blank line, so stopping there keeps it from being
    // read as a field. For a head without headers the loop does not run.
    while (at < m_headEnd - 2) {
        // Always found, because every line in the head ends with "\r\n".
        size_t end = head.find("\r\n", at);
        std::string_view field = head.substr(at, end - at);
        at = end + 2;
        size_t colon = field.find(':');
        // A line that continues the one before (obsolete folding) or has no name is refused, as
        // servers that read it differently could be told two requests apart.
        if (colon == std::string_view::npos || !isToken(field.substr(0, colon)))
            return bad("a header line that is no header");
        std::string_view name = field.substr(0, colon);
        std::string_view value = trimmed(field.substr(colon + 1));
        if (equalsNoCase(name, "Content-Length")) {
            // Splits a list value so that repeats within one header are compared like repeated
            // headers: "5, 5" gives two entries. Using <= makes an empty value, or the end of
            // "5,", yield an empty entry, which is refused below as no number.
            for (size_t from = 0; from <= value.size();) {
                size_t comma = std::min(value.find(',', from), value.size());
                lengths.push_back(trimmed(value.substr(from, comma - from)));
                from = comma + 1;
            }
        } else if (equalsNoCase(name, "Transfer-Encoding")) {
            transferEncoding = true;
        } else if (equalsNoCase(name, "Upgrade")) {
            // Once set it stays set, so a later Upgrade header naming something else does not undo
            // it.
            upgrade = upgrade || containsNoCase(value, "websocket");
        } else if (equalsNoCase(name, "Sec-WebSocket-Key")) {
            ++keys;
        }
    }

    uint64_t length = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::string_view text = lengths[i];
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isdigit(c); }))
            return bad("a Content-Length that is no number");
        // 18 digits always fit in 64 bits, so the conversion below cannot overflow. Leading zeros
        // count as digits too.
        if (text.size() > kMaxLengthDigits)
            return bad("a Content-Length too large");
        // The view is not NUL-terminated, so the digits are copied for the C function.
        uint64_t value = g_ascii_strtoull(std::string(text).c_str(), nullptr, 10);
        // Equal repeats pass and differing ones do not: "5, 5" gives 5, "5, 6" is refused. The
        // first entry has nothing to be compared with.
        if (i > 0 && value != length)
            return bad("two different Content-Length values");
        length = value;
    }
    bool noBody = upgrade || method == "GET" || method == "HEAD";
    if (transferEncoding && noBody)
        return bad("Transfer-Encoding on a request without a body");
    if (transferEncoding && !lengths.empty())
        return bad("both Transfer-Encoding and Content-Length");
    // An upgrade that states a length of 0 is let through.
    if (upgrade && length > 0)
        return bad("a body on an upgrade request");
    if (keys > 1)
        return bad("two Sec-WebSocket-Key headers");
    // Comes last, so a malformed head gets its 400 before its size matters. A body sent with
    // Transfer-Encoding has no length known in advance, so any bound refuses it.
    if (m_bounds.maxRequestBody && (transferEncoding || length > m_bounds.maxRequestBody))
        return refuseFor(limits::Limit::MaxRequestBody, {});
    return {Verdict::Kind::Complete};
}

const char* statusPhrase(unsigned status)
{
    switch (status) {
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return soup_status_get_phrase(status);
    }
}

std::string refusalResponse(unsigned status)
{
    // The zero length tells the client that the answer ends with its head, with no body to wait
    // for.
    return "HTTP/1.1 " + std::to_string(status) + " " + statusPhrase(status)
        + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

} // namespace qoru::ws
