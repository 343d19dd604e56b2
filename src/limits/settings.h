// The server's limits and policies: one record of the library's own (ws_app_data's layout is fixed
// for hosts), set through the exported setters of include/qoru/qoru.h and read by the server's files.
#pragma once

#include "limit_table.h"

#include <qoru/apireq.h>
#include <qoru/qoru.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qoru {

struct Settings {
    // Bytes a connection may have waiting to be sent: its queued texts plus what its stream holds
    // unsent. 0: no bound.
    size_t maxSendBacklog;
    // Bytes of one incoming message, all its fragments together. 0: no bound.
    size_t maxMessageSize;
    // Seconds between WebSocket pings on an idle connection; a peer that answers none within one
    // more interval is closed. 0: no pings.
    unsigned keepaliveInterval;
    // Alternatives that the several values of one subscription filter may be written out into.
    // 0: no bound.
    unsigned maxFilterAlternatives;
    // Alternatives of one subscription, its topics and its filters' written-out values together.
    // 0: no bound.
    unsigned maxSubscriptionAlternatives;
    // allowed-origins: whether a browser's Origin is checked at all, and the origins allowed
    // besides the server's own pages' (origin.h); "*" allows any.
    bool checkOrigin;
    std::vector<std::string> allowedOrigins;
    // server-names: whether a request's Host must name the device, and the names that do besides
    // its IP addresses and "localhost".
    bool checkHost;
    std::vector<std::string> serverNames;
    // Bytes of a request head (request line, header lines, blank line); 0: only libsoup's own
    // bound of 64 KiB, answered with 431 too.
    size_t maxHeaderBytes;
    // Header lines of a request head. 0: no bound.
    unsigned maxHeaderCount;
    // Bytes of a request's target (path and query). 0: no bound.
    size_t maxUrlLength;

    // The options of notifications made from events. The event system's thread reads them too.
    // initial-state: a subscribe is followed by the current state of every property instance it
    // matches. The library keeps that state only while this is on.
    std::atomic<bool> initialState;
    // event-ids: each notification made from an event carries the event's id.
    std::atomic<bool> eventIds;
    // max-state-instances: property instances whose last event is kept; past it the one changed
    // longest ago is dropped. 0: no bound.
    std::atomic<size_t> maxStateInstances;
    // max-replay-events, max-replay-bytes: the events with a topic kept while event-ids is on, for
    // a subscribe that resumes; past either the oldest are dropped. Either 0: none is kept.
    std::atomic<size_t> maxReplayEvents;
    std::atomic<size_t> maxReplayBytes;
    // Connections open at once, from accept to close; past it a new one is refused at once.
    // 0: no bound. kMaxConnectionsFromDescriptors: from the descriptor limit when the server starts.
    unsigned maxConnections;
    // Seconds from accept within which the TLS handshake and the HTTP request head must be complete.
    // 0: no time-out.
    unsigned handshakeTimeout;
    // Permission bits of the Unix-domain socket file, whatever the process umask.
    unsigned socketMode;
    // Bytes of the body of one HTTP request (libsoup holds a body whole). 0: no bound.
    size_t maxRequestBody;
    // Bytes that may wait for all connections together; past it the largest backlog is cut.
    // 0: no bound.
    size_t maxTotalBacklog;
    // A connection whose backlog stays over slowReaderBacklog bytes for slowReaderTimeout seconds
    // is cut. Either 0: no such policy.
    size_t slowReaderBacklog;
    unsigned slowReaderTimeout;
    // Requests (and pings) a second that one connection may send, in bursts of two seconds'
    // worth. 0: no bound.
    unsigned maxRequestRate;
    // Connections open at once from one IP address, or for a Unix-domain socket from one user id.
    // 0: no bound. kQuarterOfMaxConnections: a quarter of max-connections when the server starts.
    unsigned maxConnectionsPerPeer;
    // ipv6-only: a server listening on an IPv6 address takes IPv6 clients alone (IPV6_V6ONLY);
    // off, [::] takes IPv4 clients too. Read when the server starts listening.
    bool ipv6Only;
    // Who may connect, decided by the host: its callback (null: anyone, with every right) and its
    // user data; the longest wait, in seconds, that repeated failures put on a peer's answers
    // (0: none); the CAs of client certificates (empty: none asked for). Whether a callback is set
    // is read on any thread that broadcasts.
    std::atomic<qoru_access_callback> accessCallback;
    void* accessUserData;
    unsigned authFailureDelay;
    std::string clientCaFile;
};

// max-connections until the host sets it: what the descriptor limit leaves after the host's room.
constexpr unsigned kMaxConnectionsFromDescriptors = unsigned(limits::kFromDescriptors);

// max-connections-per-peer until the host sets it.
constexpr unsigned kQuarterOfMaxConnections = ~0u;
static_assert(kQuarterOfMaxConnections == limits::kQuarterOfMaxConnections);

// The one record; the main-loop thread writes it.
Settings& settings();

// Every setting back to its default, the device id included (tests; the main-loop thread while
// no server runs).
void resetSettings();

// A copy, in `pool`, of the device id that the host set for notifications; null when none is set.
// Safe from any thread.
char* copyDeviceId(nb_pool* pool);

} // namespace qoru
