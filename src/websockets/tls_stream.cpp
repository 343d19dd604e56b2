// TLS server streams over GnuTLS with non-blocking sockets. The stream, its input half and its
// output half share one session record; whichever of them goes last frees it, so that a half that
// libsoup keeps a little longer than the stream stays valid.
//
// Writing: a record that GnuTLS has made but the socket has not taken yet counts as written (the
// bytes are no longer the caller's); the stream sends the rest as soon as the socket takes more,
// and takes no new bytes until then.
#include "tls_stream.h"

#include "glib_ptr.h"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace qoru::tls {

struct Credentials {
    gnutls_certificate_credentials_t certificate = nullptr;
    // GnuTLS's default priorities, parsed once for every session: each session that parses them
    // itself (gnutls_set_default_priority) keeps some 8 KiB of its own.
    gnutls_priority_t priority = nullptr;

    ~Credentials()
    {
        if (priority)
            gnutls_priority_deinit(priority);
        if (certificate)
            gnutls_certificate_free_credentials(certificate);
    }
};

} // namespace qoru::tls

namespace {

// The largest plaintext of one TLS record: a write takes at most this much, so that what GnuTLS
// holds after a write that would block is one whole record of the caller's bytes.
constexpr size_t kMaxRecordPlaintext = 16384;

struct Session {
    gint refs = 1;
    qoru::GRef<GSocket> socket;
    int fd = -1;
    gnutls_session_t tls = nullptr;
    qoru::tls::CredentialsRef credentials;
    bool established = false; // the handshake is complete
    bool closed = false;
    bool readWantsWrite = false; // the last read would block until the socket is writable
    size_t unflushed = 0;        // bytes of the last record that wait for the socket
    qoru::GRef<GSource> flushSource;
    qoru::GUniqueOut<GError> writeError; // a failure while sending the last record, for the next write
};

Session* sessionRef(Session* session)
{
    g_atomic_int_inc(&session->refs);
    return session;
}

void stopFlushing(Session* session)
{
    qoru::destroySource(session->flushSource);
}

void sessionUnref(gpointer data)
{
    auto* session = static_cast<Session*>(data);
    if (!g_atomic_int_dec_and_test(&session->refs))
        return;
    stopFlushing(session);
    if (session->tls)
        gnutls_deinit(session->tls);
    delete session;
}

ssize_t on_push(gnutls_transport_ptr_t data, const void* bytes, size_t size)
{
    auto* session = static_cast<Session*>(data);
    ssize_t sent = send(session->fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0)
        gnutls_transport_set_errno(session->tls, errno);
    return sent;
}

ssize_t on_vec_push(gnutls_transport_ptr_t data, const giovec_t* parts, int count)
{
    auto* session = static_cast<Session*>(data);
    msghdr message = {};
    message.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(parts));
    message.msg_iovlen = size_t(count);
    ssize_t sent = sendmsg(session->fd, &message, MSG_NOSIGNAL);
    if (sent < 0)
        gnutls_transport_set_errno(session->tls, errno);
    return sent;
}

ssize_t on_pull(gnutls_transport_ptr_t data, void* bytes, size_t size)
{
    auto* session = static_cast<Session*>(data);
    ssize_t received = recv(session->fd, bytes, size, 0);
    if (received < 0)
        gnutls_transport_set_errno(session->tls, errno);
    return received;
}

void setTlsError(GError** error, int code)
{
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "TLS: %s", gnutls_strerror(code));
}

bool checkOpen(Session* session, GError** error)
{
    if (session->closed || !session->established) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED,
                            session->closed ? "The TLS stream is closed" : "The TLS handshake is not complete");
        return false;
    }
    return true;
}

// Whether a read or a write would not wait on the socket: it reports the stream's state or its
// last failure at once, or the input is already decrypted.
bool readableAtOnce(Session* session)
{
    return session->closed || !session->established || gnutls_record_check_pending(session->tls) > 0;
}

bool writableAtOnce(Session* session)
{
    return session->closed || !session->established || session->writeError;
}

gssize readNow(Session* session, void* buffer, gsize count, GError** error)
{
    if (!checkOpen(session, error))
        return -1;
    for (;;) {
        ssize_t received = gnutls_record_recv(session->tls, buffer, count);
        if (received >= 0) {
            session->readWantsWrite = false;
            return received;
        }
        switch (received) {
        case GNUTLS_E_INTERRUPTED:
            continue;
        case GNUTLS_E_AGAIN:
            session->readWantsWrite = gnutls_record_get_direction(session->tls) == 1;
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "Operation would block");
            return -1;
        case GNUTLS_E_PREMATURE_TERMINATION:
            // The peer closed the connection without saying so in TLS: an end like any other.
            return 0;
        case GNUTLS_E_REHANDSHAKE:
            // A renegotiation that the peer asks for is declined; the connection goes on.
            gnutls_alert_send(session->tls, GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
            continue;
        default:
            if (!gnutls_error_is_fatal(int(received)))
                continue;
            setTlsError(error, int(received));
            return -1;
        }
    }
}

// Sends what is left of the last record. False with WOULD_BLOCK while the socket takes no more,
// or with the failure.
bool flushNow(Session* session, GError** error)
{
    if (session->writeError) {
        g_propagate_error(error, g_error_copy(session->writeError.get()));
        return false;
    }
    while (session->unflushed > 0) {
        ssize_t sent = gnutls_record_send(session->tls, nullptr, 0);
        if (sent >= 0) {
            session->unflushed = 0;
            break;
        }
        if (sent == GNUTLS_E_INTERRUPTED)
            continue;
        if (sent == GNUTLS_E_AGAIN) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "Operation would block");
            return false;
        }
        session->unflushed = 0;
        setTlsError(&session->writeError.out(), int(sent));
        g_propagate_error(error, g_error_copy(session->writeError.get()));
        return false;
    }
    return true;
}

gboolean on_socket_writable_for_flush(GSocket*, GIOCondition, gpointer data)
{
    auto* session = static_cast<Session*>(data);
    qoru::GUniqueOut<GError> error;
    bool done = flushNow(session, &error.out());
    if (!done && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        return G_SOURCE_CONTINUE;
    // Finished, or failed (the next write reports it): this source is done.
    session->flushSource.reset();
    return G_SOURCE_REMOVE;
}

// Sends the rest of the last record when the socket takes it, also if nothing else is written.
void flushLater(Session* session)
{
    if (session->flushSource)
        return;
    session->flushSource = qoru::adoptGRef(g_socket_create_source(session->socket.get(), G_IO_OUT, nullptr));
    g_source_set_callback(session->flushSource.get(), G_SOURCE_FUNC(on_socket_writable_for_flush), sessionRef(session),
                          sessionUnref);
    g_source_attach(session->flushSource.get(), g_main_context_get_thread_default());
}

gssize writeNow(Session* session, const void* buffer, gsize count, GError** error)
{
    if (!checkOpen(session, error) || !flushNow(session, error))
        return -1;
    if (count == 0)
        return 0;
    size_t size = std::min<size_t>(count, kMaxRecordPlaintext);
    for (;;) {
        ssize_t sent = gnutls_record_send(session->tls, buffer, size);
        if (sent >= 0)
            return sent;
        if (sent == GNUTLS_E_INTERRUPTED)
            continue;
        if (sent == GNUTLS_E_AGAIN) {
            // The record is made and held by GnuTLS: the bytes are taken.
            session->unflushed = size;
            flushLater(session);
            return gssize(size);
        }
        setTlsError(error, int(sent));
        return -1;
    }
}

// A pollable source for `stream` that fires when `condition` holds on the socket, or at once.
GSource* newPollableSource(GObject* stream, Session* session, GIOCondition condition, bool ready,
                           GCancellable* cancellable)
{
    auto child = qoru::adoptGRef(ready ? g_timeout_source_new(0)
                                       : g_socket_create_source(session->socket.get(), condition, nullptr));
    return g_pollable_source_new_full(stream, child.get(), cancellable);
}

// The blocking form of a non-blocking `step` (readNow, writeNow): repeats it, waiting between
// tries until the socket meets what `wanted` names after the try.
template <typename Step, typename Wanted>
gssize blockingForm(Session* session, GCancellable* cancellable, GError** error, Step step, Wanted wanted)
{
    for (;;) {
        qoru::GUniqueOut<GError> attempt;
        gssize done = step(&attempt.out());
        if (done >= 0 || !g_error_matches(attempt.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            if (attempt)
                g_propagate_error(error, attempt.release());
            return done;
        }
        if (!g_socket_condition_wait(session->socket.get(), wanted(), cancellable, error))
            return -1;
    }
}

// Closing never waits on the peer, so the asynchronous forms run the synchronous one at once
// (the default forms would run it on a worker thread).
template <typename Close>
void closeAtOnce(GObject* object, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data, Close close)
{
    auto task = qoru::adoptGRef(g_task_new(object, cancellable, callback, data));
    qoru::GUniqueOut<GError> error;
    if (close(&error.out()))
        g_task_return_boolean(task.get(), TRUE);
    else
        g_task_return_error(task.get(), error.release());
}

gboolean finishClose(GAsyncResult* result, GError** error)
{
    return g_task_propagate_boolean(G_TASK(result), error);
}

} // namespace

// ---- input half ----------------------------------------------------------------------------------

struct QoruTlsInputStream {
    GInputStream parent;
    Session* session;
};
struct QoruTlsInputStreamClass {
    GInputStreamClass parent_class;
};

static void qoru_tls_input_stream_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(QoruTlsInputStream, qoru_tls_input_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, qoru_tls_input_stream_pollable_init))

static Session* inputSession(gpointer stream)
{
    return reinterpret_cast<QoruTlsInputStream*>(stream)->session;
}

static void qoru_tls_input_stream_init(QoruTlsInputStream*) {}

static void qoru_tls_input_stream_finalize(GObject* object)
{
    sessionUnref(inputSession(object));
    G_OBJECT_CLASS(qoru_tls_input_stream_parent_class)->finalize(object);
}

static gssize qoru_tls_input_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                         GError** error)
{
    Session* session = inputSession(stream);
    return blockingForm(
        session, cancellable, error, [&](GError** attempt) { return readNow(session, buffer, count, attempt); },
        [&] { return session->readWantsWrite ? G_IO_OUT : G_IO_IN; });
}

static gboolean qoru_tls_input_stream_close(GInputStream*, GCancellable*, GError**)
{
    // The stream closes the socket.
    return TRUE;
}

static void qoru_tls_input_stream_close_async(GInputStream* stream, int, GCancellable* cancellable,
                                              GAsyncReadyCallback callback, gpointer data)
{
    closeAtOnce(G_OBJECT(stream), cancellable, callback, data,
                [&](GError** error) { return qoru_tls_input_stream_close(stream, cancellable, error); });
}

static gboolean qoru_tls_input_stream_close_finish(GInputStream*, GAsyncResult* result, GError** error)
{
    return finishClose(result, error);
}

static void qoru_tls_input_stream_class_init(QoruTlsInputStreamClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = qoru_tls_input_stream_finalize;
    GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
    input->read_fn = qoru_tls_input_stream_read;
    input->close_fn = qoru_tls_input_stream_close;
    input->close_async = qoru_tls_input_stream_close_async;
    input->close_finish = qoru_tls_input_stream_close_finish;
}

static gboolean qoru_tls_input_stream_can_poll(GPollableInputStream*)
{
    return TRUE;
}

static gboolean qoru_tls_input_stream_is_readable(GPollableInputStream* stream)
{
    Session* session = inputSession(stream);
    if (readableAtOnce(session))
        return TRUE;
    GIOCondition wanted = session->readWantsWrite ? G_IO_OUT : GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR);
    return g_socket_condition_check(session->socket.get(), wanted) != 0;
}

static GSource* qoru_tls_input_stream_create_source(GPollableInputStream* stream, GCancellable* cancellable)
{
    Session* session = inputSession(stream);
    return newPollableSource(G_OBJECT(stream), session, session->readWantsWrite ? G_IO_OUT : G_IO_IN,
                             readableAtOnce(session), cancellable);
}

static gssize qoru_tls_input_stream_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                                     GError** error)
{
    return readNow(inputSession(stream), buffer, count, error);
}

static void qoru_tls_input_stream_pollable_init(GPollableInputStreamInterface* iface)
{
    iface->can_poll = qoru_tls_input_stream_can_poll;
    iface->is_readable = qoru_tls_input_stream_is_readable;
    iface->create_source = qoru_tls_input_stream_create_source;
    iface->read_nonblocking = qoru_tls_input_stream_read_nonblocking;
}

// ---- output half ---------------------------------------------------------------------------------

struct QoruTlsOutputStream {
    GOutputStream parent;
    Session* session;
};
struct QoruTlsOutputStreamClass {
    GOutputStreamClass parent_class;
};

static void qoru_tls_output_stream_pollable_init(GPollableOutputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(QoruTlsOutputStream, qoru_tls_output_stream, G_TYPE_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM, qoru_tls_output_stream_pollable_init))

static Session* outputSession(gpointer stream)
{
    return reinterpret_cast<QoruTlsOutputStream*>(stream)->session;
}

static void qoru_tls_output_stream_init(QoruTlsOutputStream*) {}

static void qoru_tls_output_stream_finalize(GObject* object)
{
    sessionUnref(outputSession(object));
    G_OBJECT_CLASS(qoru_tls_output_stream_parent_class)->finalize(object);
}

static gssize qoru_tls_output_stream_write(GOutputStream* stream, const void* buffer, gsize count,
                                           GCancellable* cancellable, GError** error)
{
    Session* session = outputSession(stream);
    return blockingForm(
        session, cancellable, error, [&](GError** attempt) { return writeNow(session, buffer, count, attempt); },
        [] { return G_IO_OUT; });
}

// Closing flushes first, and closing must never wait on the peer: what the socket does not take
// now is sent by the stream when it can, and dropped if the stream is closed before.
static gboolean qoru_tls_output_stream_flush(GOutputStream* stream, GCancellable*, GError** error)
{
    qoru::GUniqueOut<GError> attempt;
    if (flushNow(outputSession(stream), &attempt.out()))
        return TRUE;
    if (g_error_matches(attempt.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        return TRUE;
    g_propagate_error(error, attempt.release());
    return FALSE;
}

static gboolean qoru_tls_output_stream_close(GOutputStream* stream, GCancellable*, GError**)
{
    // Says goodbye in TLS if the socket takes it now; closing never waits on the peer.
    Session* session = outputSession(stream);
    if (session->established && !session->closed) {
        flushNow(session, nullptr);
        if (session->unflushed == 0)
            gnutls_bye(session->tls, GNUTLS_SHUT_WR);
    }
    return TRUE;
}

static void qoru_tls_output_stream_close_async(GOutputStream* stream, int, GCancellable* cancellable,
                                               GAsyncReadyCallback callback, gpointer data)
{
    closeAtOnce(G_OBJECT(stream), cancellable, callback, data,
                [&](GError** error) { return qoru_tls_output_stream_close(stream, cancellable, error); });
}

static gboolean qoru_tls_output_stream_close_finish(GOutputStream*, GAsyncResult* result, GError** error)
{
    return finishClose(result, error);
}

static void qoru_tls_output_stream_class_init(QoruTlsOutputStreamClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = qoru_tls_output_stream_finalize;
    GOutputStreamClass* output = G_OUTPUT_STREAM_CLASS(klass);
    output->write_fn = qoru_tls_output_stream_write;
    output->flush = qoru_tls_output_stream_flush;
    output->close_fn = qoru_tls_output_stream_close;
    output->close_async = qoru_tls_output_stream_close_async;
    output->close_finish = qoru_tls_output_stream_close_finish;
}

static gboolean qoru_tls_output_stream_can_poll(GPollableOutputStream*)
{
    return TRUE;
}

static gboolean qoru_tls_output_stream_is_writable(GPollableOutputStream* stream)
{
    Session* session = outputSession(stream);
    if (writableAtOnce(session))
        return TRUE;
    return g_socket_condition_check(session->socket.get(), GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR)) != 0;
}

static GSource* qoru_tls_output_stream_create_source(GPollableOutputStream* stream, GCancellable* cancellable)
{
    Session* session = outputSession(stream);
    return newPollableSource(G_OBJECT(stream), session, G_IO_OUT, writableAtOnce(session), cancellable);
}

static gssize qoru_tls_output_stream_write_nonblocking(GPollableOutputStream* stream, const void* buffer, gsize count,
                                                       GError** error)
{
    return writeNow(outputSession(stream), buffer, count, error);
}

static void qoru_tls_output_stream_pollable_init(GPollableOutputStreamInterface* iface)
{
    iface->can_poll = qoru_tls_output_stream_can_poll;
    iface->is_writable = qoru_tls_output_stream_is_writable;
    iface->create_source = qoru_tls_output_stream_create_source;
    iface->write_nonblocking = qoru_tls_output_stream_write_nonblocking;
}

// ---- the stream ----------------------------------------------------------------------------------

struct QoruTlsStream {
    GIOStream parent;
    Session* session;
    GInputStream* input;
    GOutputStream* output;
};
struct QoruTlsStreamClass {
    GIOStreamClass parent_class;
};

G_DEFINE_TYPE(QoruTlsStream, qoru_tls_stream, G_TYPE_IO_STREAM)

static QoruTlsStream* asTlsStream(gpointer stream)
{
    return G_TYPE_CHECK_INSTANCE_CAST(stream, qoru_tls_stream_get_type(), QoruTlsStream);
}

static void qoru_tls_stream_init(QoruTlsStream*) {}

static void qoru_tls_stream_finalize(GObject* object)
{
    QoruTlsStream* self = asTlsStream(object);
    g_clear_object(&self->input);
    g_clear_object(&self->output);
    sessionUnref(self->session);
    G_OBJECT_CLASS(qoru_tls_stream_parent_class)->finalize(object);
}

static GInputStream* qoru_tls_stream_get_input_stream(GIOStream* stream)
{
    return asTlsStream(stream)->input;
}

static GOutputStream* qoru_tls_stream_get_output_stream(GIOStream* stream)
{
    return asTlsStream(stream)->output;
}

static gboolean qoru_tls_stream_close(GIOStream* stream, GCancellable* cancellable, GError** error)
{
    // The parent closes both halves (the output half says goodbye), then the socket goes.
    gboolean halvesClosed = G_IO_STREAM_CLASS(qoru_tls_stream_parent_class)->close_fn(stream, cancellable, error);
    Session* session = asTlsStream(stream)->session;
    session->closed = true;
    stopFlushing(session);
    qoru::GUniqueOut<GError> socketError;
    if (!g_socket_close(session->socket.get(), halvesClosed ? &socketError.out() : nullptr) && halvesClosed) {
        g_propagate_error(error, socketError.release());
        return FALSE;
    }
    return halvesClosed;
}

static void qoru_tls_stream_close_async(GIOStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                                        gpointer data)
{
    closeAtOnce(G_OBJECT(stream), cancellable, callback, data,
                [&](GError** error) { return qoru_tls_stream_close(stream, cancellable, error); });
}

static gboolean qoru_tls_stream_close_finish(GIOStream*, GAsyncResult* result, GError** error)
{
    return finishClose(result, error);
}

static void qoru_tls_stream_class_init(QoruTlsStreamClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = qoru_tls_stream_finalize;
    GIOStreamClass* stream = G_IO_STREAM_CLASS(klass);
    stream->get_input_stream = qoru_tls_stream_get_input_stream;
    stream->get_output_stream = qoru_tls_stream_get_output_stream;
    stream->close_fn = qoru_tls_stream_close;
    stream->close_async = qoru_tls_stream_close_async;
    stream->close_finish = qoru_tls_stream_close_finish;
}

// ---- the interface of tls_stream.h -------------------------------------------------------------------

namespace qoru::tls {

CredentialsRef loadCredentials(const char* certFile, const char* keyFile, std::string& problem)
{
    auto credentials = std::make_shared<Credentials>();
    int status = gnutls_certificate_allocate_credentials(&credentials->certificate);
    if (status >= 0)
        status = gnutls_certificate_set_x509_key_file(credentials->certificate, certFile, keyFile, GNUTLS_X509_FMT_PEM);
    if (status >= 0)
        status = gnutls_priority_init(&credentials->priority, nullptr, nullptr);
    if (status < 0) {
        problem = gnutls_strerror(status);
        return nullptr;
    }
    return credentials;
}

GIOStream* newServerStream(GSocket* socket, const CredentialsRef& credentials)
{
    g_return_val_if_fail(G_IS_SOCKET(socket) && credentials, nullptr);

    auto* session = new Session;
    session->socket = qoru::GRef<GSocket>(socket);
    session->fd = g_socket_get_fd(socket);
    session->credentials = credentials;
    gnutls_init(&session->tls, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
    gnutls_priority_set(session->tls, credentials->priority);
    gnutls_credentials_set(session->tls, GNUTLS_CRD_CERTIFICATE, credentials->certificate);
    gnutls_certificate_server_set_request(session->tls, GNUTLS_CERT_IGNORE);
    // The server's own time-out bounds the handshake.
    gnutls_handshake_set_timeout(session->tls, GNUTLS_INDEFINITE_TIMEOUT);
    gnutls_transport_set_ptr(session->tls, session);
    gnutls_transport_set_push_function(session->tls, on_push);
    gnutls_transport_set_vec_push_function(session->tls, on_vec_push);
    gnutls_transport_set_pull_function(session->tls, on_pull);

    auto* stream = asTlsStream(g_object_new(qoru_tls_stream_get_type(), nullptr));
    stream->session = session;
    auto* input = static_cast<QoruTlsInputStream*>(g_object_new(qoru_tls_input_stream_get_type(), nullptr));
    input->session = sessionRef(session);
    stream->input = G_INPUT_STREAM(input);
    auto* output = static_cast<QoruTlsOutputStream*>(g_object_new(qoru_tls_output_stream_get_type(), nullptr));
    output->session = sessionRef(session);
    stream->output = G_OUTPUT_STREAM(output);
    return G_IO_STREAM(stream);
}

HandshakeStep handshake(GIOStream* stream, std::string& problem)
{
    Session* session = asTlsStream(stream)->session;
    if (session->established)
        return HandshakeStep::Done;
    for (;;) {
        int status = gnutls_handshake(session->tls);
        if (status == GNUTLS_E_SUCCESS) {
            session->established = true;
            return HandshakeStep::Done;
        }
        if (status == GNUTLS_E_AGAIN)
            return gnutls_record_get_direction(session->tls) == 1 ? HandshakeStep::WantWrite : HandshakeStep::WantRead;
        if (status == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(status))
            continue;
        problem = gnutls_strerror(status);
        return HandshakeStep::Failed;
    }
}

GSocket* socketOf(GIOStream* stream)
{
    if (!stream || !G_TYPE_CHECK_INSTANCE_TYPE(stream, qoru_tls_stream_get_type()))
        return nullptr;
    return asTlsStream(stream)->session->socket.get();
}

bool readWantsWrite(GIOStream* stream)
{
    return socketOf(stream) && asTlsStream(stream)->session->readWantsWrite;
}

} // namespace qoru::tls
