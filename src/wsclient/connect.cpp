// Connection establishment: the host's connect call, the connect step shared by both paths, the
// libsoup session path with its completion, and the upgrade request of the Unix-socket path.
#include "glib_ptr.h"
#include "wsclient_internal.h"

#include <cstdio>
#include <cstring>

using namespace qoru::wsc;
using qoru::GUniqueOut;

namespace {

// A fresh session for the attempt, trusting the client's CA file: read for wss:// only, since
// a bundle of the system's is megabytes and nothing else speaks TLS.
void prepareSession(wsclient* client)
{
    releaseSession(client);
    client->session = soup_session_new();

    if (client->ca_file && g_str_has_prefix(client->url, "wss://")) {
        g_log(nullptr, G_LOG_LEVEL_DEBUG, text::kUsingCerts, g_atomic_int_get(&_wsclient_cnt), client->ca_file);
        GUniqueOut<GError> error;
        GTlsDatabase* database = g_tls_file_database_new(client->ca_file, &error.out());
        if (!database) {
            g_log(nullptr, G_LOG_LEVEL_WARNING, text::kCertDatabaseFailed, client->ca_file, error->message);
        } else {
            g_object_set(client->session, SOUP_SESSION_TLS_DATABASE, database, nullptr);
            g_object_unref(database);
        }
    }
    g_object_set(client->session, SOUP_SESSION_SSL_STRICT, client->ssl_strict ? TRUE : FALSE, nullptr);
}

// The backend refuses an untrusted server by itself; this only keeps what its check found, for
// the error that names it.
gboolean onAcceptCertificate(GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags faults, gpointer data)
{
    objectOf(static_cast<wsclient*>(data))->tlsFaults = faults;
    return FALSE;
}

// Before the TLS handshake: the client certificate to offer, and a look at the server's check.
void prepareTls(wsclient* client, GTlsConnection* tls)
{
    ClientObject* object = objectOf(client);
    if (object->clientCertificate)
        g_tls_connection_set_certificate(tls, object->clientCertificate);
    if (!client->ssl_strict || !object->attempt)
        return;
    if (object->attemptTls)
        g_signal_handlers_disconnect_by_data(object->attemptTls, client);
    g_set_object(&object->attemptTls, tls);
    g_signal_connect(tls, "accept-certificate", G_CALLBACK(onAcceptCertificate), client);
}

// A strict connection takes only a server whose certificate passes its own trust settings. The
// TLS backend resumes a session that another connection of this process made with the same
// server, and a resumed handshake does not refuse a certificate it cannot vouch for: it only
// reports that certificate's faults. So the faults are looked at here, after every handshake and
// before the request (with its credentials) goes out; with any of them the attempt ends.
void onNetworkEvent(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    ClientObject* object = objectOf(client);
    // The socket of the attempt, so that a cancel can end a request that waits for its answer.
    if (event == G_SOCKET_CLIENT_CONNECTED && G_IS_SOCKET_CONNECTION(connection) && object->attempt) {
        g_clear_object(&object->attemptSocket);
        object->attemptSocket = G_SOCKET(g_object_ref(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection))));
    }
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(connection)) {
        prepareTls(client, G_TLS_CONNECTION(connection));
        return;
    }
    if (event != G_SOCKET_CLIENT_TLS_HANDSHAKED || !G_IS_TLS_CONNECTION(connection) || !client->ssl_strict)
        return;
    GTlsConnection* tls = G_TLS_CONNECTION(connection);
    GTlsCertificateFlags faults = g_tls_connection_get_peer_certificate_errors(tls);
    if (!faults && g_tls_connection_get_peer_certificate(tls))
        return;
    if (!attemptRunning(client))
        return;
    object->tlsFaults = faults;
    object->noServerCertificate = !g_tls_connection_get_peer_certificate(tls);
    g_log(nullptr, G_LOG_LEVEL_WARNING, text::kUntrusted, client->url, unsigned(faults));
    cancelAttempt(client, AttemptEnd::Untrusted);
}

// The server answered the upgrade (or the message ended otherwise): the handshake is over on the
// wire, so neither its timer nor a close may cut the socket any more, whichever completion the
// connect has (ws_client_connect takes the host's own).
void onAnswered(SoupMessage* msg, gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    if (msg->status_code == SOUP_STATUS_CONTINUE)
        return;
    endAttempt(client);
}

int connectSession(wsclient* client, const char* origin, char** protocols, GAsyncReadyCallback completion,
                   gpointer completion_data)
{
    g_signal_connect(client->session, "authenticate", G_CALLBACK(wsc_on_authenticate), client);

    if (g_str_has_prefix(client->url, "wss://")) {
        const char* aliases[] = {"wss", nullptr};
        g_object_set(client->session, SOUP_SESSION_HTTPS_ALIASES, aliases, nullptr);
    }

    if (client->idle_timeout) {
        g_object_set(client->session, SOUP_SESSION_IDLE_TIMEOUT, guint(client->idle_timeout), nullptr);
        g_object_set(client->session, SOUP_SESSION_TIMEOUT, guint(client->idle_timeout), nullptr);
        guint readBack = client->idle_timeout + 1;
        g_object_get(client->session, SOUP_SESSION_IDLE_TIMEOUT, &readBack, nullptr);
        if (readBack != client->idle_timeout)
            g_warning("%s", text::kStrangeIdleTimeout);
    }

    g_clear_object(&client->connection);
    client->msg = soup_message_new("GET", client->url);
    if (!client->msg) {
        g_printerr(text::kMessageFailed, client->url);
        client->state = WSCLIENT_STATE_DISCONNECTED;
        return 0;
    }
    // A bearer token goes with the request; a user's password only answers the server's challenge.
    if (!objectOf(client)->bearerToken.empty())
        soup_message_headers_replace(client->msg->request_headers, "Authorization", authorizationValue(client).c_str());

    // The message goes with the client's session; its handlers take no reference.
    g_signal_connect(client->msg, "network-event", G_CALLBACK(onNetworkEvent), client);
    g_signal_connect(client->msg, "got-informational", G_CALLBACK(onAnswered), client);
    g_signal_connect(client->msg, "finished", G_CALLBACK(onAnswered), client);

    wsc_ref(client); // the pending connect's, released by its completion
    soup_session_websocket_connect_async(client->session, client->msg, origin, protocols, objectOf(client)->attempt,
                                         completion, completion_data);
    return 1;
}

} // namespace

namespace qoru::wsc {

void releaseMessage(wsclient* client)
{
    if (client->msg)
        g_signal_handlers_disconnect_by_data(client->msg, client);
    g_clear_object(&client->msg);
}

void buildUpgradeRequest(wsclient* client, const char* requestPath, SoupMessageHeaders* headers)
{
    static constexpr char kStart[] = "GET %s HTTP/1.1\r\nHost: localhost\r\n";
    g_free(client->handshake);
    // Room for the two lines whatever the path's length.
    size_t size = MAX(kHandshakeStartSize, sizeof kStart + strlen(requestPath));
    client->handshake = static_cast<char*>(g_malloc(size));
    client->handshake_len = snprintf(client->handshake, size, kStart, requestPath);
    soup_message_headers_foreach(headers, wsc_append_header, client);
}

} // namespace qoru::wsc

extern "C" {

void wsc_append_header(const char* name, const char* value, gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    size_t nameLength = strlen(name);
    size_t valueLength = strlen(value);
    // The header line, then a spare CR LF that the next header overwrites and that otherwise
    // ends the request, then a NUL.
    size_t size = client->handshake_len + nameLength + valueLength + 7;
    client->handshake = static_cast<char*>(g_realloc(client->handshake, size));
    snprintf(client->handshake + client->handshake_len, size - client->handshake_len, "%s: %s\r\n\r\n", name, value);
    client->handshake_len += int32_t(nameLength + valueLength + 4);
}

void wsc_on_authenticate(SoupSession*, SoupMessage*, SoupAuth* auth, gboolean retrying, gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    // Credentials that were refused once are refused again: leaving a retry unanswered lets the
    // refusal end the handshake as the connect error instead of repeating it forever.
    if (retrying || !client->user)
        return;
    soup_auth_authenticate(auth, client->user, client->password ? client->password : "");
}

QORU_API int wsclient_connect(wsclient* client)
{
    g_return_val_if_fail(client != nullptr, 0);
    wsc_ref(client);
    if (!ws_client_connect(client, client->origin, client->protocols, wsc_on_connected_client, client)
        && client->reconnect_delay) {
        releaseSession(client);
        armReconnectTimer(client);
    }
    int result = client->state != WSCLIENT_STATE_DISCONNECTED;
    wsc_unref(client);
    return result;
}

QORU_API int ws_client_connect(wsclient* client, const char* origin, char** protocols, GAsyncReadyCallback callback,
                               gpointer user_data)
{
    g_return_val_if_fail(client != nullptr, 0);
    if (client->state == WSCLIENT_STATE_CONNECTING || client->state == WSCLIENT_STATE_CONNECTED)
        return 1;
    if (!client->url)
        return 0;

    // A CR or LF would end the request line early and let the address write headers of its own.
    if (!isSendableAddress(client->url)) {
        g_printerr(text::kBadRequestPath, client->url);
        g_clear_error(&client->error);
        client->error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, text::kBadRequestPath, client->url);
        return 0;
    }

    client->state = WSCLIENT_STATE_CONNECTING;
    prepareSession(client);
    releaseMessage(client);
    stopTimer(client, &client->idle_timer);
    stopTimer(client, &client->reconnect_timer);
    g_atomic_int_set(&client->close_requests, 0);

    // Whatever close the previous attempt left waiting ends with it.
    ClientObject* object = objectOf(client);
    ++object->attemptSerial;
    wsc_ref(client);
    releaseParkedCloses(client);
    beginAttempt(client);
    int started = g_str_has_prefix(client->url, "unix:")
        ? connectUnixSocket(client, protocols)
        : connectSession(client, origin, protocols, callback, user_data);
    if (!started)
        endAttempt(client);
    wsc_unref(client);
    return started;
}

QORU_API void wsc_on_connected_client(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    bool closeRequested = g_atomic_int_get(&client->close_requests) > 0;
    AttemptEnd end = objectOf(client)->attemptEnd;
    endAttempt(client);
    if (client->msg)
        g_signal_handlers_disconnect_by_data(client->msg, client);

    GError* error = nullptr;
    SoupWebsocketConnection* connection = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    if (end == AttemptEnd::TimedOut || end == AttemptEnd::Untrusted) {
        // A connection that came back in spite of the cancel is not used either.
        if (connection)
            g_io_stream_close(soup_websocket_connection_get_io_stream(connection), nullptr, nullptr);
        g_clear_object(&connection);
        g_clear_error(&error);
        error = cancelledAttemptError(client);
    } else if (end == AttemptEnd::Running && error && objectOf(client)->tlsFaults) {
        // The TLS backend refused the server's certificate: say what its check found.
        g_clear_error(&error);
        error = untrustedError(client);
    } else if (end == AttemptEnd::CloseRequested && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // The host asked for the end of the attempt: that is no failure to report.
        g_clear_error(&error);
    }
    if (client->connection) {
        // Only a connect started outside wsclient_connect can find one; that one stays in use.
        g_clear_object(&connection);
        g_clear_error(&error);
    } else {
        client->connection = connection;
        if (error || !connection) {
            g_clear_error(&client->error);
            client->error = error;
            error = nullptr;
            // A client asked to close does not try again.
            if (client->reconnect_delay && !closeRequested) {
                releaseSession(client);
                armReconnectTimer(client);
            }
        }
    }

    if (client->connection) {
        applyIncomingLimit(client);
        if (!closeRequested)
            armIdleTimer(client);
        connectConnectionHandlers(client, true);
        client->state = WSCLIENT_STATE_CONNECTING;
        // The close came while the connect was pending and found nothing to close: close now.
        if (closeRequested && soup_websocket_connection_get_state(client->connection) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(client->connection, kCloseNormal, nullptr);
    }

    wsc_ref(client); // the idle callback's
    g_idle_add(wsc_on_connected_idle, client);
    wsc_unref(client); // the pending connect's
}

} // extern "C"
