#include "limit_close.h"

#include "connection_stream.h"
#include "limits/limit_log.h"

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
    if (row.action == limits::Action::StreamClose || !connection)
        stream.sendOwnClose(row.code, row.reason);
    else
        soup_websocket_connection_close(connection, row.code, row.reason);
}

} // namespace qoru
