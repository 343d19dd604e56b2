// The server's limits and policies, with their defaults and why.
#include "settings.h"

#include <qoru/qoru.h>

#include <mutex>
#include <string>

namespace {

qoru::Settings current = {
    // 1 MiB: about 3,000 notifications of a few hundred bytes, several seconds of a busy device,
    // which a reader that keeps up never reaches; a reader that stops costs no more than this.
    .maxSendBacklog = 1024 * 1024,
    // 1 MiB: the common limit of WebSocket peers; requests of this service are a few KiB at most.
    .maxMessageSize = 1024 * 1024,
    // 30 s: libsoup's own keepalive figure; a dead peer is found within two intervals.
    .keepaliveInterval = 30,
    // 32: a filter is written once per combination of its values (two keys of four values each
    // make 16), so the bound keeps a subscription at most 32 times its request in memory and in
    // the work of every event, however its values are arranged.
    .maxFilterAlternatives = 32,
    // Off: hosts have always accepted any page's connection, and a host whose clients are not
    // browsers has nothing to check. A host that serves browsers turns it on (qorud does).
    .checkOrigin = false,
    .allowedOrigins = {},
    // Off: a host that does not ask for them sees notifications exactly as they always were.
    .initialState = false,
    .eventIds = false,
    // 10,000: every input, relay and alarm of a large device several times over; at a few hundred
    // bytes an event, a few MiB at most.
    .maxStateInstances = 10000,
    // A connection takes one descriptor; without a bound, peers that only connect would take all
    // of the process's, and the host could open no file. The figure depends on the descriptor
    // limit, so it is worked out when the server starts (connectionsForDescriptors in listener.cpp).
    .maxConnections = qoru::kMaxConnectionsFromDescriptors,
    // 10 s: a TLS handshake and an upgrade request take a few round trips, well under a second on
    // any network a device serves; a peer that needs longer is broken or holding a connection open.
    .handshakeTimeout = 10,
    // 0660: the owner and the group of the host may connect, other local users may not.
    .socketMode = 0660,
    // 64 KiB: the WebSocket upgrade has no body, and neither has any request of this service; a
    // host that adds handlers of its own to the server has room for a form or a small document.
    .maxRequestBody = 64 * 1024,
};

// The device id is read while events are converted, on the event system's thread.
std::mutex deviceIdMutex;
std::string deviceId; // empty: none

} // namespace

namespace qoru {

Settings& settings()
{
    return current;
}

char* copyDeviceId(nb_pool* pool)
{
    std::lock_guard lock(deviceIdMutex);
    return deviceId.empty() ? nullptr : nb_strdup(pool, deviceId.c_str());
}

} // namespace qoru

extern "C" {

QORU_API void qoru_set_max_send_backlog(size_t bytes)
{
    current.maxSendBacklog = bytes;
}

QORU_API void qoru_set_max_message_size(size_t bytes)
{
    current.maxMessageSize = bytes;
}

QORU_API void qoru_set_keepalive_interval(unsigned seconds)
{
    current.keepaliveInterval = seconds;
}

QORU_API void qoru_set_max_filter_alternatives(unsigned alternatives)
{
    current.maxFilterAlternatives = alternatives;
}

QORU_API void qoru_set_initial_state(int on)
{
    current.initialState = on != 0;
}

QORU_API void qoru_set_event_ids(int on)
{
    current.eventIds = on != 0;
}

QORU_API void qoru_set_device_id(const char* device_id)
{
    std::lock_guard lock(deviceIdMutex);
    deviceId = device_id ? device_id : "";
}

QORU_API void qoru_set_max_state_instances(size_t count)
{
    current.maxStateInstances = count;
}

QORU_API void qoru_set_max_connections(unsigned connections)
{
    current.maxConnections = connections;
}

QORU_API void qoru_set_handshake_timeout(unsigned seconds)
{
    current.handshakeTimeout = seconds;
}

QORU_API void qoru_set_max_request_body(size_t bytes)
{
    current.maxRequestBody = bytes;
}

QORU_API void qoru_set_socket_mode(unsigned mode)
{
    g_return_if_fail(mode > 0 && mode <= 0777);
    current.socketMode = mode;
}

} // extern "C"
