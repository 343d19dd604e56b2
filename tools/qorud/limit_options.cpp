/*
 * Turns each limit of the library into a row of data, so that code handling options can walk one
 * table instead of naming every setter. A row carries the texts for the option, the largest value
 * it accepts and a function that passes the value on to the library. The table is constant and
 * holds no current settings: applying a row changes the library's state, not anything here. The
 * range is not checked on the way, so a caller has to compare a value with the row's largest
 * before it calls apply.
 */
#include "limit_options.h"

#include <qoru/qoru.h>

#include <cstddef>
#include <limits>

namespace qorud {

namespace {

// The bound for rows whose setter takes a size_t. Where size_t has 64 bits this is the whole range
// of uint64_t; where it has 32 bits, it keeps the cast in apply from cutting the value.
constexpr uint64_t kSizeMax = std::numeric_limits<size_t>::max();
// The bound for rows whose setter takes an unsigned. With a 32-bit unsigned, 4294967295 still
// fits, but 4294967296 would be cast to 0, which for max-connections means no limit at all.
constexpr uint64_t kUnsignedMax = std::numeric_limits<unsigned>::max();

// Each row is filled by position: name, argName, help, largest, apply. The bound and the cast in
// the lambda must name the same type, or a value within the bound could still be cut. The lambdas
// capture nothing, which is what lets them convert to the plain function pointer in apply. A
// default in a help text is only words, so it has to be kept in step with the library by hand.
const LimitOption kLimitOptions[] = {
    {"max-send-backlog", "BYTES",
     "Bytes that may wait to be sent to one client before it is closed (default 1048576, 0: no limit)", kSizeMax,
     [](uint64_t v) { qoru_set_max_send_backlog(size_t(v)); }},
    {"max-message-size", "BYTES",
     "Bytes of one incoming message before the client is closed (default 1048576, 0: no limit)", kSizeMax,
     [](uint64_t v) { qoru_set_max_message_size(size_t(v)); }},
    {"keepalive-interval", "SECONDS",
     "Seconds between pings; a client that answers none within one more is closed (default 30, 0: none)", kUnsignedMax,
     [](uint64_t v) { qoru_set_keepalive_interval(unsigned(v)); }},
    {"max-filter-alternatives", "COUNT",
     "Alternatives that the values of one subscribe filter may make before it is refused (default 32, 0: no limit)",
     kUnsignedMax, [](uint64_t v) { qoru_set_max_filter_alternatives(unsigned(v)); }},
    {"max-subscription-alternatives", "COUNT",
     "Alternatives of one subscribe, its topics and filters together, before it is refused (default 256, 0: no limit)",
     kUnsignedMax, [](uint64_t v) { qoru_set_max_subscription_alternatives(unsigned(v)); }},
    {"max-state-instances", "COUNT",
     "Property instances kept for --initial-state; past it the one changed longest ago is dropped (default 10000, 0: no limit)",
     kSizeMax, [](uint64_t v) { qoru_set_max_state_instances(size_t(v)); }},
    {"max-replay-events", "N",
     "Events kept with --event-ids for a client that resumes; past it the oldest is dropped (default 10000, 0: none kept)",
     kSizeMax, [](uint64_t v) { qoru_set_max_replay_events(size_t(v)); }},
    {"max-replay-bytes", "BYTES",
     "Bytes of the events kept with --event-ids for a client that resumes; past it the oldest are dropped (default 4194304, 0: none kept)",
     kSizeMax, [](uint64_t v) { qoru_set_max_replay_bytes(size_t(v)); }},
    {"max-connections", "N",
     "Connections open at once; past it a new one is refused (default: from the descriptor limit, 0: no limit)",
     kUnsignedMax, [](uint64_t v) { qoru_set_max_connections(unsigned(v)); }},
    {"handshake-timeout", "SECONDS",
     "Seconds for the TLS handshake and the upgrade request of a new connection (default 10, 0: none)", kUnsignedMax,
     [](uint64_t v) { qoru_set_handshake_timeout(unsigned(v)); }},
    {"max-request-body", "BYTES",
     "Bytes of an HTTP request's body; a longer or chunked one is refused with 413 (default 65536, 0: no limit)",
     kSizeMax, [](uint64_t v) { qoru_set_max_request_body(size_t(v)); }},
    {"max-total-backlog", "BYTES",
     "Bytes that may wait for all clients together; past it the one holding most is closed (default 33554432, 0: no limit)",
     kSizeMax, [](uint64_t v) { qoru_set_max_total_backlog(size_t(v)); }},
    {"slow-reader-backlog", "BYTES",
     "A client holding more than this unsent for --slow-reader-timeout is closed (default 262144, 0: off)", kSizeMax,
     [](uint64_t v) { qoru_set_slow_reader_backlog(size_t(v)); }},
    {"slow-reader-timeout", "SECONDS", "How long a client may stay over --slow-reader-backlog (default 10, 0: off)",
     kUnsignedMax, [](uint64_t v) { qoru_set_slow_reader_timeout(unsigned(v)); }},
    {"max-request-rate", "N",
     "Requests (and pings) a second from one client, in bursts of twice N; past it refused, and a client that goes on is closed (default 100, 0: no limit)",
     kUnsignedMax, [](uint64_t v) { qoru_set_max_request_rate(unsigned(v)); }},
    {"max-connections-per-peer", "N",
     "Connections open at once from one address (or local user); past it a new one is refused (default: a quarter of --max-connections, 0: no limit)",
     kUnsignedMax, [](uint64_t v) { qoru_set_max_connections_per_peer(unsigned(v)); }},
    {"max-header-bytes", "BYTES",
     "Bytes of a request head; past it refused with 431 (default 16384, 0: libsoup's own 65536)", kSizeMax,
     [](uint64_t v) { qoru_set_max_header_bytes(size_t(v)); }},
    {"max-header-count", "N", "Header lines of a request; past it refused with 431 (default 100, 0: no limit)",
     kUnsignedMax, [](uint64_t v) { qoru_set_max_header_count(unsigned(v)); }},
    {"max-url-length", "BYTES",
     "Bytes of a request's path and query; past it refused with 414 (default 8192, 0: no limit)", kSizeMax,
     [](uint64_t v) { qoru_set_max_url_length(size_t(v)); }},
    {"auth-failure-delay", "SECONDS",
     "Longest wait before answering a peer that failed to log in 3 times or more in a row (default 8, 0: none)",
     kUnsignedMax, [](uint64_t v) { qoru_set_auth_failure_delay(unsigned(v)); }},
};

} // namespace

// The span refers to the static table without copying it, so it stays valid for as long as the
// program runs, and its rows come in the order written above.
std::span<const LimitOption> limitOptions()
{
    // The span takes its length from the array's type, so a new row needs no count changed.
    return kLimitOptions;
}

} // namespace qorud
