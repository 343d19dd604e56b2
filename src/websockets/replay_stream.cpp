// The replay stream (see replay_stream.h): the input half reads what was read ahead, then the
// wrapped input; the output half is the wrapped stream's own. The bytes read ahead are freed once
// they have all been read.
#include "replay_stream.h"

#include "glib_ptr.h"

#include <algorithm>
#include <cstring>

extern "C" {

// Reads are served from `ahead` while it is set and from `base` afterwards, and the null check on
// `ahead` is the only switch between the two. GObject hands out zero-filled memory and runs no C++
// constructors or destructors on it, so the members are plain pointers, released by hand in the
// finalizer.
struct QoruReplayInput {
    GInputStream parent;
    GPollableInputStream* base; // a reference
    std::string* ahead;         // what is still to be given back
    // Bytes of `ahead` already handed out; it stays below the string's size for as long as `ahead`
    // is set.
    size_t offset;
};
struct QoruReplayInputClass {
    GInputStreamClass parent_class;
};

// Holds one reference on the wrapped stream and one on the replaying input. Output and closing go
// to `base`; only the input half is replaced.
struct QoruReplayStream {
    GIOStream parent;
    GIOStream* base; // a reference
    GInputStream* input;
};
struct QoruReplayStreamClass {
    GIOStreamClass parent_class;
};

// Declared early because the type definition below names it when it registers the interface.
static void qoru_replay_input_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(QoruReplayInput, qoru_replay_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, qoru_replay_input_pollable_init))
G_DEFINE_TYPE(QoruReplayStream, qoru_replay_stream, G_TYPE_IO_STREAM)

} // extern "C"

namespace {

// A plain cast without a run-time check, valid because the parent instance is the first member.
// Callers must already know the type: here they are this class's own virtual functions and
// replayStreamNew.
QoruReplayInput* asInput(gpointer stream)
{
    return reinterpret_cast<QoruReplayInput*>(stream);
}

QoruReplayStream* asStream(gpointer stream)
{
    return G_TYPE_CHECK_INSTANCE_CAST(stream, qoru_replay_stream_get_type(), QoruReplayStream);
}

// The pointer alone can answer this, since replayStreamNew stores null for an empty string and
// readAhead frees the string with its last byte.
bool hasAhead(QoruReplayInput* input)
{
    return input->ahead != nullptr;
}

// Copies what is left of the bytes read ahead, as much as `count` takes.
gssize readAhead(QoruReplayInput* input, void* buffer, gsize count)
{
    // Needs `ahead` to be set; at least one byte is then left.
    size_t left = input->ahead->size() - input->offset;
    // A short read is allowed, so the rest of `count` is not filled from the wrapped input, which
    // might block. With 10 bytes ahead and a `count` of 4, the calls return 4, 4 and 2, and the
    // next one goes to `base`.
    size_t taken = std::min<size_t>(left, count);
    std::memcpy(buffer, input->ahead->data() + input->offset, taken);
    input->offset += taken;
    // Freeing at the last byte is what moves later reads on to `base`. If the empty string stayed,
    // the next read would return 0, which GIO takes for the end of the stream.
    if (input->offset == input->ahead->size()) {
        delete input->ahead;
        input->ahead = nullptr;
    }
    return gssize(taken);
}

} // namespace

extern "C" {

static void qoru_replay_input_init(QoruReplayInput*) {}

static void qoru_replay_input_finalize(GObject* object)
{
    QoruReplayInput* input = asInput(object);
    // Still set when the stream is dropped before everything was read back; otherwise null, which
    // delete accepts.
    delete input->ahead;
    g_clear_object(&input->base);
    G_OBJECT_CLASS(qoru_replay_input_parent_class)->finalize(object);
}

static gssize qoru_replay_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                     GError** error)
{
    QoruReplayInput* input = asInput(stream);
    if (hasAhead(input))
        return readAhead(input, buffer, count);
    // Only this path can block, fail or report the end of the stream; its error reaches the caller
    // unchanged.
    return g_input_stream_read(G_INPUT_STREAM(input->base), buffer, count, cancellable, error);
}

static gboolean qoru_replay_input_close(GInputStream*, GCancellable*, GError**)
{
    // The stream closes the wrapped one.
    return TRUE;
}

static void qoru_replay_input_class_init(QoruReplayInputClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = qoru_replay_input_finalize;
    GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
    input->read_fn = qoru_replay_input_read;
    input->close_fn = qoru_replay_input_close;
}

// Answers without asking `base`, so replayStreamNew must be given a stream whose input half can
// poll.
static gboolean qoru_replay_input_can_poll(GPollableInputStream*)
{
    return TRUE;
}

static gboolean qoru_replay_input_is_readable(GPollableInputStream* stream)
{
    QoruReplayInput* input = asInput(stream);
    // Bytes read ahead count as readable even when the wrapped input is idle. A peer that has sent
    // its whole request and waits for the answer sends nothing more, so asking `base` alone would
    // stall.
    return hasAhead(input) || g_pollable_input_stream_is_readable(input->base);
}

static GSource* qoru_replay_input_create_source(GPollableInputStream* stream, GCancellable* cancellable)
{
    QoruReplayInput* input = asInput(stream);
    if (hasAhead(input)) {
        GSource* source = g_pollable_source_new_full(stream, nullptr, cancellable);
        // The source has no child source that could wake it. A ready time of 0 lies in the past,
        // so the main loop dispatches it on its next turn.
        g_source_set_ready_time(source, 0);
        return source;
    }
    // The wrapped input's source becomes a child, so the callback is given this stream and not
    // `base`. The outer source watches the cancellable, which is why the inner one gets none, and
    // it takes its own reference on the child, so the local one can go.
    qoru::GUnique<GSource> base(g_pollable_input_stream_create_source(input->base, nullptr));
    return g_pollable_source_new_full(stream, base.get(), cancellable);
}

static gssize qoru_replay_input_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                                 GError** error)
{
    QoruReplayInput* input = asInput(stream);
    if (hasAhead(input))
        return readAhead(input, buffer, count);
    // This virtual function has no cancellable to pass on; GIO checks the caller's before it gets
    // here. When nothing has arrived, the would-block error of `base` is passed through.
    return g_pollable_input_stream_read_nonblocking(input->base, buffer, count, nullptr, error);
}

static void qoru_replay_input_pollable_init(GPollableInputStreamInterface* iface)
{
    iface->can_poll = qoru_replay_input_can_poll;
    iface->is_readable = qoru_replay_input_is_readable;
    iface->create_source = qoru_replay_input_create_source;
    iface->read_nonblocking = qoru_replay_input_read_nonblocking;
}

static void qoru_replay_stream_init(QoruReplayStream*) {}

// The references are dropped here and not in dispose, because GIOStream's dispose closes a stream
// that is still open, and that close needs `base`.
static void qoru_replay_stream_finalize(GObject* object)
{
    QoruReplayStream* self = asStream(object);
    g_clear_object(&self->input);
    g_clear_object(&self->base);
    G_OBJECT_CLASS(qoru_replay_stream_parent_class)->finalize(object);
}

static GInputStream* qoru_replay_stream_get_input_stream(GIOStream* stream)
{
    return asStream(stream)->input;
}

static GOutputStream* qoru_replay_stream_get_output_stream(GIOStream* stream)
{
    return g_io_stream_get_output_stream(asStream(stream)->base);
}

static gboolean qoru_replay_stream_close(GIOStream* stream, GCancellable* cancellable, GError** error)
{
    // Closes the wrapped stream as a whole, both halves with it. GIOStream's default would close
    // the two halves this stream returns, and the replaying input's close does nothing.
    return g_io_stream_close(asStream(stream)->base, cancellable, error);
}

// Closing the streams this wraps never waits on the peer, so the asynchronous form closes at once
// (GIOStream's own would close on a worker thread).
static void qoru_replay_stream_close_async(GIOStream* stream, int, GCancellable* cancellable,
                                           GAsyncReadyCallback callback, gpointer data)
{
    // The task keeps the stream alive until the callback has run. GTask defers a result returned
    // in the same main loop turn, so the callback does not run inside this call.
    auto task = qoru::adoptGRef(g_task_new(stream, cancellable, callback, data));
    qoru::GUniqueOut<GError> error;
    if (qoru_replay_stream_close(stream, cancellable, &error.out()))
        g_task_return_boolean(task.get(), TRUE);
    else
        g_task_return_error(task.get(), error.release());
}

static gboolean qoru_replay_stream_close_finish(GIOStream*, GAsyncResult* result, GError** error)
{
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void qoru_replay_stream_class_init(QoruReplayStreamClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = qoru_replay_stream_finalize;
    GIOStreamClass* stream = G_IO_STREAM_CLASS(klass);
    stream->get_input_stream = qoru_replay_stream_get_input_stream;
    stream->get_output_stream = qoru_replay_stream_get_output_stream;
    stream->close_fn = qoru_replay_stream_close;
    // close_finish unpacks the GTask that close_async makes, so the two have to be replaced
    // together.
    stream->close_async = qoru_replay_stream_close_async;
    stream->close_finish = qoru_replay_stream_close_finish;
}

} // extern "C"

namespace qoru {

GIOStream* replayStreamNew(GIOStream* base, std::string readAhead)
{
    g_return_val_if_fail(G_IS_IO_STREAM(base), nullptr);
    auto* input = asInput(g_object_new(qoru_replay_input_get_type(), nullptr));
    // The getter lends its pointer, so a reference is added for the finalizer to drop. The input
    // half must implement the pollable interface.
    input->base = G_POLLABLE_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(base)));
    // Empty becomes null to keep the rule hasAhead relies on; an empty string here would make the
    // first read look like the end of the stream.
    input->ahead = readAhead.empty() ? nullptr : new std::string(std::move(readAhead));
    auto* stream = asStream(g_object_new(qoru_replay_stream_get_type(), nullptr));
    stream->base = G_IO_STREAM(g_object_ref(base));
    // The reference from g_object_new moves into the stream, so none is added.
    stream->input = G_INPUT_STREAM(input);
    return G_IO_STREAM(stream);
}

GIOStream* replayStreamBase(GIOStream* stream)
{
    if (!stream || !G_TYPE_CHECK_INSTANCE_TYPE(stream, qoru_replay_stream_get_type()))
        return nullptr;
    return asStream(stream)->base;
}

} // namespace qoru
