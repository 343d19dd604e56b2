// A line that is not an event is reported on standard error with its line number and skipped;
// blank lines are skipped silently. A line longer than kMaxEventLine is refused as it is read, so
// that it never takes more memory than that. The end of the input ends only the input.
#include "event_input.h"

#include <qoru/eventsys.h>

#include <gio/gunixinputstream.h>

#include <cstring>
#include <unistd.h>

namespace qorud {

std::unique_ptr<EventInput> EventInput::open(const std::string& file, std::string& error)
{
    if (file == "-") {
        auto stream = qoru::adoptGRef(g_unix_input_stream_new(STDIN_FILENO, FALSE));
        return std::unique_ptr<EventInput>(new EventInput(stream.get(), "standard input"));
    }

    auto gfile = qoru::adoptGRef(g_file_new_for_path(file.c_str()));
    qoru::GUniqueOut<GError> openError;
    auto stream = qoru::adoptGRef(G_INPUT_STREAM(g_file_read(gfile.get(), nullptr, &openError.out())));
    if (!stream) {
        error = file + ": " + openError->message;
        return nullptr;
    }
    return std::unique_ptr<EventInput>(new EventInput(stream.get(), file));
}

EventInput::EventInput(GInputStream* stream, std::string name)
    : m_stream(stream)
    , m_cancellable(qoru::adoptGRef(g_cancellable_new()))
    , m_name(std::move(name))
{
    readMore();
}

EventInput::~EventInput()
{
    // The pending read finishes as cancelled and no longer touches this object.
    g_cancellable_cancel(m_cancellable.get());
    if (m_paceTimer)
        g_source_remove(m_paceTimer);
}

void EventInput::readMore()
{
    g_input_stream_read_async(m_stream.get(), m_chunk, sizeof m_chunk, G_PRIORITY_DEFAULT, m_cancellable.get(),
                              on_read, this);
}

void EventInput::on_read(GObject* source, GAsyncResult* result, gpointer data)
{
    qoru::GUniqueOut<GError> error;
    gssize length = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error.out());
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;

    auto* self = static_cast<EventInput*>(data);
    if (error) {
        g_printerr("qorud: %s: %s\n", self->m_name.c_str(), error->message);
        return;
    }
    if (length == 0) {
        // The end of the input: a last line without a line end still counts.
        if (!self->m_line.empty() || self->m_overlong)
            self->endLine();
        return;
    }
    self->take(self->m_chunk, size_t(length));
    if (self->m_pace.behind())
        self->m_paceTimer = g_timeout_add(1, on_caught_up, self);
    else
        self->readMore();
}

// Reads on once the event system has caught up.
gboolean EventInput::on_caught_up(gpointer data)
{
    auto* self = static_cast<EventInput*>(data);
    if (self->m_pace.behind())
        return G_SOURCE_CONTINUE;
    self->m_paceTimer = 0;
    self->readMore();
    return G_SOURCE_REMOVE;
}

// Adds what was read to the current line, handling every line that it completes.
void EventInput::take(const char* data, size_t length)
{
    while (length > 0) {
        const char* newline = static_cast<const char*>(std::memchr(data, '\n', length));
        size_t part = newline ? size_t(newline - data) : length;
        if (!m_overlong) {
            if (m_line.size() + part > kMaxEventLine) {
                m_overlong = true;
                m_line.clear();
            } else {
                m_line.append(data, part);
            }
        }
        if (!newline)
            return;
        endLine();
        data += part + 1;
        length -= part + 1;
    }
}

void EventInput::endLine()
{
    ++m_lineNumber;
    if (m_overlong) {
        g_printerr("qorud: %s line %u: longer than %zu bytes, refused\n", m_name.c_str(), m_lineNumber, kMaxEventLine);
        m_overlong = false;
        return;
    }
    // Lines may end in "\n" or "\r\n".
    if (!m_line.empty() && m_line.back() == '\r')
        m_line.pop_back();
    handleLine(m_line.data(), m_line.size());
    m_line.clear();
}

void EventInput::handleLine(const char* line, size_t length)
{
    bool blank = true;
    for (size_t i = 0; i < length && blank; ++i)
        blank = g_ascii_isspace(line[i]);
    if (blank)
        return;

    qoru::GUniqueOut<GError> error;
    event* ev = event_from_json(line, gssize(length), &error.out());
    if (!ev) {
        g_printerr("qorud: %s line %u: %s\n", m_name.c_str(), m_lineNumber, error ? error->message : "not an event");
        return;
    }
    // The pace counts what its consumer will see: events with a first topic level.
    bool counted = event_get_value(ev, "topic0") != nullptr;
    event_system_send(ev);
    if (counted)
        m_pace.sent();
}

} // namespace qorud
