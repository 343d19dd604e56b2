// The keepalive of upgraded connections: every keepalive-interval the connection's own stream
// writes a ping (connection_stream.h notes the pongs), and a peer that has left a ping unanswered
// for a whole interval is closed with 1001. One sweep, once a second on the main loop, serves all
// connections: they wait in one list ordered by when their next ping is due, so an idle connection
// holds no timer of its own and the sweep touches only those that are due.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>

namespace qoru {

class ConnectionStream;

// A connection's place in the sweep, held by its stream; it leaves the sweep when it goes.
struct KeepaliveEntry {
    KeepaliveEntry() = default;
    KeepaliveEntry(const KeepaliveEntry&) = delete;
    KeepaliveEntry& operator=(const KeepaliveEntry&) = delete;
    ~KeepaliveEntry();

    ConnectionStream* stream = nullptr;
    KeepaliveEntry* prev = nullptr;
    KeepaliveEntry* next = nullptr;
    int64_t due = 0; // monotonic seconds of the next ping
    unsigned interval = 0;
    bool linked = false;
};

// Starts the keepalive of `connection`, made on `stream`, when keepalive-interval is set; nothing
// when it is 0. It ends with the connection's close or its stream.
void startKeepalive(SoupWebsocketConnection* connection, ConnectionStream* stream);

} // namespace qoru
