// What drives a client once a connect attempt is under way: the connect completion's idle step,
// the connection's "message", "closing" and "closed" signals, the idle timer and the
// reconnection timer.
#include "wsclient_internal.h"

using namespace qoru::wsc;

namespace {

// A notice from a connection the client no longer holds: a new attempt replaced it while it was
// closing. Such a notice says nothing about the current attempt.
bool isFormerConnection(wsclient* client, SoupWebsocketConnection* connection)
{
    return client->connection != connection;
}

// libsoup reports, then closes with 1009, a message over the incoming limit: say which limit
// acted, once for the connection.
void onConnectionError(SoupWebsocketConnection* connection, GError* error, gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    if (g_error_matches(error, SOUP_WEBSOCKET_ERROR, SOUP_WEBSOCKET_CLOSE_TOO_BIG))
        g_log(nullptr, G_LOG_LEVEL_WARNING, text::kOverIncomingLimit, client->url,
              static_cast<unsigned long long>(objectOf(client)->maxIncomingPayload));
    // The first fault of the current connection is what ended it (invalid UTF-8, a protocol
    // error): the host takes it as the connection error once the connection is closed.
    if (!isFormerConnection(client, connection) && !client->error)
        client->error = g_error_copy(error);
}

} // namespace

namespace qoru::wsc {

void armReconnectTimer(wsclient* client)
{
    if (!client->reconnect_delay || client->reconnect_timer)
        return;
    wsc_ref(client);
    client->reconnect_timer = g_timeout_add_seconds(client->reconnect_delay, wsc_reconnect, client);
}

void armIdleTimer(wsclient* client)
{
    if (!client->idle_timeout)
        return;
    stopTimer(client, &client->idle_timer);
    wsc_ref(client);
    client->idle_timer = g_timeout_add_seconds(client->idle_timeout, wsc_idle_timeout, client);
}

void connectConnectionHandlers(wsclient* client, bool withClosing)
{
    wsc_ref(client);
    g_object_ref(client->connection);
    g_signal_connect(client->connection, "message", G_CALLBACK(wsc_on_text_message), client);
    g_signal_connect(client->connection, "closed", G_CALLBACK(wsc_on_connection_closed), client);
    g_signal_connect(client->connection, "error", G_CALLBACK(onConnectionError), client);
    if (withClosing)
        g_signal_connect(client->connection, "closing", G_CALLBACK(wsc_on_connection_closing), client);
}

} // namespace qoru::wsc

extern "C" {

gboolean wsc_on_connected_idle(gpointer data)
{
    auto* client = static_cast<wsclient*>(data);

    int state = WSCLIENT_STATE_DISCONNECTED;
    if (client->connection) {
        switch (soup_websocket_connection_get_state(client->connection)) {
        case SOUP_WEBSOCKET_STATE_OPEN:
            state = WSCLIENT_STATE_CONNECTED;
            break;
        case SOUP_WEBSOCKET_STATE_CLOSING:
            state = WSCLIENT_STATE_CLOSING;
            break;
        default:
            break;
        }
    }
    client->state = state;
    if (state == WSCLIENT_STATE_CONNECTED)
        sendQueuedTexts(client);
    else
        dropQueuedTexts(client);

    if (wsclient_callback callback = client->callback)
        callback(client, client->user_data, nullptr, 0);

    if (client->error) {
        g_printerr(text::kGotError, client->error->message);
        g_clear_error(&client->error);
    }
    if (client->state == WSCLIENT_STATE_DISCONNECTED)
        releaseParkedCloses(client);
    wsc_unref(client);
    return G_SOURCE_REMOVE;
}

void wsc_on_text_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    wsclient_callback callback = client->callback;

    gsize size = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    if (type != SOUP_WEBSOCKET_DATA_TEXT) {
        g_log(nullptr, G_LOG_LEVEL_DEBUG, text::kBinaryIgnored, size_t(size), static_cast<void*>(client));
        return;
    }
    // An empty message must not look like a state change, which comes with no data.
    if (!bytes)
        bytes = "";

    // The armed timer's reference moves on to the new timer.
    if (client->idle_timer) {
        g_source_remove(client->idle_timer);
        client->idle_timer = g_timeout_add_seconds(client->idle_timeout, wsc_idle_timeout, client);
    }
    if (callback)
        callback(client, client->user_data, bytes, size);
}

gboolean wsc_idle_timeout(gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    bool first = g_atomic_int_add(&client->close_requests, 1) == 0;
    client->idle_timer = 0;
    g_log(nullptr, G_LOG_LEVEL_DEBUG, text::kIdleTimeout, static_cast<void*>(client));

    if (client->connection && first
        && soup_websocket_connection_get_state(client->connection) == SOUP_WEBSOCKET_STATE_OPEN) {
        client->state = WSCLIENT_STATE_CLOSING;
        soup_websocket_connection_close(client->connection, kCloseNormal, nullptr);
    }
    wsc_unref(client);
    return G_SOURCE_REMOVE;
}

gboolean wsc_handshake_timeout(gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    ClientObject* object = objectOf(client);
    object->handshakeTimer = 0;
    if (attemptRunning(client)) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, text::kHandshakeTimedOut, client->url, handshakeLimit(client));
        cancelAttempt(client, AttemptEnd::TimedOut);
    }
    wsc_unref(client);
    return G_SOURCE_REMOVE;
}

gboolean wsc_reconnect(gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    client->reconnect_timer = 0;
    g_log(nullptr, G_LOG_LEVEL_DEBUG, text::kReconnect, static_cast<void*>(client));
    if (client->reconnect_delay)
        wsclient_connect(client);
    wsc_unref(client);
    return G_SOURCE_REMOVE;
}

void wsc_on_connection_closing(SoupWebsocketConnection* connection, gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    if (isFormerConnection(client, connection))
        return;
    client->state = WSCLIENT_STATE_CLOSING;
}

void wsc_on_connection_closed(SoupWebsocketConnection* connection, gpointer data)
{
    auto* client = static_cast<wsclient*>(data);
    wsclient_callback callback = client->callback;

    if (isFormerConnection(client, connection)) {
        g_log(nullptr, G_LOG_LEVEL_DEBUG, text::kLateClosed, static_cast<void*>(client));
    } else {
        // A connection that was up and ended without a close request (the peer left, the
        // network failed) is tried again, as after a failed attempt.
        if (g_atomic_int_get(&client->close_requests) == 0)
            armReconnectTimer(client);
        client->state = WSCLIENT_STATE_DISCONNECTED;
        GError* fault = client->error;
        if (callback)
            callback(client, client->user_data, nullptr, 0);
        // The fault that ended the connection is the callback's to take; left there, it would
        // pass for the error of a later attempt.
        if (fault && client->error == fault)
            g_clear_error(&client->error);
        if (client->state == WSCLIENT_STATE_DISCONNECTED)
            releaseParkedCloses(client);
    }

    wsc_unref(client);
    g_object_unref(connection);
}

} // extern "C"
