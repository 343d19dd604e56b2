// One epoll set on the main loop for the sockets of upgraded WebSocket connections, so that a turn
// of the loop costs the same with ten connections or ten thousand: GLib polls one descriptor (the
// epoll set's) and walks one source for all of them, and the poller calls only the connections
// whose socket is ready.
//
// What libsoup attaches per connection (its input and output sources, its close timer; its
// keepalive is off, keepalive.h sends the pings) goes to a main context of the poller's own,
// connectionContext(), that the main loop never walks: the connection's stream makes the input and
// output sources that the poller drives, and the timers there are run once a second.
#pragma once

#include <glib.h>

#include <cstdint>

namespace qoru {

// What the poller calls, on the main-loop thread, for one registered socket.
class PollerClient {
public:
    // `events`: what epoll reported (EPOLLIN, EPOLLOUT, EPOLLHUP, EPOLLERR).
    virtual void onSocketEvents(uint32_t events) = 0;
    // The call asked for with poller::callSoon.
    virtual void onCallSoon() = 0;

protected:
    ~PollerClient() = default;
};

namespace poller {

// The context of the sources that belong to one connection; made with the poller.
GMainContext* connectionContext();

// Registers `client` for socket `fd`, watched for nothing yet; returns its id (never 0), or 0
// when there is no epoll set. The client stays registered until detach.
uint64_t attach(int fd, PollerClient* client);
// What the socket is watched for: EPOLLIN and/or EPOLLOUT; 0 takes it out of the set (for a socket
// about to close, or one nobody reads).
void setEvents(uint64_t id, uint32_t events);
// The client's onCallSoon in the next turn of the loop (once, however often it is asked).
void callSoon(uint64_t id);
// No more calls for `id`; its socket leaves the set.
void detach(uint64_t id);
// The poller's dispatches so far: a client called twice in one turn (its socket was ready, and it
// had asked for a call) sees the same number.
uint64_t turn();

} // namespace poller

} // namespace qoru
