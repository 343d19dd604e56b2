// One check per connection, as object data of the connection, so that it goes with it: it runs
// every keepalive-interval and compares the time of the oldest unanswered ping with the interval.
#include "keepalive.h"

#include "connection_stream.h"
#include "glib_ptr.h"
#include "limit_close.h"
#include "limits/settings.h"

namespace {

constexpr const char* kDataKey = "qoru-keepalive";

// The keepalive check of one connection; it lives as long as the connection.
struct Keepalive {
    SoupWebsocketConnection* connection; // not a reference: this dies with the connection
    qoru::ConnectionStream* stream;
    guint interval;
    GSource* timer = nullptr; // in the connection's context (connectionContextOf)
};

gboolean on_keepalive_check(gpointer data)
{
    auto* keepalive = static_cast<Keepalive*>(data);
    int64_t pingSince = keepalive->stream->outstandingPingTime();
    int64_t now = g_get_monotonic_time() / G_USEC_PER_SEC;
    if (!pingSince || now - pingSince < int64_t(keepalive->interval)
        || soup_websocket_connection_get_state(keepalive->connection) != SOUP_WEBSOCKET_STATE_OPEN)
        return G_SOURCE_CONTINUE;
    qoru::closeForLimit(*keepalive->stream, keepalive->connection, qoru::limits::Limit::KeepaliveInterval);
    return G_SOURCE_REMOVE;
}

void freeKeepalive(gpointer data)
{
    auto* keepalive = static_cast<Keepalive*>(data);
    qoru::destroySource(keepalive->timer);
    delete keepalive;
}

} // namespace

namespace qoru {

void startKeepalive(SoupWebsocketConnection* connection, ConnectionStream* stream)
{
    guint interval = settings().keepaliveInterval;
    if (!interval)
        return;
    soup_websocket_connection_set_keepalive_interval(connection, interval);
    auto* keepalive = new Keepalive{connection, stream, interval};
    // The thread's default context is the one the connection was made in.
    keepalive->timer = g_timeout_source_new_seconds(interval);
    g_source_set_callback(keepalive->timer, on_keepalive_check, keepalive, nullptr);
    g_source_attach(keepalive->timer, g_main_context_get_thread_default());
    g_object_set_data_full(G_OBJECT(connection), kDataKey, keepalive, freeKeepalive);
}

} // namespace qoru
