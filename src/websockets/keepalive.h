// The keepalive check of upgraded connections: libsoup sends a ping every keepalive-interval, the
// connection's own stream sees the pongs (connection_stream.h), and a peer that has left a ping
// unanswered for a whole interval is closed with 1001.
#pragma once

#include <libsoup/soup.h>

namespace qoru {

class ConnectionStream;

// Starts the keepalive of `connection`, made on `stream`, when keepalive-interval is set; nothing
// when it is 0. The check ends with the connection.
void startKeepalive(SoupWebsocketConnection* connection, ConnectionStream* stream);

} // namespace qoru
