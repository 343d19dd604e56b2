#include "limit_close.h"

#include "connection_stream.h"
#include "limits/limit_log.h"
#include "poller.h"

namespace {

// libsoup's wait for the peer's close frame has run out: the end of the input makes libsoup close,
// as its own callback would, and stop (and free) the timer as it does for every other end.
gboolean on_close_wait_over(gpointer data)
{
    auto* connection = static_cast<SoupWebsocketConnection*>(data);
    if (qoru::ConnectionStream* stream = qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(connection)))
        stream->endInput();
    return G_SOURCE_REMOVE;
}

// After a close frame, libsoup waits 5 s for the peer's; when that wait runs out, libsoup 2.74
// forgets its timer without freeing it (112 bytes for every peer that does not answer, as long as
// the process lives, and peers closed for a limit seldom answer). The timer is the only live
// timeout whose data is the connection once the close has begun (libsoup's keepalive is off:
// keepalive.h pings); it keeps its time and gets a callback that lets libsoup free it.
// libsoup attaches it to the context that was the thread's default when the connection was made:
// the poller's connection context for the connections the server upgrades.
void takeOverCloseWait(SoupWebsocketConnection* connection)
{
    for (GMainContext* context : {qoru::poller::connectionContext(), g_main_context_default()}) {
        if (!context)
            continue;
        if (GSource* wait = g_main_context_find_source_by_funcs_user_data(context, &g_timeout_funcs, connection)) {
            g_source_set_callback(wait, on_close_wait_over, connection, nullptr);
            return;
        }
    }
}

} // namespace

namespace qoru {

void noteCloseCode(SoupWebsocketConnection* connection, uint16_t code)
{
    g_object_set_data(G_OBJECT(connection), "qoru-close-code", GUINT_TO_POINTER(code));
}

void closeForLimit(ConnectionStream& stream, SoupWebsocketConnection* connection, limits::Limit limit,
                   std::string_view detail)
{
    const limits::LimitRow& row = limits::limitRow(limit);
    g_return_if_fail(row.action == limits::Action::Close || row.action == limits::Action::StreamClose);
    limits::logLimit(limit, {stream.key(), stream.peer()}, detail);
    if (connection)
        noteCloseCode(connection, row.code);
    if (row.action == limits::Action::StreamClose || !connection) {
        stream.sendOwnClose(row.code, row.reason);
        return;
    }
    soup_websocket_connection_close(connection, row.code, row.reason);
    takeOverCloseWait(connection);
}

} // namespace qoru
