// Log lines rate-limited in bursts, the one rule of the library's lines about limits and of qorud's
// lines about connections: at most kLinesPerWindow lines in a window of a second that opens with
// the first line; the rest are counted by kind, and one line sums them up when the window ends,
// written by a timer whether anything follows or not ("5 more WHAT in the last second (kind 5)").
// A line that comes after the window has ended, before its timer ran, writes the summary first.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qoru {

class BurstLimit {
public:
    static constexpr unsigned kLinesPerWindow = 10;
    static constexpr int64_t kWindowMicroseconds = G_USEC_PER_SEC;

    using Writer = std::function<void(const std::string& line)>;
    using Clock = int64_t (*)();

    // Lines and summaries go to `writer`; `what` names the held lines in the summary.
    // `windowMicroseconds`: the window's length; `clock`: the monotonic time in microseconds
    // (tests shorten the one and set the other).
    BurstLimit(Writer writer, std::string what, int64_t windowMicroseconds = kWindowMicroseconds,
               Clock clock = g_get_monotonic_time);
    ~BurstLimit();
    BurstLimit(const BurstLimit&) = delete;
    BurstLimit& operator=(const BurstLimit&) = delete;

    // Writes `line`, a line of `kind` ("opened", "max-connections", ...), or counts it. Any thread; the
    // summaries are written from the default main context.
    void write(const char* kind, const std::string& line);

    // Writes the pending summary now and closes the window (the daemon's stop, whose main loop
    // has ended).
    void flush();

private:
    std::string takeSummary();
    static gboolean on_window_end(gpointer self);

    const Writer m_writer;
    const std::string m_what;
    const int64_t m_window;
    const Clock m_clock;
    std::mutex m_mutex;
    int64_t m_windowEnd = 0; // 0: no window open
    unsigned m_lines = 0;
    std::map<std::string, unsigned> m_held; // per kind, in this window
    unsigned m_heldTotal = 0;
    guint m_timer = 0;
};

} // namespace qoru
