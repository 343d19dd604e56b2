// The server's limits and policies, with their defaults and why.
#include "settings.h"

#include "limit_table.h"

#include <qoru/qoru.h>

#include <mutex>
#include <string>

namespace {

using qoru::limits::Limit;
using qoru::limits::limitRow;

// The defaults of every setting; the limits' defaults, and why each, are rows of the table of
// limits (limit_table.h).
void setDefaults(qoru::Settings& settings)
{
    // Each field is assigned by hand, so a new one in Settings needs its line here; without it
    // resetSettings() would leave the host's last value in place. The casts bring the table's
    // common value type to each field's own.
    settings.maxSendBacklog = size_t(limitRow(Limit::MaxSendBacklog).defaultValue);
    settings.maxMessageSize = size_t(limitRow(Limit::MaxMessageSize).defaultValue);
    settings.keepaliveInterval = unsigned(limitRow(Limit::KeepaliveInterval).defaultValue);
    settings.maxFilterAlternatives = unsigned(limitRow(Limit::MaxFilterAlternatives).defaultValue);
    settings.maxSubscriptionAlternatives = unsigned(limitRow(Limit::MaxSubscriptionAlternatives).defaultValue);
    // The default only says whether the check is on. The list starts empty, so with the check on
    // nothing is allowed beyond what it accepts by itself.
    settings.checkOrigin = limitRow(Limit::AllowedOrigins).defaultValue != 0;
    settings.allowedOrigins.clear();
    settings.checkHost = limitRow(Limit::ServerNames).defaultValue != 0;
    settings.serverNames.clear();
    settings.maxHeaderBytes = size_t(limitRow(Limit::MaxHeaderBytes).defaultValue);
    settings.maxHeaderCount = unsigned(limitRow(Limit::MaxHeaderCount).defaultValue);
    settings.maxUrlLength = size_t(limitRow(Limit::MaxUrlLength).defaultValue);
    // Off: a host that does not ask for them sees notifications exactly as they always were.
    settings.initialState = false;
    settings.eventIds = false;
    settings.maxStateInstances = size_t(limitRow(Limit::MaxStateInstances).defaultValue);
    settings.maxReplayEvents = size_t(limitRow(Limit::MaxReplayEvents).defaultValue);
    settings.maxReplayBytes = size_t(limitRow(Limit::MaxReplayBytes).defaultValue);
    settings.maxConnections = unsigned(limitRow(Limit::MaxConnections).defaultValue);
    settings.handshakeTimeout = unsigned(limitRow(Limit::HandshakeTimeout).defaultValue);
    settings.socketMode = unsigned(limitRow(Limit::SocketMode).defaultValue);
    settings.maxRequestBody = size_t(limitRow(Limit::MaxRequestBody).defaultValue);
    settings.maxTotalBacklog = size_t(limitRow(Limit::MaxTotalBacklog).defaultValue);
    settings.slowReaderBacklog = size_t(limitRow(Limit::SlowReaderBacklog).defaultValue);
    settings.slowReaderTimeout = unsigned(limitRow(Limit::SlowReaderTimeout).defaultValue);
    settings.maxRequestRate = unsigned(limitRow(Limit::MaxRequestRate).defaultValue);
    settings.maxConnectionsPerPeer = unsigned(limitRow(Limit::MaxConnectionsPerPeer).defaultValue);
    settings.ipv6Only = limitRow(Limit::Ipv6Only).defaultValue != 0;
    settings.accessCallback = nullptr;
    settings.accessUserData = nullptr;
    settings.authFailureDelay = unsigned(limitRow(Limit::AuthFailureDelay).defaultValue);
    settings.clientCaFile.clear();
}

// The record is made at the first call from anywhere, so a host may use a setter before anything
// else of the library has run.
qoru::Settings& current()
{
    // Never destroyed: the event system's thread may read it while the process ends.
    static qoru::Settings* settings = [] {
        // The defaults are filled in before the pointer is stored, so no thread can see a
        // half-made record.
        auto* made = new qoru::Settings{};
        setDefaults(*made);
        return made;
    }();
    return *settings;
}

// The device id is read while events are converted, on the event system's thread.
std::mutex deviceIdMutex;
// Kept out of Settings because a string cannot be an atomic like the other options that the event
// system's thread reads; each access holds deviceIdMutex.
std::string deviceId; // empty: none

} // namespace

namespace qoru {

// Gives out the live record, not a copy: a later setter call shows through a reference already
// held. Only the atomic fields may be read on other threads while the main loop writes.
Settings& settings()
{
    return current();
}

// Rewrites the record in place, so references from settings() stay valid. The fields change one at
// a time, and a reader running meanwhile could see old and new limits mixed.
void resetSettings()
{
    setDefaults(current());
    std::lock_guard lock(deviceIdMutex);
    deviceId.clear();
}

// The copy is made while the lock is held, because qoru_set_device_id may replace the string at
// any moment and leave a bare c_str() pointer dangling.
char* copyDeviceId(nb_pool* pool)
{
    std::lock_guard lock(deviceIdMutex);
    return deviceId.empty() ? nullptr : nb_strdup(pool, deviceId.c_str());
}

} // namespace qoru

extern "C" {

// Like the other numeric setters except the socket mode's, this stores the host's number as it
// comes, with no clamping. The field is a plain one without a lock, so the call belongs on the
// main-loop thread.
QORU_API void qoru_set_max_send_backlog(size_t bytes)
{
    current().maxSendBacklog = bytes;
}

QORU_API void qoru_set_max_message_size(size_t bytes)
{
    current().maxMessageSize = bytes;
}

QORU_API void qoru_set_keepalive_interval(unsigned seconds)
{
    current().keepaliveInterval = seconds;
}

QORU_API void qoru_set_max_filter_alternatives(unsigned alternatives)
{
    current().maxFilterAlternatives = alternatives;
}

QORU_API void qoru_set_max_subscription_alternatives(unsigned alternatives)
{
    current().maxSubscriptionAlternatives = alternatives;
}

// Any non-zero value turns the option on. The store is atomic, so the event system's thread can be
// reading it at the same time.
QORU_API void qoru_set_initial_state(int on)
{
    current().initialState = on != 0;
}

QORU_API void qoru_set_event_ids(int on)
{
    current().eventIds = on != 0;
}

// Null and the empty string both mean no device id. The text is copied, so the caller may free its
// own afterwards.
QORU_API void qoru_set_device_id(const char* device_id)
{
    std::lock_guard lock(deviceIdMutex);
    deviceId = device_id ? device_id : "";
}

QORU_API void qoru_set_max_state_instances(size_t count)
{
    current().maxStateInstances = count;
}

// Here 0 does not lift the bound as it does for most limits: it turns the keeping of events off,
// as a 0 in qoru_set_max_replay_bytes does.
QORU_API void qoru_set_max_replay_events(size_t count)
{
    current().maxReplayEvents = count;
}

QORU_API void qoru_set_max_replay_bytes(size_t bytes)
{
    current().maxReplayBytes = bytes;
}

QORU_API void qoru_set_max_connections(unsigned connections)
{
    current().maxConnections = connections;
}

QORU_API void qoru_set_handshake_timeout(unsigned seconds)
{
    current().handshakeTimeout = seconds;
}

QORU_API void qoru_set_max_request_body(size_t bytes)
{
    current().maxRequestBody = bytes;
}

QORU_API void qoru_set_socket_mode(unsigned mode)
{
    // A mode outside 1 to 0777 (511 in decimal) logs a GLib critical and leaves the earlier mode
    // in force. So 0600 is taken, while 600 written without the leading zero is over 511 and
    // refused.
    g_return_if_fail(mode > 0 && mode <= 0777);
    current().socketMode = mode;
}

QORU_API void qoru_set_max_total_backlog(size_t bytes)
{
    current().maxTotalBacklog = bytes;
}

// Works only as a pair with qoru_set_slow_reader_timeout: a 0 in either turns the policy off.
QORU_API void qoru_set_slow_reader_backlog(size_t bytes)
{
    current().slowReaderBacklog = bytes;
}

QORU_API void qoru_set_slow_reader_timeout(unsigned seconds)
{
    current().slowReaderTimeout = seconds;
}

QORU_API void qoru_set_max_request_rate(unsigned per_second)
{
    current().maxRequestRate = per_second;
}

// The largest unsigned value is kQuarterOfMaxConnections, so passing it asks for a quarter of
// max-connections, not for a practically endless limit; 0 is the way to have no bound.
QORU_API void qoru_set_max_connections_per_peer(unsigned connections)
{
    current().maxConnectionsPerPeer = connections;
}

// Read when the server starts listening, so a call after that does not change a socket already
// open.
QORU_API void qoru_set_ipv6_only(int on)
{
    current().ipv6Only = on != 0;
}

QORU_API void qoru_set_max_header_bytes(size_t bytes)
{
    current().maxHeaderBytes = bytes;
}

QORU_API void qoru_set_max_header_count(unsigned lines)
{
    current().maxHeaderCount = lines;
}

QORU_API void qoru_set_max_url_length(size_t bytes)
{
    current().maxUrlLength = bytes;
}

// Each call replaces the whole list. Null turns the Host check off, while an array holding just
// the closing null turns it on with no names of the host's own. With {"a", "b", nullptr} the check
// is on and both names are added.
QORU_API void qoru_set_server_names(const char* const* names)
{
    qoru::Settings& policy = current();
    policy.serverNames.clear();
    policy.checkHost = names != nullptr;
    // The array must end with a null pointer, which stops the loop; the first test covers a null
    // array. The names are copied, so the caller keeps its strings.
    for (const char* const* name = names; name && *name; ++name)
        policy.serverNames.emplace_back(*name);
}

QORU_API void qoru_set_auth_failure_delay(unsigned seconds)
{
    current().authFailureDelay = seconds;
}

} // extern "C"
