// The one table of the library's limits and policies. Each row gives a limit its one name (the
// setter's, the qorud option's, the log line's and the README row's), its default and why, what it
// does when it acts, and the texts it writes: every place that acts on a limit takes them from here,
// and a new limit is a new row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qoru::limits {

// The limits, in the order of the table's rows.
enum class Limit : uint8_t {
    MaxSendBacklog,
    MaxMessageSize,
    KeepaliveInterval,
    AllowedOrigins,
    MaxFilterAlternatives,
    MaxSubscriptionAlternatives,
    MaxStateInstances,
    MaxConnections,
    HandshakeTimeout,
    MaxRequestBody,
    SocketMode,
    MaxTotalBacklog,
    SlowReaderBacklog,
    SlowReaderTimeout,
    MaxRequestRate,
    MaxConnectionsPerPeer,
    Ipv6Only,
    ServerNames,
    MaxHeaderBytes,
    MaxHeaderCount,
    MaxUrlLength,
    AuthFailureDelay,
    MaxReplayEvents,
    MaxReplayBytes,
};

// What a limit does to what passed it.
enum class Action : uint8_t {
    // The WebSocket connection is closed with `code` and `reason`; what waits for it is freed.
    Close,
    // The same, with the close frame written by the connection's own stream, for an input that
    // libsoup must not read any further.
    StreamClose,
    // The upgrade request is answered with the HTTP status `code` and the connection ends.
    HttpRefusal,
    // The connection is closed before it has become a WebSocket.
    SocketClose,
    // The request is answered with a JSON-RPC error; the connection stays.
    RequestError,
    // The entry kept longest is dropped to make room.
    DropOldest,
    // A setting that never acts by itself.
    Setting,
};

struct LimitRow {
    Limit limit;
    const char* name;
    uint64_t defaultValue; // 0: off
    Action action;
    uint16_t code;       // the close code or HTTP status of the action; 0 when it has none
    const char* reason;  // the close frame's reason; null without one
    const char* logText; // the log line's text; "{}" stands for the detail of that one case
    // The limit acts without ending the connection, so it may act on one connection again and
    // again: logged once per connection in kRepeatWindowSeconds, with the count of the rest.
    bool repeats;
};

// max-connections until the host sets it: what the descriptor limit leaves after the host's room.
inline constexpr uint64_t kFromDescriptors = ~0u;

// max-connections-per-peer until the host sets it: a quarter of max-connections as the server
// works it out when it starts.
inline constexpr uint64_t kQuarterOfMaxConnections = ~0u;

// How long a limit that repeats on one connection is logged for it only once.
inline constexpr unsigned kRepeatWindowSeconds = 10;

inline constexpr LimitRow kLimitRows[] = {
    // 1 MiB: about 3,000 notifications of a few hundred bytes, several seconds of a busy device,
    // which a reader that keeps up never reaches; a reader that stops costs no more than this.
    {Limit::MaxSendBacklog, "max-send-backlog", 1024 * 1024, Action::Close, 1008, "send backlog over max-send-backlog",
     "send backlog over max-send-backlog, closing with 1008", false},
    // 1 MiB: the common limit of WebSocket peers; requests of this service are a few KiB at most.
    {Limit::MaxMessageSize, "max-message-size", 1024 * 1024, Action::StreamClose, 1009, "message over max-message-size",
     "message over max-message-size, closing with 1009", false},
    // 30 s: libsoup's own keepalive figure; a dead peer is found within two intervals.
    {Limit::KeepaliveInterval, "keepalive-interval", 30, Action::Close, 1001, "no pong within keepalive-interval",
     "no pong within keepalive-interval, closing with 1001", false},
    // Off: hosts have always accepted any page's connection, and a host whose clients are not
    // browsers has nothing to check. A host that serves browsers turns it on (qorud does).
    {Limit::AllowedOrigins, "allowed-origins", 0, Action::HttpRefusal, 403, nullptr,
     "origin '{}' not in allowed-origins, refused with 403", false},
    // 32: a filter is written once per combination of its values (two keys of four values each
    // make 16), so the bound keeps a subscription at most 32 times its request in memory and in
    // the work of every event, however its values are arranged.
    {Limit::MaxFilterAlternatives, "max-filter-alternatives", 32, Action::RequestError, 0, nullptr,
     "subscribe refused, filter values over max-filter-alternatives ({})", true},
    // 256: a client that follows every topic of a large device asks for a few dozen; each
    // alternative costs its connection a few hundred bytes and the subscribe its indexing (events
    // are matched through the index, whatever the count), so 256 keeps one subscription within
    // about 100 KiB and a millisecond.
    {Limit::MaxSubscriptionAlternatives, "max-subscription-alternatives", 256, Action::RequestError, 0, nullptr,
     "subscribe refused, topics and filters over max-subscription-alternatives ({})", true},
    // 10,000: every input, relay and alarm of a large device several times over; at a few hundred
    // bytes an event, a few MiB at most.
    {Limit::MaxStateInstances, "max-state-instances", 10000, Action::DropOldest, 0, nullptr,
     "State store over max-state-instances ({}): the instances changed longest ago are dropped", false},
    // A connection takes one descriptor; without a bound, peers that only connect would take all
    // of the process's, and the host could open no file. The figure depends on the descriptor
    // limit, so it is worked out when the server starts (connectionsForDescriptors in listener.cpp).
    {Limit::MaxConnections, "max-connections", kFromDescriptors, Action::HttpRefusal, 503, nullptr,
     "connections at max-connections, refused", false},
    // 10 s: a TLS handshake and an upgrade request take a few round trips, well under a second on
    // any network a device serves; a peer that needs longer is broken or holding a connection open.
    {Limit::HandshakeTimeout, "handshake-timeout", 10, Action::SocketClose, 0, nullptr,
     "handshake not complete within handshake-timeout, closed", false},
    // 64 KiB: the WebSocket upgrade has no body, and neither has any request of this service; a
    // host that adds handlers of its own to the server has room for a form or a small document.
    // Answered before the body is read, with 413 also for a body of unknown length (chunked),
    // which cannot be bounded in advance.
    {Limit::MaxRequestBody, "max-request-body", 64 * 1024, Action::HttpRefusal, 413, nullptr,
     "request body over max-request-body, refused with 413", false},
    // 0660: the owner and the group of the host may connect, other local users may not.
    {Limit::SocketMode, "socket-mode", 0660, Action::Setting, 0, nullptr, nullptr, false},
    // 32 MiB: what a small device can spare for peers that do not read, and room for 32
    // connections at max-send-backlog at once, or 100 at a third of it. Past it the connection
    // that holds the most is cut, one after the other, so the healthy ones keep their share.
    {Limit::MaxTotalBacklog, "max-total-backlog", 32 * 1024 * 1024, Action::Close, 1008,
     "send backlog of all connections over max-total-backlog",
     "largest send backlog while all connections are over max-total-backlog, closing with 1008", false},
    // 256 KiB for 10 s: a reader that keeps up empties its backlog many times a second; one that
    // holds a quarter of max-send-backlog for ten seconds is not reading, even if it never reaches
    // the hard bound.
    {Limit::SlowReaderBacklog, "slow-reader-backlog", 256 * 1024, Action::Close, 1008,
     "send backlog over slow-reader-backlog for longer than slow-reader-timeout",
     "send backlog over slow-reader-backlog for longer than slow-reader-timeout, closing with 1008", false},
    {Limit::SlowReaderTimeout, "slow-reader-timeout", 10, Action::Setting, 0, nullptr, nullptr, false},
    // 100 requests a second, in bursts of two seconds' worth: a page or a tool asks a few a second
    // at most; past the rate a request is answered with an error, and a peer that goes on sending
    // as many refused ones in a row as its burst (it does not wait for its answers) is closed.
    // Pings count too: each costs a pong.
    {Limit::MaxRequestRate, "max-request-rate", 100, Action::Close, 1008, "requests over max-request-rate",
     "requests over max-request-rate, closing with 1008", false},
    // A quarter of max-connections: one address (or one local user) cannot take every connection,
    // and four busy peers behind one NAT still fit. Worked out when the server starts, as
    // max-connections is.
    {Limit::MaxConnectionsPerPeer, "max-connections-per-peer", kQuarterOfMaxConnections, Action::HttpRefusal, 503,
     nullptr, "connections of one peer at max-connections-per-peer ({}), refused", false},
    // Off: a server on [::] takes IPv4 clients too (as IPv4-mapped addresses), which is what one
    // listening address for every client means; on, [::] serves IPv6 clients alone.
    {Limit::Ipv6Only, "ipv6-only", 0, Action::Setting, 0, nullptr, nullptr, false},
    // Off: a host that does not set names serves every Host as it always did. With it on (qorud),
    // a request must name the device: 421 (Misdirected Request) says that this server does not
    // answer for that authority, which is the case of a rebound name, where 403 would say that the
    // resource exists and the client lacks a right.
    {Limit::ServerNames, "server-names", 0, Action::HttpRefusal, 421, nullptr,
     "host '{}' not in server-names, refused with 421", false},
    // 16 KiB: an upgrade request with its cookies and credentials takes one or two KiB; nginx
    // and Apache allow about as much per line. Kept under libsoup's own 64 KiB, past which it
    // would end the connection without a status.
    {Limit::MaxHeaderBytes, "max-header-bytes", 16 * 1024, Action::HttpRefusal, 431, nullptr,
     "request head over max-header-bytes ({}), refused with 431", false},
    // 100: Apache's figure; a browser sends about 20 header lines.
    {Limit::MaxHeaderCount, "max-header-count", 100, Action::HttpRefusal, 431, nullptr,
     "request header lines over max-header-count ({}), refused with 431", false},
    // 8 KiB: what nginx and Apache allow; this service's paths take a few dozen bytes.
    {Limit::MaxUrlLength, "max-url-length", 8 * 1024, Action::HttpRefusal, 414, nullptr,
     "request target over max-url-length ({}), refused with 414", false},
    // 8 s: from a peer's third failure in a row its answers wait, 250 ms doubling with each
    // further failure up to this, so that guessing passwords costs a peer seconds a try while a
    // user who mistypes twice waits for nothing. The refusal is 401 (403 for a certificate or a
    // Unix peer).
    {Limit::AuthFailureDelay, "auth-failure-delay", 8, Action::HttpRefusal, 401, nullptr,
     "authentication failed ({}), refused; further failures wait up to auth-failure-delay", false},
    // 10,000 events, 4 MiB: an event costs its text and its kept copy, about 2.5 KiB for a relay
    // of a camera, so 4 MiB holds some 1,700 of those (more than 3 s at 500 events a second, a
    // Wi-Fi drop or a restart of a client) and stays a small part of a device's memory; the count
    // bound acts first for small events. Past either bound the oldest events are dropped: a
    // resume from before them is answered "gone". 0 turns the store off (it is the one bound of
    // a store that would otherwise grow with every event).
    {Limit::MaxReplayEvents, "max-replay-events", 10000, Action::DropOldest, 0, nullptr,
     "Replay store over max-replay-events ({}): the oldest events are dropped", false},
    {Limit::MaxReplayBytes, "max-replay-bytes", 4 * 1024 * 1024, Action::DropOldest, 0, nullptr,
     "Replay store over max-replay-bytes ({}): the oldest events are dropped", false},
};

inline constexpr size_t kLimitCount = sizeof kLimitRows / sizeof kLimitRows[0];

consteval bool rowsInOrder()
{
    for (size_t i = 0; i < kLimitCount; ++i) {
        if (size_t(kLimitRows[i].limit) != i)
            return false;
    }
    return true;
}
static_assert(rowsInOrder(), "the rows of kLimitRows follow the order of Limit");

constexpr const LimitRow& limitRow(Limit limit)
{
    return kLimitRows[size_t(limit)];
}

constexpr std::span<const LimitRow> limitRows()
{
    return kLimitRows;
}

} // namespace qoru::limits
