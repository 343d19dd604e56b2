// One sweep for the keepalive of all connections: a list ordered by the time each connection's
// next ping is due, and one timer of a second on the main loop while the list holds any. The
// interval is taken when a connection starts, so a changed setting only reorders the list's tail:
// an entry goes in from the back, past those due later.
#include "keepalive.h"

#include "connection_stream.h"
#include "glib_ptr.h"
#include "limit_close.h"
#include "limits/settings.h"
#include "websockets_internal.h"

#include <algorithm>

namespace {

struct Sweep {
    qoru::KeepaliveEntry* head = nullptr;
    qoru::KeepaliveEntry* tail = nullptr;
    GSource* timer = nullptr;
};

Sweep sweep;

int64_t monotonicSeconds()
{
    return g_get_monotonic_time() / G_USEC_PER_SEC;
}

void unlink(qoru::KeepaliveEntry* entry)
{
    if (!entry->linked)
        return;
    (entry->prev ? entry->prev->next : sweep.head) = entry->next;
    (entry->next ? entry->next->prev : sweep.tail) = entry->prev;
    entry->prev = entry->next = nullptr;
    entry->linked = false;
}

gboolean on_keepalive_sweep(gpointer);

void link(qoru::KeepaliveEntry* entry)
{
    qoru::KeepaliveEntry* after = sweep.tail;
    while (after && after->due > entry->due)
        after = after->prev;
    entry->prev = after;
    entry->next = after ? after->next : sweep.head;
    (entry->next ? entry->next->prev : sweep.tail) = entry;
    (after ? after->next : sweep.head) = entry;
    entry->linked = true;
    if (!sweep.timer) {
        sweep.timer = g_timeout_source_new_seconds(1);
        g_source_set_callback(sweep.timer, on_keepalive_sweep, nullptr, nullptr);
        g_source_attach(sweep.timer, g_main_context_default());
    }
}

// One due connection: closed with 1001 when its ping of an interval ago is still unanswered,
// otherwise pinged. Whether it stays in the sweep.
bool visit(qoru::KeepaliveEntry* entry, int64_t now)
{
    qoru::ConnectionStream* stream = entry->stream;
    ws_conn_data* record = qoru::findConnection(&ws_app_data, stream->key());
    if (!record || !record->connection
        || qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(record->connection)) != stream
        || soup_websocket_connection_get_state(record->connection) != SOUP_WEBSOCKET_STATE_OPEN)
        return false;
    int64_t pingSince = stream->outstandingPingTime();
    if (pingSince && now - pingSince >= int64_t(entry->interval)) {
        qoru::closeForLimit(*stream, record->connection, qoru::limits::Limit::KeepaliveInterval);
        return false;
    }
    stream->writePing();
    return true;
}

gboolean on_keepalive_sweep(gpointer)
{
    int64_t now = monotonicSeconds();
    while (sweep.head && sweep.head->due <= now) {
        qoru::KeepaliveEntry* entry = sweep.head;
        unlink(entry);
        if (!visit(entry, now))
            continue;
        // A loop held up past a whole interval pings once, not once for every interval it missed.
        entry->due = std::max(entry->due + int64_t(entry->interval), now + 1);
        link(entry);
    }
    if (sweep.head)
        return G_SOURCE_CONTINUE;
    qoru::destroySource(sweep.timer);
    return G_SOURCE_REMOVE;
}

} // namespace

namespace qoru {

KeepaliveEntry::~KeepaliveEntry()
{
    unlink(this);
    if (!sweep.head)
        destroySource(sweep.timer);
}

void startKeepalive(SoupWebsocketConnection*, ConnectionStream* stream)
{
    guint interval = settings().keepaliveInterval;
    if (!interval || !stream)
        return;
    KeepaliveEntry& entry = stream->keepalive();
    unlink(&entry);
    entry.stream = stream;
    entry.interval = interval;
    entry.due = monotonicSeconds() + interval;
    link(&entry);
}

} // namespace qoru
