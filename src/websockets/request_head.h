// The head of an HTTP request as it arrives, read before libsoup's server parses it, so that a
// request that libsoup would cut off with a reset, hold until the handshake time-out or serve in a
// way it was not meant to be is answered at once with its status: 414 for a request target over
// max-url-length, 431 for a head over max-header-bytes or with more header lines than
// max-header-count, 400 for what no sound client sends (a TLS ClientHello on a plain port, two
// different Content-Length values, a Content-Length that is no number, Transfer-Encoding on a
// request that has no body, a body on an upgrade, two Sec-WebSocket-Key headers, a NUL byte or an
// encoded one in the path), 413 for a body over max-request-body (libsoup would hold it whole) or
// of a length not known in advance. No I/O: the handshake guard hands it what it reads.
#pragma once

#include "limits/limit_table.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qoru::ws {

struct HeadBounds {
    size_t maxHeaderBytes = 0;   // the whole head, request line and blank line included; 0: libsoup's own
    unsigned maxHeaderCount = 0; // header lines; 0: no bound
    size_t maxUrlLength = 0;     // the request target; 0: no bound
    size_t maxRequestBody = 0;   // the body a head announces, chunked ones refused; 0: no bound
};

// libsoup ends a connection without a status past a head of this size; the reader answers 431
// there when max-header-bytes is off.
inline constexpr size_t kLibsoupHeadBytes = 64 * 1024;

class RequestHeadReader {
public:
    struct Verdict {
        enum class Kind { More, Complete, Refused };
        Kind kind = Kind::More;
        unsigned status = 0;                // of a refusal
        std::optional<limits::Limit> limit; // the limit that refused, if one did
        std::string detail;                 // what was wrong, for the log
    };

    explicit RequestHeadReader(HeadBounds bounds);

    // Takes the next bytes read. Complete once the head is in (bytes() then holds it and whatever
    // came after it), Refused as soon as what has come is enough to refuse it.
    Verdict take(std::string_view more);

    // Every byte taken so far.
    const std::string& bytes() const { return m_bytes; }
    // The same, moved out: for the reader's last use.
    std::string takeBytes() { return std::move(m_bytes); }

private:
    static Verdict refuse(unsigned status, std::string detail);
    static Verdict refuseFor(limits::Limit limit, std::string detail);
    Verdict checkComplete() const;

    HeadBounds m_bounds;
    std::string m_bytes;
    size_t m_scanned = 0;
    size_t m_requestLineEnd = std::string::npos; // where its "\r\n" starts
    size_t m_lastLineEnd = 0;                    // the start of the last "\r\n" found
    unsigned m_headerLines = 0;
    size_t m_headEnd = 0; // past the blank line; 0 until then
};

// The reason phrase of `status`, also of those that libsoup 2.74 does not know (421, 431).
const char* statusPhrase(unsigned status);

// The response of a refusal with `status`: status line, "Connection: close", no body.
std::string refusalResponse(unsigned status);

} // namespace qoru::ws
