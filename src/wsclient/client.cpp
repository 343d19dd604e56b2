// The client object: creation, the reference count, the host-facing operations that do not
// connect, the close step and the final destruction.
//
// Every party that may still touch a client (the host, a pending connect, a queued idle
// callback, an armed timer, the handlers of a connection, a queued close) holds one reference;
// whichever releases the last one destroys the client.
#include "glib_ptr.h"
#include "wsclient_internal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

extern "C" {
QORU_API volatile gint _wsclient_cnt = 0;
}

using namespace qoru::wsc;
using qoru::GRef;

namespace qoru::wsc {

void stopTimer(wsclient* client, guint* timer)
{
    if (!*timer)
        return;
    g_source_remove(*timer);
    *timer = 0;
    wsc_unref(client);
}

uint32_t handshakeLimit(wsclient* client)
{
    uint32_t limit = objectOf(client)->handshakeTimeout;
    if (client->idle_timeout && (!limit || client->idle_timeout < limit))
        limit = client->idle_timeout;
    return limit;
}

GError* cancelledAttemptError(wsclient* client)
{
    switch (objectOf(client)->attemptEnd) {
    case AttemptEnd::TimedOut:
        return g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, text::kHandshakeTimedOutError, handshakeLimit(client));
    case AttemptEnd::Untrusted:
        return untrustedError(client);
    default:
        return nullptr;
    }
}

GError* untrustedError(wsclient* client)
{
    struct Fault {
        GTlsCertificateFlags flag;
        const char* text;
    };
    static constexpr Fault kFaults[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "it is not signed by a trusted authority"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "it is not the certificate of the server's name"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "it is not valid yet"},
        {G_TLS_CERTIFICATE_EXPIRED, "it has expired"},
        {G_TLS_CERTIFICATE_REVOKED, "it has been revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "its algorithm is insecure"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "it could not be checked"},
    };
    ClientObject* object = objectOf(client);
    std::string reasons;
    for (const Fault& fault : kFaults) {
        if (object->tlsFaults & fault.flag)
            reasons += (reasons.empty() ? "" : ", ") + std::string(fault.text);
    }
    if (reasons.empty())
        reasons = object->noServerCertificate ? text::kNoServerCertificate : kFaults[6].text;
    return g_error_new(G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, text::kUntrustedError, reasons.c_str());
}

std::string authorizationValue(wsclient* client)
{
    ClientObject* object = objectOf(client);
    if (!object->bearerToken.empty())
        return "Bearer " + object->bearerToken;
    if (!client->user)
        return {};
    std::string pair = std::string(client->user) + ":" + (client->password ? client->password : "");
    qoru::GUnique<char> encoded(g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size()));
    return std::string("Basic ") + encoded.get();
}

void beginAttempt(wsclient* client)
{
    ClientObject* object = objectOf(client);
    endAttempt(client);
    object->attempt = g_cancellable_new();
    object->attemptEnd = AttemptEnd::Running;
    object->tlsFaults = GTlsCertificateFlags(0);
    object->noServerCertificate = false;
    if (uint32_t limit = handshakeLimit(client)) {
        wsc_ref(client);
        object->handshakeTimer =
            g_timeout_add(guint(MIN(limit, G_MAXUINT / 1000u)) * 1000u, wsc_handshake_timeout, client);
    }
}

void endAttempt(wsclient* client)
{
    ClientObject* object = objectOf(client);
    g_clear_object(&object->attempt);
    g_clear_object(&object->attemptSocket);
    // Its certificate check reports to this client only while the attempt holds it.
    if (object->attemptTls)
        g_signal_handlers_disconnect_by_data(object->attemptTls, client);
    g_clear_object(&object->attemptTls);
    stopTimer(client, &object->handshakeTimer);
}

bool attemptRunning(wsclient* client)
{
    GCancellable* attempt = objectOf(client)->attempt;
    return attempt && !g_cancellable_is_cancelled(attempt);
}

void cancelAttempt(wsclient* client, AttemptEnd why)
{
    ClientObject* object = objectOf(client);
    if (!attemptRunning(client))
        return;
    object->attemptEnd = why;
    // The session's WebSocket connect takes the cancellable only for its own result: the message
    // goes on unless it is cancelled as well. Its end may come back within this call.
    GRef<GCancellable> attempt(object->attempt);
    GRef<SoupSession> session(client->session);
    g_cancellable_cancel(attempt.get());
    // The Unix-socket path waits on the cancellable alone.
    if (!session || !client->msg || object->unixAttempt)
        return;
    GRef<GSocket> socket(object->attemptSocket);
    soup_session_cancel_message(session.get(), client->msg,
                                why == AttemptEnd::Untrusted ? SOUP_STATUS_SSL_FAILED : SOUP_STATUS_CANCELLED);
    // A request that is out waits for its answer regardless: ending the socket wakes that wait.
    if (socket)
        g_socket_shutdown(socket.get(), TRUE, TRUE, nullptr);
}

void releaseParkedCloses(wsclient* client)
{
    ClientObject* object = objectOf(client);
    for (gint parked = std::exchange(object->parkedCloses, 0); parked > 0; --parked)
        wsc_unref(client);
}

void sendQueuedTexts(wsclient* client)
{
    ClientObject* object = objectOf(client);
    std::vector<std::string> texts = std::exchange(object->queuedTexts, {});
    object->queuedBytes = 0;
    if (!client->connection || soup_websocket_connection_get_state(client->connection) != SOUP_WEBSOCKET_STATE_OPEN)
        return;
    for (const std::string& text : texts)
        soup_websocket_connection_send_text(client->connection, text.c_str());
}

void dropQueuedTexts(wsclient* client)
{
    ClientObject* object = objectOf(client);
    object->queuedTexts.clear();
    object->queuedBytes = 0;
}

void applyIncomingLimit(wsclient* client)
{
    if (client->connection)
        soup_websocket_connection_set_max_incoming_payload_size(client->connection,
                                                                objectOf(client)->maxIncomingPayload);
}

bool isSendableAddress(std::string_view address)
{
    return address.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void releaseSession(wsclient* client)
{
    if (!client->session)
        return;
    // The handler carries no reference on the client: it must not outlive the client's hold.
    g_signal_handlers_disconnect_by_data(client->session, client);
    g_clear_object(&client->session);
}

} // namespace qoru::wsc

extern "C" {

void wsc_ref(wsclient* client)
{
    g_atomic_int_inc(&client->refcount);
}

void wsc_unref(wsclient* client)
{
    if (g_atomic_int_dec_and_test(&client->refcount))
        wsc_destroy(client);
}

void wsc_close_step(wsclient* client)
{
    bool first = g_atomic_int_add(&client->close_requests, 1) == 0;

    if (client->state != WSCLIENT_STATE_DISCONNECTED && client->connection && first) {
        if (soup_websocket_connection_get_state(client->connection) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(client->connection, kCloseNormal, nullptr);
        client->state = WSCLIENT_STATE_CLOSING;
    }
    stopTimer(client, &client->idle_timer);
    stopTimer(client, &client->reconnect_timer);
    dropQueuedTexts(client);
    // A pending attempt has nothing to close yet: it is cancelled, and its end reports
    // "disconnected" from the main loop.
    if (first)
        cancelAttempt(client, AttemptEnd::CloseRequested);
    if (first && client->stream)
        g_io_stream_close(client->stream, nullptr, nullptr);
}

gboolean wsc_close_idle(gpointer data)
{
    auto* close = static_cast<QueuedClose*>(data);
    wsclient* client = close->client;
    guint64 askedIn = close->attemptSerial;
    g_free(close);

    // A connect attempt began after this close was asked for: the close belonged to the one
    // before, which that attempt ended already.
    if (askedIn != objectOf(client)->attemptSerial) {
        wsc_unref(client);
        return G_SOURCE_REMOVE;
    }
    wsc_close_step(client);
    // Nothing is left that could report the end: no connection and no pending attempt (a host's
    // own completion took the connection of an attempt that was answered).
    ClientObject* object = objectOf(client);
    if (!client->connection && !object->attempt && !object->unixAttempt)
        client->state = WSCLIENT_STATE_DISCONNECTED;
    // Wait for "closed" (or the end of the pending attempt) to report the end of the connection;
    // whatever sets the disconnected state, or the next attempt, releases this reference.
    if (client->state != WSCLIENT_STATE_DISCONNECTED) {
        ++objectOf(client)->parkedCloses;
        return G_SOURCE_REMOVE;
    }
    wsc_unref(client);
    return G_SOURCE_REMOVE;
}

void wsc_destroy(wsclient* client)
{
    wsc_close_step(client);
    endAttempt(client);
    releaseMessage(client);
    releaseSession(client);
    g_clear_object(&client->stream);
    g_clear_pointer(&client->handshake, g_free);
    client->handshake_len = 0;
    g_clear_object(&client->connection);
    // An error nobody took (normally printed and freed by the connect completion's idle step).
    g_clear_error(&client->error);
    g_free(client->url);
    g_free(client->user);
    if (client->password)
        memset(client->password, 0, strlen(client->password));
    g_free(client->password);
    g_free(client->ca_file);
    ClientObject* object = objectOf(client);
    std::fill(object->bearerToken.begin(), object->bearerToken.end(), '\0');
    g_clear_object(&object->clientCertificate);
    delete objectOf(client);
    g_atomic_int_add(&_wsclient_cnt, -1);
}

QORU_API wsclient* wsclient_setup(const char* url, const char* user, const char* password, wsclient_callback callback,
                                  void* user_data, uint32_t idle_timeout, uint32_t reconnect_delay)
{
    g_return_val_if_fail(url != nullptr, nullptr);

    auto* object = new (std::nothrow) ClientObject();
    if (!object)
        return nullptr;
    wsclient* client = &object->base;
    g_atomic_int_inc(&_wsclient_cnt);
    g_atomic_int_inc(&client->refcount);

    client->url = g_strdup(url);
    client->user = g_strdup(user);
    client->password = g_strdup(password);
    client->ssl_strict = 1;
    client->ca_file = g_strdup(kDefaultCaFile);
    client->callback = callback;
    client->user_data = user_data;
    client->idle_timeout = idle_timeout;
    client->reconnect_delay = reconnect_delay;
    return client;
}

QORU_API void wsclient_set_cert_validation(wsclient* client, int strict, const char* ca_file)
{
    g_return_if_fail(client != nullptr);
    client->ssl_strict = strict;
    g_free(client->ca_file);
    client->ca_file = g_strdup(ca_file);
}

QORU_API int wsclient_set_bearer_token(wsclient* client, const char* token)
{
    g_return_val_if_fail(client != nullptr, 0);
    std::string_view value = token ? token : "";
    // The token goes into a header line as it is: nothing in it may end or split that line.
    for (char c : value) {
        if (g_ascii_iscntrl(c) || c == ' ')
            return 0;
    }
    ClientObject* object = objectOf(client);
    std::fill(object->bearerToken.begin(), object->bearerToken.end(), '\0');
    object->bearerToken.assign(value);
    return 1;
}

QORU_API int wsclient_set_client_certificate(wsclient* client, const char* cert_file, const char* key_file,
                                             GError** error)
{
    g_return_val_if_fail(client != nullptr, 0);
    ClientObject* object = objectOf(client);
    if (!cert_file) {
        g_clear_object(&object->clientCertificate);
        return 1;
    }
    GTlsCertificate* certificate = key_file ? g_tls_certificate_new_from_files(cert_file, key_file, error)
                                            : g_tls_certificate_new_from_file(cert_file, error);
    if (!certificate)
        return 0;
    g_clear_object(&object->clientCertificate);
    object->clientCertificate = certificate;
    return 1;
}

QORU_API void wsclient_set_handshake_timeout(wsclient* client, uint32_t seconds)
{
    g_return_if_fail(client != nullptr);
    objectOf(client)->handshakeTimeout = seconds;
}

QORU_API void wsclient_set_max_incoming_payload(wsclient* client, uint64_t bytes)
{
    g_return_if_fail(client != nullptr);
    objectOf(client)->maxIncomingPayload = bytes;
    applyIncomingLimit(client);
}

QORU_API int wsclient_state(wsclient* client)
{
    g_return_val_if_fail(client != nullptr, WSCLIENT_STATE_DISCONNECTED);
    return client->state;
}

QORU_API int wsclient_is_connected(wsclient* client)
{
    g_return_val_if_fail(client != nullptr, 0);
    if (client->state == WSCLIENT_STATE_CONNECTED)
        return 1;
    if (!client->connection)
        return 0;
    return soup_websocket_connection_get_state(client->connection) == SOUP_WEBSOCKET_STATE_OPEN;
}

QORU_API GError* wsclient_get_connection_error(wsclient* client)
{
    g_return_val_if_fail(client != nullptr, nullptr);
    return std::exchange(client->error, nullptr);
}

QORU_API void wsclient_send(wsclient* client, const char* text)
{
    g_return_if_fail(client != nullptr);
    g_return_if_fail(text != nullptr);
    // While an attempt is pending the text waits for its connection, behind any text sent before
    // it (a connection that is up but not yet reported as connected waits too, to keep the order).
    if (client->state == WSCLIENT_STATE_CONNECTING) {
        ClientObject* object = objectOf(client);
        size_t size = strlen(text);
        if (object->queuedBytes + size > kMaxQueuedBytes) {
            g_log(nullptr, G_LOG_LEVEL_WARNING, text::kQueueFull, client->url, object->queuedBytes);
            return;
        }
        object->queuedTexts.emplace_back(text, size);
        object->queuedBytes += size;
        return;
    }
    // libsoup refuses (with a critical) to send on a connection that is no longer open; the text
    // is dropped either way, so drop it quietly as with no connection at all.
    if (!client->connection || soup_websocket_connection_get_state(client->connection) != SOUP_WEBSOCKET_STATE_OPEN)
        return;
    soup_websocket_connection_send_text(client->connection, text);
}

QORU_API void wsclient_close(wsclient* client)
{
    g_return_if_fail(client != nullptr);
    wsc_ref(client);
    auto* close = g_new(QueuedClose, 1);
    *close = {client, objectOf(client)->attemptSerial};
    g_idle_add(wsc_close_idle, close);
}

QORU_API void wsclient_free(wsclient* client)
{
    if (!client)
        return;
    client->reconnect_delay = 0;
    client->callback = nullptr;
    wsclient_close(client);
    wsc_unref(client);
}

} // extern "C"
