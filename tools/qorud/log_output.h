// Where qorud's log lines go: standard error (the journal's stream under systemd), written so that
// the main loop never waits for whoever reads it. A line goes to the descriptor at once when it
// takes it; what it does not take waits in a bounded buffer that a watch on the main loop writes
// out once the descriptor is writable again. A line that does not fit is dropped and counted, and
// once the buffer has drained to half, one line says how many were dropped.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace qorud {

class LogOutput {
public:
    // What may wait for a slow reader: a burst of lines of every connection at once (the
    // connection lines are rate-limited, --verbose and --debug lines are not), some seconds of
    // --debug output, in memory that stays small beside the connections' own buffers. Past it
    // lines are dropped rather than held, so that a reader that stopped costs nothing more.
    static constexpr size_t kBufferBytes = 256 * 1024;

    // Writes to `fd`, which stays open: a descriptor of its own opened on the same pipe or
    // terminal, without blocking, or `fd` itself (a file never blocks; a socket is written
    // without waiting call by call).
    explicit LogOutput(int fd, size_t capacity = kBufferBytes);
    ~LogOutput();
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    // Writes `line` (ending with its newline) or buffers it, or drops it when it does not fit.
    // Any thread; the watch that writes the buffer out runs on the default main context.
    void write(std::string_view line);

    // Writes out what is buffered, waiting at most `timeoutMs` for the descriptor; for the exit,
    // and before a fatal message. Returns whether everything went out.
    bool flush(int timeoutMs);

    // Lines dropped since the last line that said so.
    uint64_t droppedNow();

private:
    enum class Kind { File, Socket, Stream };

    // Hands `data` to the descriptor; returns how much it took (0 when it takes nothing now), or
    // -1 once it is broken. Under the lock.
    gssize writeSome(std::string_view data);
    // Writes from the buffer until it is empty or the descriptor takes no more. Under the lock.
    void drain();
    // The dropped-lines line, once the buffer has room again. Under the lock.
    void noteDropped();
    void armWatch();
    static gboolean on_writable(gint fd, GIOCondition condition, gpointer self);

    const size_t m_capacity;
    int m_fd = -1;
    int m_ownFd = -1;        // opened here, closed with the object
    int m_restoreFlags = -1; // flags of `fd` to put back, when it had to be made non-blocking itself
    Kind m_kind = Kind::Stream;

    std::mutex m_mutex;
    std::string m_buffer;
    size_t m_sent = 0; // of m_buffer, already written
    bool m_dropping = false;
    uint64_t m_dropped = 0;
    bool m_broken = false;
    guint m_watch = 0;
};

// qorud's output on standard error.
LogOutput& logOutput();

// How a line is written for its reader.
struct LogLineStyle {
    bool journal = false; // the journal's stream: a syslog priority first, and no time (it keeps its own)
    bool colour = false;  // a terminal that shows colours: the level in colour
};

// The one form of every line qorud writes to its log, its own, the library's and libsoup's alike:
// "2026-12-26T08:16:44.123+01:00 qorud INFO: connection 1 opened ...", the local time with its
// date and zone to the millisecond, then the domain ("qoru" for the library's lines, which have
// none) and the level. Ends with a newline. With `style.journal`, a "<N>" priority instead of the
// time, which the journal adds itself (`time` may then be null).
std::string formatLogLine(GLogLevelFlags level, const char* domain, std::string_view message, GDateTime* time,
                          LogLineStyle style);

} // namespace qorud
