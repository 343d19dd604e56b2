// A line that is not an event is reported on standard error with its line number and skipped;
// blank lines are skipped silently. The end of the input ends only the input.
#include "event_input.h"

#include <qoru/eventsys.h>

#include <gio/gunixinputstream.h>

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
    : m_stream(qoru::adoptGRef(g_data_input_stream_new(stream)))
    , m_cancellable(qoru::adoptGRef(g_cancellable_new()))
    , m_name(std::move(name))
{
    // Lines may end in "\n" or "\r\n".
    g_data_input_stream_set_newline_type(m_stream.get(), G_DATA_STREAM_NEWLINE_TYPE_ANY);
    readNextLine();
}

EventInput::~EventInput()
{
    // The pending read finishes as cancelled and no longer touches this object.
    g_cancellable_cancel(m_cancellable.get());
}

void EventInput::readNextLine()
{
    g_data_input_stream_read_line_async(m_stream.get(), G_PRIORITY_DEFAULT, m_cancellable.get(), on_line_read, this);
}

void EventInput::on_line_read(GObject* source, GAsyncResult* result, gpointer data)
{
    gsize length = 0;
    qoru::GUniqueOut<GError> error;
    qoru::GUnique<char> line(
        g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error.out()));
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;

    auto* self = static_cast<EventInput*>(data);
    if (error) {
        g_printerr("qorud: %s: %s\n", self->m_name.c_str(), error->message);
        return;
    }
    if (!line)
        return; // the end of the input

    self->handleLine(line.get(), length);
    self->readNextLine();
}

void EventInput::handleLine(const char* line, gsize length)
{
    ++m_lineNumber;
    bool blank = true;
    for (gsize i = 0; i < length && blank; ++i)
        blank = g_ascii_isspace(line[i]);
    if (blank)
        return;

    qoru::GUniqueOut<GError> error;
    event* ev = event_from_json(line, gssize(length), &error.out());
    if (!ev) {
        g_printerr("qorud: %s line %u: %s\n", m_name.c_str(), m_lineNumber, error ? error->message : "not an event");
        return;
    }
    event_system_send(ev);
}

} // namespace qorud
