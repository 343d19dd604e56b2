// Device events read from a file or from standard input, one JSON object a line, and sent to the
// event system as they arrive.
#pragma once

#include "glib_ptr.h"

#include <memory>
#include <string>

namespace qorud {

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

    void readNextLine();
    void handleLine(const char* line, gsize length);
    static void on_line_read(GObject* source, GAsyncResult* result, gpointer self);

    qoru::GRef<GDataInputStream> m_stream;
    qoru::GRef<GCancellable> m_cancellable;
    std::string m_name;
    unsigned m_lineNumber = 0;
};

} // namespace qorud
