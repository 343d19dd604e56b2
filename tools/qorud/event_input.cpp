// A line that is not an event is reported on standard error with its line number and skipped;
// blank lines are skipped silently. A line longer than kMaxEventLine is refused as it is read, so
// that it never takes more memory than that. The end of the input ends only the input.
#include "event_input.h"

#include <qoru/eventsys.h>

#include <gio/gunixinputstream.h>
#include <glib-unix.h>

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
    qoru::destroySource(m_watch);
    if (m_paceTimer)
        g_source_remove(m_paceTimer);
}

void EventInput::readMore()
{
    if (G_IS_UNIX_INPUT_STREAM(m_stream.get())
        && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(m_stream.get()))) {
        m_watch = g_unix_fd_source_new(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(m_stream.get())), G_IO_IN);
        g_source_set_callback(m_watch, G_SOURCE_FUNC(on_readable), this, nullptr);
        // GLib takes the descriptor of a source that may not recurse out of the loop's set for
        // each dispatch and puts it back afterwards, waking its own loop both times. Nothing runs
        // the main loop from inside the callback, so it may.
        g_source_set_can_recurse(m_watch, TRUE);
        g_source_attach(m_watch, nullptr);
        return;
    }
    g_input_stream_read_async(m_stream.get(), m_chunk, sizeof m_chunk, G_PRIORITY_DEFAULT, m_cancellable.get(), on_read,
                              this);
}

gboolean EventInput::on_readable(int, GIOCondition, gpointer data)
{
    auto* self = static_cast<EventInput*>(data);
    qoru::GUniqueOut<GError> error;
    gssize length = g_pollable_input_stream_read_nonblocking(
        G_POLLABLE_INPUT_STREAM(self->m_stream.get()), self->m_chunk, sizeof self->m_chunk, nullptr, &error.out());
    if (length < 0 && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        return G_SOURCE_CONTINUE;
    bool more = self->handleRead(length, error.get());
    // Reading on, or waiting for the event system to catch up: the watch goes in both cases.
    if (more && !self->m_paceTimer)
        return G_SOURCE_CONTINUE;
    qoru::destroySource(self->m_watch);
    return G_SOURCE_REMOVE;
}

void EventInput::on_read(GObject* source, GAsyncResult* result, gpointer data)
{
    qoru::GUniqueOut<GError> error;
    gssize length = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error.out());
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    auto* self = static_cast<EventInput*>(data);
    if (self->handleRead(length, error.get()) && !self->m_paceTimer)
        self->readMore();
}

bool EventInput::handleRead(gssize length, GError* error)
{
    if (error) {
        g_printerr("qorud: %s: %s\n", m_name.c_str(), error->message);
        return false;
    }
    if (length == 0) {
        // The end of the input: a last line without a line end still counts.
        if (!m_line.empty() || m_overlong)
            endLine();
        return false;
    }
    take(m_chunk, size_t(length));
    if (m_pace.behind())
        m_paceTimer = g_timeout_add(1, on_caught_up, this);
    return true;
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
    m_pace.send(ev);
}

} // namespace qorud
