// The one way a WebSocket connection is closed for a limit: the close code and reason of the
// limit's row, and its log line, once.
#pragma once

#include "limits/limit_table.h"

#include <libsoup/soup.h>

#include <string_view>

namespace qoru {

class ConnectionStream;

// Notes on `connection` the close code the server sends it (object data "qoru-close-code", see
// the public header), for a host's log line when the peer never answers the close.
void noteCloseCode(SoupWebsocketConnection* connection, uint16_t code);

// Closes `connection`, whose stream is `stream`, because `limit` acted on it, and logs that with
// the connection's key and peer (`detail` fills the row's "{}"). A limit whose row closes through
// the stream (or a stream whose connection is not known, null) gets the stream's own close frame.
// Main-loop thread.
void closeForLimit(ConnectionStream& stream, SoupWebsocketConnection* connection, limits::Limit limit,
                   std::string_view detail = {});

} // namespace qoru
