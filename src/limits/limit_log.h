// The log lines about single connections: a limit that acted on one (from the table of limits),
// and the other things that end a connection before it is served (a failed TLS handshake, an
// accept error). Each names the connection: "Connection KEY (PEER): WHAT" once it has a key,
// "Connection from PEER: WHAT" before.
//
// Many connections may be cut or refused at once, so the lines are rate-limited together: past
// kLinesPerWindow lines in a window of a second the rest are counted, and one line sums them up
// when the window ends, whether anything follows or not. A limit that acts on one connection
// without ending it (a refused subscribe) is written once per connection in kRepeatWindowSeconds,
// and then how often it acted meanwhile.
#pragma once

#include "burst_limit.h"
#include "limit_table.h"

#include <glib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qoru::limits {

// The connection a line is about.
struct Subject {
    uint32_t key = 0; // 0: not yet a WebSocket connection
    std::string peer;
};

class LimitLog {
public:
    // Lines written in one window; the rest of the window is counted.
    static constexpr unsigned kLinesPerWindow = BurstLimit::kLinesPerWindow;

    // `repeatWindowMicroseconds`: how long a limit that repeats is logged once per connection
    // (kRepeatWindowSeconds; tests shorten it).
    explicit LimitLog(int64_t repeatWindowMicroseconds = int64_t(kRepeatWindowSeconds) * G_USEC_PER_SEC);
    LimitLog(const LimitLog&) = delete;
    LimitLog& operator=(const LimitLog&) = delete;
    ~LimitLog();

    // Logs that `limit` acted on `subject`, with the row's text ("{}" replaced by `detail`). Any
    // thread; the summaries are written from the default main context.
    void limitActed(Limit limit, const Subject& subject, std::string_view detail = {});

    // Logs another line about a connection that ends before it is served, rate-limited with the
    // limits' lines.
    void connectionLine(const Subject& subject, std::string_view what);

    // Writes the pending summaries now and forgets every window (the server's stop; tests).
    void flush();

private:
    // One kind of line a summary counts: a limit's name, or "other".
    using Kind = const char*;

    struct Repeat {
        int64_t windowEnd = 0;
        unsigned held = 0;
        std::string peer;
    };

    // A line held back until a repeat window ends.
    struct Line {
        Limit limit;
        Subject subject;
        std::string what;
    };

    void write(Kind kind, const Subject& subject, const std::string& what);
    std::vector<Line> takeRepeats(bool all);
    void armRepeatTimer();
    static gboolean on_repeats_due(gpointer self);

    const int64_t m_repeatWindow;
    // The one window of a second for every line (its own lock); m_mutex guards the repeats.
    BurstLimit m_burst;
    std::mutex m_mutex;
    std::map<std::pair<Limit, uint32_t>, Repeat> m_repeats;
    guint m_repeatTimer = 0;
};

// The text of `limit`'s log line, "{}" replaced by `detail`.
std::string limitText(Limit limit, std::string_view detail = {});

// The library's one log of limits.
LimitLog& limitLog();

// Shorthands for limitLog()'s two kinds of line.
inline void logLimit(Limit limit, const Subject& subject, std::string_view detail = {})
{
    limitLog().limitActed(limit, subject, detail);
}
inline void logConnection(const Subject& subject, std::string_view what)
{
    limitLog().connectionLine(subject, what);
}

} // namespace qoru::limits
