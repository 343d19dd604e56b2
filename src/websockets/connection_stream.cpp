// A connection's own stream (see connection_stream.h): three GObject types, the GIOStream and its
// pollable input and output streams, over one C++ state object that the GIOStream owns.
#include "connection_stream.h"

#include "glib_ptr.h"
#include "limits/limits_log.h"
#include "limits/settings.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace {

constexpr guint8 kOpcodeMask = 0x0f;
constexpr guint8 kControlBit = 0x08;
constexpr guint8 kFinBit = 0x80;
constexpr guint8 kOpcodeContinuation = 0x0;
constexpr guint8 kOpcodeText = 0x1;
constexpr guint8 kOpcodePing = 0x9;
constexpr guint8 kOpcodePong = 0xa;
constexpr guint8 kOpcodeClose = 0x8;
constexpr size_t kMaxHeaderSize = 14;

constexpr guint16 kCloseTooBig = 1009;
constexpr const char* kTooBigReason = "message over max-message-size";

// How long closing waits for the socket to take what is still buffered; a peer that reads
// nothing meanwhile loses it. libsoup waits as long for a peer's close frame.
constexpr guint kCloseFlushSeconds = 5;

// The buffer is moved to its start once this much of it has been sent; an empty buffer keeps at
// most this much memory (a thousand idle connections should not hold a burst's worth each).
constexpr size_t kCompactAfter = 64 * 1024;
constexpr size_t kKeepCapacity = 4 * 1024;

class StreamState;

} // namespace

// ---- GObject types -------------------------------------------------------------------------------

extern "C" {

struct QoruConnStream {
    GIOStream parent;
    StreamState* state;
    GInputStream* input;
    GOutputStream* output;
};
struct QoruConnStreamClass {
    GIOStreamClass parent;
};

struct QoruConnInput {
    GInputStream parent;
    StreamState* state;
};
struct QoruConnInputClass {
    GInputStreamClass parent;
};

struct QoruConnOutput {
    GOutputStream parent;
    StreamState* state;
};
struct QoruConnOutputClass {
    GOutputStreamClass parent;
};

static void qoru_conn_input_pollable_init(GPollableInputStreamInterface* iface);
static void qoru_conn_output_pollable_init(GPollableOutputStreamInterface* iface);

G_DEFINE_TYPE(QoruConnStream, qoru_conn_stream, G_TYPE_IO_STREAM)
G_DEFINE_TYPE_WITH_CODE(QoruConnInput, qoru_conn_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, qoru_conn_input_pollable_init))
G_DEFINE_TYPE_WITH_CODE(QoruConnOutput, qoru_conn_output, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM, qoru_conn_output_pollable_init))

} // extern "C"

namespace {

// A pollable source of `stream` that fires at once.
GSource* readyNowSource(gpointer stream, GCancellable* cancellable)
{
    GSource* source = g_pollable_source_new_full(stream, nullptr, cancellable);
    g_source_set_ready_time(source, 0);
    return source;
}

int64_t monotonicSeconds()
{
    return g_get_monotonic_time() / G_USEC_PER_SEC;
}

class StreamState final : public qoru::ConnectionStream {
public:
    StreamState(GIOStream* base, std::string peer)
        : m_base(G_IO_STREAM(g_object_ref(base)))
        , m_baseInput(G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(base)))
        , m_baseOutput(G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(base)))
        , m_peer(std::move(peer))
    {
    }

    ~StreamState() override
    {
        stopWriteSource();
        stopCloseTimer();
        g_clear_error(&m_writeError);
        g_object_unref(m_base);
    }

    GPollableInputStream* baseInput() const { return m_baseInput; }

    // What tells that the wrapped stream has input: the socket itself for a plain connection (the
    // socket stream's own source would only wrap the socket's: one source less per connection in
    // every turn of the main loop), the wrapped stream's source otherwise.
    GSource* createBaseInputSource() const
    {
        if (G_IS_SOCKET_CONNECTION(m_base))
            return g_socket_create_source(g_socket_connection_get_socket(G_SOCKET_CONNECTION(m_base)), G_IO_IN, nullptr);
        return g_pollable_input_stream_create_source(m_baseInput, nullptr);
    }

    // ---- qoru::ConnectionStream
    void setKey(uint32_t key) override { m_key = key; }
    uint32_t key() const override { return m_key; }
    const std::string& peer() const override { return m_peer; }

    void beginBatch(size_t expectedBytes) override
    {
        if (!m_batchDepth++ && expectedBytes)
            m_buffer.reserve(m_buffer.size() + expectedBytes);
    }
    void endBatch() override
    {
        if (m_batchDepth && --m_batchDepth == 0)
            flush();
    }

    size_t unsentBytes() const override { return m_buffer.size() - m_bufferSent; }

    void callWhenFlushed(void (*flushed)(uint32_t key)) override { m_flushed = flushed; }

    void writeTextFrame(const char* text, size_t length) override
    {
        if (m_writeError || m_ownCloseSent)
            return;
        guint8 header[10];
        size_t headerSize = 2;
        header[0] = kFinBit | kOpcodeText;
        if (length < 126) {
            header[1] = guint8(length);
        } else if (length < 65536) {
            header[1] = 126;
            header[2] = guint8(length >> 8);
            header[3] = guint8(length & 0xff);
            headerSize = 4;
        } else {
            header[1] = 127;
            for (int i = 0; i < 8; ++i)
                header[2 + i] = guint8((uint64_t(length) >> (56 - 8 * i)) & 0xff);
            headerSize = 10;
        }
        append(header, headerSize, reinterpret_cast<const guint8*>(text), length);
        if (!m_batchDepth)
            flush();
    }

    void discardUnsent() override
    {
        // The first frame not wholly sent is kept if the socket has taken part of it already.
        uint64_t keepUntil = m_totalSent;
        if (!m_frameEnds.empty() && m_totalSent > m_frameStartBeforeQueue)
            keepUntil = m_frameEnds.front();
        m_buffer.resize(m_bufferSent + size_t(keepUntil - m_totalSent));
        while (!m_frameEnds.empty() && m_frameEnds.back() > keepUntil)
            m_frameEnds.pop_back();
    }

    int64_t lastPongTime() const override { return m_lastPong; }
    int64_t outstandingPingTime() const override { return m_pingSince; }

    // ---- output stream
    gssize write(const void* data, gsize count, GError** error)
    {
        if (m_writeError) {
            g_propagate_error(error, g_error_copy(m_writeError));
            return -1;
        }
        if (!count)
            return 0;
        // Once the stream has sent a close frame of its own, nothing may follow it on the wire.
        if (m_ownCloseSent)
            return gssize(count);

        auto* bytes = static_cast<const guint8*>(data);
        // libsoup hands over one whole frame per call, since every call takes all it is given.
        if ((bytes[0] & kOpcodeMask) == kOpcodePing && !m_pingSince)
            m_pingSince = monotonicSeconds();
        append(bytes, count);
        if (!m_batchDepth)
            flush();
        return gssize(count);
    }

    // ---- input stream
    gssize read(void* buffer, gsize count, bool blocking, GCancellable* cancellable, GError** error)
    {
        if (m_inputEnded)
            return 0;
        gssize got = blocking ? g_input_stream_read(G_INPUT_STREAM(m_baseInput), buffer, count, cancellable, error)
                              : g_pollable_input_stream_read_nonblocking(m_baseInput, buffer, count, cancellable, error);
        if (got <= 0)
            return got;
        size_t passed = scan(static_cast<const guint8*>(buffer), size_t(got));
        if (passed < size_t(got))
            m_inputEnded = true;
        return gssize(passed);
    }

    bool inputEnded() const { return m_inputEnded; }

    // ---- closing, on the main-loop thread
    void startClose(GTask* task)
    {
        m_closeTask = task;
        if (m_writeError || !unsentBytes()) {
            closeBase();
            return;
        }
        flush();
        if (m_closeTask && !m_closeTimer)
            m_closeTimer = g_timeout_add_seconds(kCloseFlushSeconds, on_close_timeout, this);
    }

    gboolean closeNow(GCancellable* cancellable, GError** error)
    {
        flush();
        dropBuffer();
        return g_io_stream_close(m_base, cancellable, error);
    }

private:
    // One whole frame, its header and its payload (or all of it in `head`).
    void append(const guint8* head, size_t headSize, const guint8* payload = nullptr, size_t payloadSize = 0)
    {
        m_buffer.insert(m_buffer.end(), head, head + headSize);
        m_buffer.insert(m_buffer.end(), payload, payload + payloadSize);
        m_frameEnds.push_back(m_totalSent + unsentBytes());
    }

    // Forgets everything that waits, a frame taken in part included: nothing more goes out.
    void dropBuffer()
    {
        m_buffer.clear();
        m_bufferSent = 0;
        m_frameEnds.clear();
    }

    void forgetSentFrames()
    {
        while (!m_frameEnds.empty() && m_frameEnds.front() <= m_totalSent) {
            m_frameStartBeforeQueue = m_frameEnds.front();
            m_frameEnds.pop_front();
        }
    }

    // Hands the buffer to the socket until it is empty or the socket takes no more; one call
    // over TLS takes at most one record, so this loops.
    void flush()
    {
        while (unsentBytes() && !m_writeError) {
            GError* error = nullptr;
            gssize sent = g_pollable_output_stream_write_nonblocking(
                m_baseOutput, m_buffer.data() + m_bufferSent, unsentBytes(), nullptr, &error);
            if (sent < 0) {
                if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
                    g_error_free(error);
                    startWriteSource();
                    break;
                }
                // A broken connection: what waits cannot be sent; libsoup learns it at its next write
                // or from the input.
                m_writeError = error;
                dropBuffer();
                break;
            }
            m_bufferSent += size_t(sent);
            m_totalSent += uint64_t(sent);
        }
        forgetSentFrames();
        if (m_bufferSent == m_buffer.size()) {
            // A buffer that a burst made large is given back, not kept for every connection.
            if (m_buffer.capacity() > kKeepCapacity)
                std::vector<guint8>().swap(m_buffer);
            m_buffer.clear();
            m_bufferSent = 0;
            if (auto* flushed = std::exchange(m_flushed, nullptr))
                flushed(m_key);
        } else if (m_bufferSent >= kCompactAfter && m_bufferSent * 2 >= m_buffer.size()) {
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + ptrdiff_t(m_bufferSent));
            m_bufferSent = 0;
        }
        if (m_closeTask && (!unsentBytes() || m_writeError))
            closeBase();
    }

    void startWriteSource()
    {
        if (m_writeSource)
            return;
        m_writeSource = g_pollable_output_stream_create_source(m_baseOutput, nullptr);
        g_source_set_callback(m_writeSource, G_SOURCE_FUNC(on_base_writable), this, nullptr);
        g_source_attach(m_writeSource, g_main_context_get_thread_default());
    }

    void stopWriteSource() { qoru::destroySource(m_writeSource); }

    void stopCloseTimer() { g_clear_handle_id(&m_closeTimer, g_source_remove); }

    static gboolean on_base_writable(GObject*, gpointer data)
    {
        auto* self = static_cast<StreamState*>(data);
        g_source_unref(self->m_writeSource);
        self->m_writeSource = nullptr;
        self->flush();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_close_timeout(gpointer data)
    {
        auto* self = static_cast<StreamState*>(data);
        self->m_closeTimer = 0;
        self->closeBase();
        return G_SOURCE_REMOVE;
    }

    void closeBase()
    {
        GTask* task = std::exchange(m_closeTask, nullptr);
        if (!task)
            return;
        stopWriteSource();
        stopCloseTimer();
        dropBuffer();
        g_io_stream_close_async(m_base, G_PRIORITY_DEFAULT, nullptr, on_base_closed, task);
    }

    static void on_base_closed(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* task = static_cast<GTask*>(data);
        GError* error = nullptr;
        if (g_io_stream_close_finish(G_IO_STREAM(source), result, &error))
            g_task_return_boolean(task, TRUE);
        else
            g_task_return_error(task, error);
        g_object_unref(task);
    }

    // Follows the frame headers in `bytes`; returns how many of them libsoup may have, which is
    // all of them unless a message grows over max-message-size: then the bytes before that
    // frame's header.
    size_t scan(const guint8* bytes, size_t count)
    {
        size_t i = 0;
        size_t frameStart = 0;
        while (i < count) {
            if (m_payloadLeft) {
                size_t take = size_t(std::min<uint64_t>(m_payloadLeft, count - i));
                i += take;
                m_payloadLeft -= take;
                continue;
            }
            if (m_headerHave == 0)
                frameStart = i;
            m_header[m_headerHave++] = bytes[i++];
            if (m_headerHave < headerSize())
                continue;
            uint64_t length = payloadLength();
            guint8 opcode = m_header[0] & kOpcodeMask;
            m_headerHave = 0;
            if (!onFrame(opcode, length))
                return frameStart;
            m_payloadLeft = length;
        }
        return count;
    }

    // 2 to 14 bytes: the first two, the extended length, the mask.
    size_t headerSize() const
    {
        if (m_headerHave < 2)
            return 2;
        size_t size = 2;
        guint8 lengthCode = m_header[1] & 0x7f;
        if (lengthCode == 126)
            size += 2;
        else if (lengthCode == 127)
            size += 8;
        if (m_header[1] & 0x80)
            size += 4;
        return size;
    }

    uint64_t payloadLength() const
    {
        guint8 lengthCode = m_header[1] & 0x7f;
        if (lengthCode < 126)
            return lengthCode;
        size_t bytes = lengthCode == 126 ? 2 : 8;
        uint64_t length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = (length << 8) | m_header[2 + i];
        return length;
    }

    // Whether the frame may pass.
    bool onFrame(guint8 opcode, uint64_t length)
    {
        if (opcode & kControlBit) {
            if (opcode == kOpcodePong) {
                m_lastPong = monotonicSeconds();
                m_pingSince = 0;
            }
            return true;
        }
        m_messageBytes = opcode == kOpcodeContinuation ? m_messageBytes + length : length;
        size_t limit = qoru::settings().maxMessageSize;
        if (!limit || m_messageBytes <= limit)
            return true;
        qoru::logCutOff(m_key, m_peer, "message over max-message-size, closing with 1009");
        sendOwnClose(kCloseTooBig, kTooBigReason);
        return false;
    }

    // A close frame written by the stream itself, for a peer whose input libsoup will not see again.
    void sendOwnClose(guint16 code, const char* reason)
    {
        size_t reasonLength = std::min<size_t>(std::strlen(reason), 123);
        guint8 header[4] = {guint8(kFinBit | kOpcodeClose), guint8(2 + reasonLength), guint8(code >> 8),
                            guint8(code & 0xff)};
        append(header, sizeof header, reinterpret_cast<const guint8*>(reason), reasonLength);
        m_ownCloseSent = true;
        flush();
    }

    GIOStream* m_base;
    GPollableInputStream* m_baseInput;
    GPollableOutputStream* m_baseOutput;
    std::string m_peer;
    uint32_t m_key = 0;

    // What libsoup wrote; [m_bufferSent, size) has not been taken by the socket yet. Frame ends
    // are counted from the connection's first byte, as is m_totalSent; the buffer's end is at
    // m_totalSent + unsentBytes().
    std::vector<guint8> m_buffer;
    size_t m_bufferSent = 0;
    uint64_t m_totalSent = 0;
    std::deque<uint64_t> m_frameEnds;
    uint64_t m_frameStartBeforeQueue = 0;
    unsigned m_batchDepth = 0;
    GSource* m_writeSource = nullptr;
    GError* m_writeError = nullptr;
    bool m_ownCloseSent = false;
    void (*m_flushed)(uint32_t key) = nullptr;

    GTask* m_closeTask = nullptr;
    guint m_closeTimer = 0;

    // The frame header being read, the payload still to come, the message's size so far.
    guint8 m_header[kMaxHeaderSize] = {};
    size_t m_headerHave = 0;
    uint64_t m_payloadLeft = 0;
    uint64_t m_messageBytes = 0;
    bool m_inputEnded = false;

    int64_t m_lastPong = 0;
    int64_t m_pingSince = 0;
};

} // namespace

// ---- input stream ------------------------------------------------------------------------------

extern "C" {

static gssize qoru_conn_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                   GError** error)
{
    return reinterpret_cast<QoruConnInput*>(stream)->state->read(buffer, count, true, cancellable, error);
}

static gboolean qoru_conn_input_close(GInputStream*, GCancellable*, GError**)
{
    // The GIOStream closes the wrapped connection.
    return TRUE;
}

static gboolean qoru_conn_input_can_poll(GPollableInputStream*)
{
    return TRUE;
}

static gboolean qoru_conn_input_is_readable(GPollableInputStream* stream)
{
    StreamState* state = reinterpret_cast<QoruConnInput*>(stream)->state;
    return state->inputEnded() || g_pollable_input_stream_is_readable(state->baseInput());
}

static GSource* qoru_conn_input_create_source(GPollableInputStream* stream, GCancellable* cancellable)
{
    StreamState* state = reinterpret_cast<QoruConnInput*>(stream)->state;
    if (state->inputEnded())
        return readyNowSource(stream, cancellable);
    GSource* base = state->createBaseInputSource();
    GSource* source = g_pollable_source_new_full(stream, base, cancellable);
    g_source_unref(base);
    return source;
}

static gssize qoru_conn_input_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                               GError** error)
{
    return reinterpret_cast<QoruConnInput*>(stream)->state->read(buffer, count, false, nullptr, error);
}

static void qoru_conn_input_class_init(QoruConnInputClass* klass)
{
    GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
    input->read_fn = qoru_conn_input_read;
    input->close_fn = qoru_conn_input_close;
}

static void qoru_conn_input_init(QoruConnInput*) {}

static void qoru_conn_input_pollable_init(GPollableInputStreamInterface* iface)
{
    iface->can_poll = qoru_conn_input_can_poll;
    iface->is_readable = qoru_conn_input_is_readable;
    iface->create_source = qoru_conn_input_create_source;
    iface->read_nonblocking = qoru_conn_input_read_nonblocking;
}

// ---- output stream -----------------------------------------------------------------------------

static gssize qoru_conn_output_write(GOutputStream* stream, const void* buffer, gsize count, GCancellable*,
                                     GError** error)
{
    return reinterpret_cast<QoruConnOutput*>(stream)->state->write(buffer, count, error);
}

static gboolean qoru_conn_output_close(GOutputStream*, GCancellable*, GError**)
{
    return TRUE;
}

static gboolean qoru_conn_output_can_poll(GPollableOutputStream*)
{
    return TRUE;
}

static gboolean qoru_conn_output_is_writable(GPollableOutputStream*)
{
    return TRUE;
}

static GSource* qoru_conn_output_create_source(GPollableOutputStream* stream, GCancellable* cancellable)
{
    // The stream always takes what it is given.
    return readyNowSource(stream, cancellable);
}

static gssize qoru_conn_output_write_nonblocking(GPollableOutputStream* stream, const void* buffer, gsize count,
                                                 GError** error)
{
    return reinterpret_cast<QoruConnOutput*>(stream)->state->write(buffer, count, error);
}

static void qoru_conn_output_class_init(QoruConnOutputClass* klass)
{
    GOutputStreamClass* output = G_OUTPUT_STREAM_CLASS(klass);
    output->write_fn = qoru_conn_output_write;
    output->close_fn = qoru_conn_output_close;
}

static void qoru_conn_output_init(QoruConnOutput*) {}

static void qoru_conn_output_pollable_init(GPollableOutputStreamInterface* iface)
{
    iface->can_poll = qoru_conn_output_can_poll;
    iface->is_writable = qoru_conn_output_is_writable;
    iface->create_source = qoru_conn_output_create_source;
    iface->write_nonblocking = qoru_conn_output_write_nonblocking;
}

// ---- the GIOStream -----------------------------------------------------------------------------

static GInputStream* qoru_conn_stream_get_input(GIOStream* stream)
{
    return reinterpret_cast<QoruConnStream*>(stream)->input;
}

static GOutputStream* qoru_conn_stream_get_output(GIOStream* stream)
{
    return reinterpret_cast<QoruConnStream*>(stream)->output;
}

static gboolean qoru_conn_stream_close(GIOStream* stream, GCancellable* cancellable, GError** error)
{
    return reinterpret_cast<QoruConnStream*>(stream)->state->closeNow(cancellable, error);
}

// GIOStream's own close_async runs the blocking close in a worker thread; this one flushes and
// closes on the main-loop thread.
static void qoru_conn_stream_close_async(GIOStream* stream, int, GCancellable* cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data)
{
    GTask* task = g_task_new(stream, cancellable, callback, user_data);
    reinterpret_cast<QoruConnStream*>(stream)->state->startClose(task);
}

static gboolean qoru_conn_stream_close_finish(GIOStream*, GAsyncResult* result, GError** error)
{
    return g_task_propagate_boolean(G_TASK(result), error);
}

static void qoru_conn_stream_finalize(GObject* object)
{
    auto* self = reinterpret_cast<QoruConnStream*>(object);
    g_clear_object(&self->input);
    g_clear_object(&self->output);
    delete self->state;
    G_OBJECT_CLASS(qoru_conn_stream_parent_class)->finalize(object);
}

static void qoru_conn_stream_class_init(QoruConnStreamClass* klass)
{
    GIOStreamClass* stream = G_IO_STREAM_CLASS(klass);
    stream->get_input_stream = qoru_conn_stream_get_input;
    stream->get_output_stream = qoru_conn_stream_get_output;
    stream->close_fn = qoru_conn_stream_close;
    stream->close_async = qoru_conn_stream_close_async;
    stream->close_finish = qoru_conn_stream_close_finish;
    G_OBJECT_CLASS(klass)->finalize = qoru_conn_stream_finalize;
}

static void qoru_conn_stream_init(QoruConnStream*) {}

} // extern "C"

namespace qoru {

GIOStream* connectionStreamNew(GIOStream* base, std::string peer)
{
    auto* self = static_cast<QoruConnStream*>(g_object_new(qoru_conn_stream_get_type(), nullptr));
    self->state = new StreamState(base, std::move(peer));

    auto* input = static_cast<QoruConnInput*>(g_object_new(qoru_conn_input_get_type(), nullptr));
    input->state = self->state;
    auto* output = static_cast<QoruConnOutput*>(g_object_new(qoru_conn_output_get_type(), nullptr));
    output->state = self->state;
    self->input = G_INPUT_STREAM(input);
    self->output = G_OUTPUT_STREAM(output);
    return G_IO_STREAM(self);
}

ConnectionStream* connectionStreamOf(GIOStream* stream)
{
    if (!stream || !G_TYPE_CHECK_INSTANCE_TYPE(stream, qoru_conn_stream_get_type()))
        return nullptr;
    return reinterpret_cast<QoruConnStream*>(stream)->state;
}

} // namespace qoru
