// Device events read from a file or from standard input, one JSON object a line, and sent to the
// event system as they arrive.
#pragma once

#include "event_pace.h"
#include "glib_ptr.h"

#include <cstddef>
#include <memory>
#include <string>

namespace qorud {

// Bytes of one event line, its line end not counted. One event becomes one notification of about
// the same size for every subscriber, and many WebSocket peers drop a connection whose message
// passes 1 MiB; a real event is a few hundred bytes, so 64 KiB leaves room and keeps every
// notification far below that.
constexpr size_t kMaxEventLine = 64 * 1024;

class EventInput {
public:
    // Opens `file` ("-": standard input) and starts reading on the main loop. Returns null with
    // `error` set when the file cannot be opened.
    static std::unique_ptr<EventInput> open(const std::string& file, std::string& error);

    // Stops reading; nothing is sent afterwards.
    ~EventInput();
    EventInput(const EventInput&) = delete;
    EventInput& operator=(const EventInput&) = delete;

private:
    EventInput(GInputStream* stream, std::string name);

    void readMore();
    // A read's outcome: false once nothing more is to be read (the end, an error).
    bool handleRead(gssize length, GError* error);
    void take(const char* data, size_t length);
    void endLine();
    void handleLine(const char* line, size_t length);
    static void on_read(GObject* source, GAsyncResult* result, gpointer self);
    static gboolean on_readable(int fd, GIOCondition condition, gpointer self);
    static gboolean on_caught_up(gpointer self);

    qoru::GRef<GInputStream> m_stream;
    qoru::GRef<GCancellable> m_cancellable;
    std::string m_name;
    unsigned m_lineNumber = 0;
    std::string m_line;      // the line read so far, never longer than kMaxEventLine
    bool m_overlong = false; // the current line passed the limit: the rest of it is dropped
    // A pipe or terminal is watched by one source for as long as it is read: an asynchronous read
    // would add its descriptor to the main loop and remove it again for every chunk, and GLib
    // wakes its own loop for each such change, a turn of the loop over every connection's sources
    // on the way of each event. A stream that cannot be polled (a file) is read asynchronously.
    GSource* m_watch = nullptr;
    char m_chunk[8192];
    EventPace m_pace; // reading waits while the event system is far behind
    guint m_paceTimer = 0;
};

} // namespace qorud
