// A connection's own stream (see connection_stream.h): three GObject types, the GIOStream and its
// pollable input and output streams, over one C++ state object that the GIOStream owns. The frames
// themselves are frame_codec's; what waits for the socket is a WriteBatch, what the peer sends is
// followed by a FrameReader.
#include "connection_stream.h"

#include "frame_codec.h"
#include "frame_reader.h"
#include "glib_ptr.h"
#include "limit_close.h"
#include "limits/limit_log.h"
#include "limits/metrics.h"
#include "limits/settings.h"
#include "poller.h"
#include "replay_stream.h"
#include "tls_stream.h"
#include "websockets_internal.h"
#include "write_batch.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>

#include <span>
#include <string>
#include <utility>

namespace {

// How long closing waits for the socket to take what is still buffered; a peer that reads
// nothing meanwhile loses it. libsoup waits as long for a peer's close frame.
constexpr guint kCloseFlushSeconds = 5;

// The reason of the close frame that answers a peer's close code that may not be sent.
constexpr const char* kBadCloseCodeReason = "invalid close code";
// What the kernel may hold unsent for one connection (it doubles the figure for its own
// bookkeeping). Left to itself it grows a loopback or LAN socket's buffer up to tcp_wmem's
// maximum, 4 MiB, for a peer that does not read: a thousand such peers took a gigabyte of kernel
// memory, beyond what max-total-backlog sees, and put all of TCP under memory pressure (every new
// connection then waited for retransmissions). 64 KiB still holds some 25 ms of a connection
// written at 2.5 MB/s between two turns of the send queue's drain.
constexpr int kSocketSendBuffer = 64 * 1024;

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

// The stream right over the socket, under what the HTTP server hands over (libsoup's stream over
// the accepted connection), and its socket; both borrowed (the outer stream holds the inner, which
// holds its socket). Null when there is none to watch.
struct Underneath {
    GIOStream* stream = nullptr;
    GSocket* socket = nullptr;
};

Underneath underneath(GIOStream* stream)
{
    GIOStream* inner = stream;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(stream), "base-iostream")) {
        g_object_get(stream, "base-iostream", &inner, nullptr);
        g_object_unref(inner);
    }
    if (!inner)
        return {};
    // The request head that the handshake guard read is given back through a stream of its own.
    if (GIOStream* replayed = qoru::replayStreamBase(inner))
        inner = replayed;
    if (G_IS_SOCKET_CONNECTION(inner))
        return {inner, g_socket_connection_get_socket(G_SOCKET_CONNECTION(inner))};
    if (GSocket* socket = qoru::tls::socketOf(inner))
        return {inner, socket};
    return {};
}

// A source of a polled stream's half, as libsoup attaches it: never due by GLib's reckoning (it
// has no descriptor and lives in the poller's context); the stream calls its callback when the
// poller reports the socket ready, or at once for a half that is ready anyway.
struct HalfSource {
    GSource base;
    StreamState* state; // null once the stream's state is gone
    GObject* stream;    // the pollable half, with a reference, passed to the callback
    bool input;
};

gboolean half_prepare(GSource*, gint* timeout)
{
    *timeout = -1;
    return FALSE;
}

gboolean half_check(GSource*)
{
    return FALSE;
}

gboolean on_half_dispatch(GSource*, GSourceFunc, gpointer)
{
    return G_SOURCE_CONTINUE;
}

void half_finalize(GSource* source);

GSourceFuncs halfFuncs = {half_prepare, half_check, on_half_dispatch, half_finalize, nullptr, nullptr};

// Runs the callback that libsoup set on `source`, as GLib's dispatch would; a callback that says
// G_SOURCE_REMOVE takes the source off.
void runHalfSource(HalfSource* half)
{
    GSource* source = &half->base;
    if (g_source_is_destroyed(source) || !g_source_get_context(source) || !source->callback_funcs)
        return;
    g_source_ref(source);
    gpointer callbackData = source->callback_data;
    GSourceCallbackFuncs* callbackFuncs = source->callback_funcs;
    callbackFuncs->ref(callbackData);
    GSourceFunc func = nullptr;
    gpointer data = nullptr;
    callbackFuncs->get(callbackData, source, &func, &data);
    // libsoup set a GPollableSourceFunc, as on any pollable stream's source.
    auto callback = reinterpret_cast<GPollableSourceFunc>(reinterpret_cast<void (*)()>(func));
    gboolean keep = callback ? callback(half->stream, data) : FALSE;
    callbackFuncs->unref(callbackData);
    if (!keep && !g_source_is_destroyed(source))
        g_source_destroy(source);
    g_source_unref(source);
}

int64_t monotonicSeconds()
{
    return g_get_monotonic_time() / G_USEC_PER_SEC;
}

class StreamState final : public qoru::ConnectionStream, public qoru::PollerClient {
public:
    StreamState(GIOStream* base, std::string peer)
        : m_base(base)
        , m_baseInput(G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(base)))
        , m_baseOutput(G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(base)))
        , m_peer(std::move(peer))
    {
        Underneath under = underneath(base);
        if (under.socket) {
            int sendBuffer = kSocketSendBuffer;
            setsockopt(g_socket_get_fd(under.socket), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            m_socketStream = under.stream;
            m_secure = qoru::tls::socketOf(under.stream) != nullptr;
            m_pollId = qoru::poller::attach(g_socket_get_fd(under.socket), this);
        }
    }

    ~StreamState() override
    {
        stopWriteSource();
        stopCloseTimer();
        for (HalfSource* half : {m_inputSource, m_outputSource}) {
            if (half)
                half->state = nullptr;
        }
        qoru::poller::detach(m_pollId);
    }

    // Whether the poller watches the socket: the halves' sources are then HalfSources, and
    // libsoup's connection is made in the poller's context.
    bool polled() const { return m_pollId != 0; }

    GSource* newHalfSource(GObject* stream, bool input)
    {
        auto* half = reinterpret_cast<HalfSource*>(g_source_new(&halfFuncs, sizeof(HalfSource)));
        half->state = this;
        half->stream = G_OBJECT(g_object_ref(stream));
        half->input = input;
        g_source_set_name(&half->base, input ? "qoru connection input" : "qoru connection output");
        (input ? m_inputSource : m_outputSource) = half;
        // The output always takes what it is given; an input may hold what was read with the
        // request already, or have ended. (A reader that makes a source each time a read would
        // block, as GIO's asynchronous read does, must find it not due then.)
        bool due = !input || m_inputEnded || g_pollable_input_stream_is_readable(m_baseInput);
        if (due) {
            (input ? m_inputDue : m_outputDue) = true;
            qoru::poller::callSoon(m_pollId);
        }
        updateEvents();
        return &half->base;
    }

    void forgetHalfSource(HalfSource* half)
    {
        if (half == m_inputSource)
            m_inputSource = nullptr;
        if (half == m_outputSource)
            m_outputSource = nullptr;
        updateEvents();
    }

    // The GIOStream that owns this state, for a reference while the poller calls in.
    void setOwner(GIOStream* owner) { m_owner = owner; }

    // ---- qoru::PollerClient
    void onSocketEvents(uint32_t events) override
    {
        // What these calls run may drop the last other reference to the stream.
        qoru::GRef<GIOStream> hold(m_owner);
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && m_wantWritable) {
            m_wantWritable = false;
            updateEvents();
            flush();
        }
        uint32_t inputEvents = inputWaitsWritable() ? EPOLLOUT : EPOLLIN;
        if ((events & (inputEvents | EPOLLERR | EPOLLHUP)) && live(m_inputSource) && !m_readingStopped) {
            // One slice per turn: what is left is read when the socket says so again.
            beginTurnSlice();
            runHalfSource(m_inputSource);
        }
        updateEvents();
    }

    void onCallSoon() override
    {
        qoru::GRef<GIOStream> hold(m_owner);
        if (std::exchange(m_outputDue, false) && live(m_outputSource)) {
            runHalfSource(m_outputSource);
            // Due again while libsoup keeps it: it stops the source once its queue is empty.
            if (live(m_outputSource)) {
                m_outputDue = true;
                qoru::poller::callSoon(m_pollId);
            }
        }
        if (std::exchange(m_inputDue, false) && live(m_inputSource) && !m_readingStopped) {
            beginTurnSlice();
            runHalfSource(m_inputSource);
        }
        updateEvents();
    }

    // A TLS input may wait for the socket to take what GnuTLS must send first.
    bool inputWaitsWritable() const { return qoru::tls::readWantsWrite(m_socketStream); }

    // A source that libsoup keeps: not yet finalized, and not taken off either.
    static bool live(HalfSource* half) { return half && !g_source_is_destroyed(&half->base); }

    GPollableInputStream* baseInput() const { return m_baseInput; }

    // What tells that the wrapped stream has input: the socket itself for a plain connection (the
    // socket stream's own source would only wrap the socket's: one source less per connection in
    // every turn of the main loop), the wrapped stream's source otherwise.
    GSource* createBaseInputSource() const
    {
        if (G_IS_SOCKET_CONNECTION(m_base.get()))
            return g_socket_create_source(g_socket_connection_get_socket(G_SOCKET_CONNECTION(m_base.get())), G_IO_IN,
                                          nullptr);
        return g_pollable_input_stream_create_source(m_baseInput, nullptr);
    }

    // ---- qoru::ConnectionStream
    void setKey(uint32_t key) override { m_key = key; }
    uint32_t key() const override { return m_key; }
    const std::string& peer() const override { return m_peer; }
    bool secure() const override { return m_secure; }

    void beginBatch(size_t expectedBytes) override { m_batch.begin(expectedBytes); }
    void endBatch() override
    {
        if (m_batch.end())
            flush();
    }

    size_t unsentBytes() const override { return m_batch.unsentBytes(); }

    void callWhenFlushed(void (*flushed)(uint32_t key)) override { m_flushed = flushed; }

    void writeTextFrame(const char* text, size_t length) override
    {
        if (m_writeError || m_ownCloseSent)
            return;
        qoru::ws::EncodedHeader header = qoru::ws::encodeHeader(qoru::ws::kOpcodeText, length);
        m_batch.append(header.bytes, header.size, reinterpret_cast<const guint8*>(text), length);
        qoru::metrics::add(qoru::metrics::counters().notificationsSent);
        if (!m_batch.collecting())
            flush();
    }

    void discardUnsent() override { m_batch.discardUnsent(); }

    void writePing() override
    {
        if (m_writeError || m_ownCloseSent || m_closeTask || m_socketClosing)
            return;
        static constexpr char kPayload[] = "libsoup";
        qoru::ws::EncodedHeader header = qoru::ws::encodeHeader(qoru::ws::kOpcodePing, sizeof kPayload - 1);
        notePingWritten();
        m_batch.append(header.bytes, header.size, reinterpret_cast<const guint8*>(kPayload), sizeof kPayload - 1);
        if (!m_batch.collecting())
            flush();
    }
    qoru::KeepaliveEntry& keepalive() override { return m_keepalive; }

    int64_t lastPongTime() const override { return m_lastPong; }
    int64_t outstandingPingTime() const override { return m_pingSince; }

    qoru::ws::RequestRate::Verdict takeRequest() override
    {
        return m_rate.take(qoru::settings().maxRequestRate, g_get_monotonic_time());
    }

    void closeForRequestRate() override
    {
        if (m_readingStopped)
            return;
        m_readingStopped = true;
        updateEvents();
        // At the priority of the send queue's drain, whose source is older: what was queued
        // before goes out before the close frame.
        g_idle_add_full(G_PRIORITY_DEFAULT, on_request_rate_over, GUINT_TO_POINTER(m_key), nullptr);
    }
    bool readingStopped() const { return m_readingStopped; }

    // Whether `more` bytes would take what waits unsent past max-send-backlog, as the send queue
    // reckons it: only while the socket is full.
    bool overSendBacklog(size_t more) const
    {
        size_t limit = qoru::settings().maxSendBacklog;
        return limit && unsentBytes() && unsentBytes() + more > limit;
    }

    // A pong over max-send-backlog: reads nothing more (no more pings, so no more pongs) and cuts
    // the connection with 1008 as the send queue does, outside libsoup's write. Once.
    void closeForSendBacklog()
    {
        if (m_readingStopped)
            return;
        m_readingStopped = true;
        updateEvents();
        g_idle_add_full(G_PRIORITY_DEFAULT, on_send_backlog_over, GUINT_TO_POINTER(m_key), nullptr);
    }

    // ---- output stream
    gssize write(const void* data, gsize count, GError** error)
    {
        if (m_writeError) {
            g_propagate_error(error, g_error_copy(m_writeError.get()));
            return -1;
        }
        if (!count)
            return 0;
        // Once the stream has sent a close frame of its own, nothing may follow it on the wire.
        if (m_ownCloseSent)
            return gssize(count);

        auto* bytes = static_cast<const guint8*>(data);
        // libsoup hands over one whole frame per call, since every call takes all it is given.
        uint8_t opcode = qoru::ws::opcodeOf(bytes[0]);
        if (opcode == qoru::ws::kOpcodePing)
            notePingWritten();
        // libsoup answers every ping with a pong past the send queue: a peer that pings and reads
        // nothing would have them pile up here without end (max-request-rate may be off). What
        // waits unsent counts against max-send-backlog for them too.
        if (opcode == qoru::ws::kOpcodePong && overSendBacklog(count)) {
            closeForSendBacklog();
            return gssize(count);
        }
        m_batch.append(bytes, count);
        if (!m_batch.collecting())
            flush();
        return gssize(count);
    }

    // ---- input stream
    // libsoup reads until a read would block: a slice ends there, or where it is spent. Whether
    // the slice was spent; a new slice begins. (A polled socket that still holds input is ready
    // again in the next turn; an unpolled input is handed a source that is ready at once.)
    bool endSlice() { return std::exchange(m_slice, {}).spent; }

    // A polled input gets a new slice once per turn of the poller, however often it is called in it.
    void beginTurnSlice()
    {
        uint64_t turn = qoru::poller::turn();
        if (turn != m_sliceTurn) {
            m_sliceTurn = turn;
            m_slice = {};
        }
    }

    gssize read(void* buffer, gsize count, bool blocking, GCancellable* cancellable, GError** error)
    {
        if (m_inputEnded)
            return 0;
        if (!blocking) {
            if (m_slice.spent || m_readingStopped) {
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "read slice spent for this turn");
                return -1;
            }
            count = std::min(count, qoru::kReadSliceBytes - m_slice.bytes);
        }
        gssize got = blocking
            ? g_input_stream_read(G_INPUT_STREAM(m_baseInput), buffer, count, cancellable, error)
            : g_pollable_input_stream_read_nonblocking(m_baseInput, buffer, count, cancellable, error);
        if (got <= 0)
            return got;
        size_t passed = scan(std::span(static_cast<const guint8*>(buffer), size_t(got)));
        if (passed < size_t(got))
            m_inputEnded = true;
        m_slice.bytes += size_t(got);
        if (m_slice.bytes >= qoru::kReadSliceBytes || m_slice.frames >= qoru::kReadSliceFrames)
            m_slice.spent = true;
        return gssize(passed);
    }

    bool inputEnded() const { return m_inputEnded; }

    // The source that libsoup reads by when the poller does not watch the socket, so that the end
    // of the input can wake it.
    void noteInputSource(GSource* source) { m_unpolledInput = qoru::GRef<GSource>(source); }

    void endInput() override
    {
        m_inputEnded = true;
        if (polled()) {
            m_inputDue = true;
            qoru::poller::callSoon(m_pollId);
            return;
        }
        if (m_unpolledInput && !g_source_is_destroyed(m_unpolledInput.get()))
            g_source_set_ready_time(m_unpolledInput.get(), 0);
    }

    // ---- closing, on the main-loop thread
    void startClose(qoru::GRef<GTask> task)
    {
        m_closeTask = std::move(task);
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
        m_batch.clear();
        stopPolling();
        return g_io_stream_close(m_base.get(), cancellable, error);
    }

private:
    // ---- writing

    // Hands what waits to the socket until all is taken or the socket takes no more; one call
    // over TLS takes at most one record, so this loops.
    void flush()
    {
        while (unsentBytes() && !m_writeError) {
            qoru::GUniqueOut<GError> error;
            gssize sent = g_pollable_output_stream_write_nonblocking(m_baseOutput, m_batch.unsentData(), unsentBytes(),
                                                                     nullptr, &error.out());
            if (sent < 0) {
                if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
                    startWriteSource();
                    break;
                }
                // A broken connection: what waits cannot be sent; libsoup learns it at its next write
                // or from the input.
                m_writeError.reset(error.release());
                m_batch.clear();
                break;
            }
            m_batch.markSent(size_t(sent));
            qoru::metrics::add(qoru::metrics::counters().bytesSent, uint64_t(sent));
        }
        if (m_batch.settle()) {
            if (auto* flushed = std::exchange(m_flushed, nullptr))
                flushed(m_key);
        }
        if (m_closeTask && (!unsentBytes() || m_writeError))
            closeBase();
    }

    void startWriteSource()
    {
        if (polled()) {
            m_wantWritable = true;
            updateEvents();
            return;
        }
        if (m_writeSource)
            return;
        m_writeSource = g_pollable_output_stream_create_source(m_baseOutput, nullptr);
        g_source_set_callback(m_writeSource, G_SOURCE_FUNC(on_base_writable), this, nullptr);
        g_source_attach(m_writeSource, g_main_context_get_thread_default());
    }

    void stopWriteSource()
    {
        qoru::destroySource(m_writeSource);
        if (std::exchange(m_wantWritable, false))
            updateEvents();
    }

    // What the poller watches the socket for: input while libsoup reads, output while what was
    // written waits; nothing once the stream closes the socket.
    void updateEvents()
    {
        if (!polled())
            return;
        uint32_t events = 0;
        if (!m_socketClosing && live(m_inputSource) && !m_readingStopped)
            events |= inputWaitsWritable() ? EPOLLOUT : EPOLLIN;
        if (!m_socketClosing && m_wantWritable)
            events |= EPOLLOUT;
        qoru::poller::setEvents(m_pollId, events);
    }

    // The socket leaves the epoll set before it closes, so that its number, taken again by a new
    // connection, is never watched for this one.
    void stopPolling()
    {
        m_socketClosing = true;
        m_wantWritable = false;
        updateEvents();
    }

    void stopCloseTimer() { g_clear_handle_id(&m_closeTimer, g_source_remove); }

    static gboolean on_base_writable(GObject*, gpointer data)
    {
        auto* self = static_cast<StreamState*>(data);
        self->stopWriteSource();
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
        qoru::GRef<GTask> task = std::exchange(m_closeTask, {});
        if (!task)
            return;
        stopWriteSource();
        stopCloseTimer();
        stopPolling();
        m_batch.clear();
        // The task's reference goes with the call and comes back in on_base_closed.
        g_io_stream_close_async(m_base.get(), G_PRIORITY_DEFAULT, nullptr, on_base_closed, task.leak());
    }

    static void on_base_closed(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto task = qoru::adoptGRef(static_cast<GTask*>(data));
        qoru::GUniqueOut<GError> error;
        if (g_io_stream_close_finish(G_IO_STREAM(source), result, &error.out()))
            g_task_return_boolean(task.get(), TRUE);
        else
            g_task_return_error(task.get(), error.release());
    }

    // ---- reading

    // How many of `bytes` libsoup may have: all of them unless a message grows over
    // max-message-size, then those before that frame's header.
    // Pings count toward max-request-rate, since libsoup answers each with a pong: a peer whose
    // pings have been refused too often is closed as for its messages.
    size_t scan(std::span<const guint8> bytes)
    {
        qoru::ws::FrameReader::Scan seen = m_reader.scan(bytes, qoru::settings().maxMessageSize);
        m_slice.frames += seen.frames;
        if (seen.pong)
            notePong();
        if (seen.overLimit)
            qoru::closeForLimit(*this, nullptr, qoru::limits::Limit::MaxMessageSize);
        // libsoup would echo a code that no peer may send (or answer 1005 with an empty close):
        // the stream answers with a protocol error, and libsoup sees the input end.
        if (seen.badCloseCode) {
            qoru::limits::logConnection({m_key, m_peer},
                                        "close code " + std::to_string(seen.closeCode)
                                            + " may not be sent, closing with 1002");
            sendOwnClose(SOUP_WEBSOCKET_CLOSE_PROTOCOL_ERROR, kBadCloseCodeReason);
        }
        for (unsigned i = 0; i < seen.pings && !m_readingStopped; ++i) {
            if (takeRequest() == qoru::ws::RequestRate::Verdict::Close)
                closeForRequestRate();
        }
        return seen.passed;
    }

    // Closed by libsoup, not from inside its read, with the row's code; a connection that is closing
    // already keeps its own close.
    static gboolean on_request_rate_over(gpointer key)
    {
        ws_conn_data* record = qoru::findConnection(&ws_app_data, GPOINTER_TO_UINT(key));
        if (!record || !qoru::isWritable(record))
            return G_SOURCE_REMOVE;
        if (qoru::ConnectionStream* stream =
                qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(record->connection)))
            qoru::closeForLimit(*stream, record->connection, qoru::limits::Limit::MaxRequestRate);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_send_backlog_over(gpointer key)
    {
        ws_conn_data* record = qoru::findConnection(&ws_app_data, GPOINTER_TO_UINT(key));
        if (!record || !qoru::isWritable(record))
            return G_SOURCE_REMOVE;
        if (qoru::ConnectionStream* stream =
                qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(record->connection))) {
            stream->discardUnsent();
            qoru::closeForLimit(*stream, record->connection, qoru::limits::Limit::MaxSendBacklog);
        }
        return G_SOURCE_REMOVE;
    }

    // A close frame written by the stream itself, for a peer whose input libsoup will not see again.
    void sendOwnClose(uint16_t code, const char* reason) override
    {
        std::string frame = qoru::ws::encodeClose(code, reason);
        m_batch.append(reinterpret_cast<const guint8*>(frame.data()), frame.size());
        m_ownCloseSent = true;
        flush();
    }

    // ---- keepalive: the first ping written since the last pong, and the last pong read
    void notePingWritten()
    {
        if (!m_pingSince)
            m_pingSince = monotonicSeconds();
    }

    void notePong()
    {
        m_lastPong = monotonicSeconds();
        m_pingSince = 0;
    }

    qoru::GRef<GIOStream> m_base;
    // Borrowed from m_base.
    GPollableInputStream* m_baseInput = nullptr;
    GPollableOutputStream* m_baseOutput = nullptr;
    std::string m_peer;
    uint32_t m_key = 0;

    qoru::ws::WriteBatch m_batch;
    // Attached while the socket takes no more; stopped with destroySource.
    GSource* m_writeSource = nullptr;
    qoru::GUnique<GError> m_writeError;
    bool m_ownCloseSent = false;
    void (*m_flushed)(uint32_t key) = nullptr;

    qoru::GRef<GTask> m_closeTask;
    guint m_closeTimer = 0;

    qoru::ws::FrameReader m_reader;
    bool m_inputEnded = false;
    // The last input source made for libsoup when the poller does not watch the socket.
    qoru::GRef<GSource> m_unpolledInput;
    // What this turn's slice has read.
    struct Slice {
        size_t bytes = 0;
        unsigned frames = 0;
        bool spent = false;
    };
    Slice m_slice;
    uint64_t m_sliceTurn = 0;
    qoru::ws::RequestRate m_rate;
    bool m_readingStopped = false;

    int64_t m_lastPong = 0;
    int64_t m_pingSince = 0;
    qoru::KeepaliveEntry m_keepalive;

    // ---- the poller's, for a polled stream
    uint64_t m_pollId = 0;
    GIOStream* m_owner = nullptr;        // not a reference: it owns this
    GIOStream* m_socketStream = nullptr; // borrowed from m_base: the stream right over the socket
    bool m_secure = false;               // the stream under libsoup's is our TLS stream
    // Borrowed: libsoup owns them; each tells the stream when it goes (forgetHalfSource).
    HalfSource* m_inputSource = nullptr;
    HalfSource* m_outputSource = nullptr;
    bool m_inputDue = false;
    bool m_outputDue = false;
    bool m_wantWritable = false;
    bool m_socketClosing = false;
};

void half_finalize(GSource* source)
{
    auto* half = reinterpret_cast<HalfSource*>(source);
    if (half->state)
        half->state->forgetHalfSource(half);
    g_clear_object(&half->stream);
}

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
    if (state->polled() && !cancellable)
        return state->newHalfSource(G_OBJECT(stream), true);
    // A source made during a turn's dispatch, even one ready at once, is dispatched on the next
    // turn, after every other source that is ready in this one.
    bool sliceSpent = state->endSlice();
    if (state->inputEnded() || sliceSpent)
        return readyNowSource(stream, cancellable);
    // Never ready: the connection ends by libsoup's close time-out.
    if (state->readingStopped())
        return g_pollable_source_new_full(stream, nullptr, cancellable);
    qoru::GUnique<GSource> base(state->createBaseInputSource());
    GSource* source = g_pollable_source_new_full(stream, base.get(), cancellable);
    state->noteInputSource(source);
    return source;
}

static gssize qoru_conn_input_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error)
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
    StreamState* state = reinterpret_cast<QoruConnOutput*>(stream)->state;
    if (state->polled() && !cancellable)
        return state->newHalfSource(G_OBJECT(stream), false);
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
    reinterpret_cast<QoruConnStream*>(stream)->state->startClose(
        qoru::adoptGRef(g_task_new(stream, cancellable, callback, user_data)));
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
    self->state->setOwner(G_IO_STREAM(self));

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

GMainContext* connectionContextOf(GIOStream* stream)
{
    auto* state = static_cast<StreamState*>(connectionStreamOf(stream));
    return state && state->polled() ? poller::connectionContext() : g_main_context_get_thread_default();
}

} // namespace qoru
