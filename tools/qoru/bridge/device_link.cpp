#include "device_link.h"

#include "glib_ptr.h"
#include "request.h"

#include <cinttypes>

namespace qorucli::bridge {

namespace {

// The first wait after a lost device; it doubles up to the cap.
constexpr uint32_t kFirstRetryMs = 200;
// A device's initial state comes as one message per instance, but a catalogue-sized answer is
// large; this bounds what one message may hold.
constexpr uint64_t kMaxMessageBytes = 16u * 1024 * 1024;

std::string subscribeRequest(const std::optional<EventId>& resumeFrom)
{
    std::string text = R"({"jsonrpc":"2.0","id":)";
    text += kRequestId;
    text += R"(,"method":"subscribe","params":{"topics":["*"],"initialState":true)";
    if (resumeFrom) {
        text += R"(,"resumeFrom":")";
        text += resumeFrom->text();
        text += '"';
    }
    text += "}}";
    return text;
}

} // namespace

DeviceLink::DeviceLink(DeviceConfig config, DeviceLimits limits, std::optional<EventId> acked, DeviceOwner& owner)
    : m_config(std::move(config))
    , m_limits(std::move(limits))
    , m_owner(owner)
    , m_backoff(kFirstRetryMs, m_limits.maxBackoffMs)
    , m_lastTaken(acked)
    , m_lastAcked(std::move(acked))
{
}

DeviceLink::~DeviceLink()
{
    if (m_reconnectTimer)
        g_source_remove(m_reconnectTimer);
    // No callback comes after this; the library closes and frees the client from the main loop.
    wsclient_free(std::exchange(m_client, nullptr));
}

void DeviceLink::start()
{
    m_client = wsclient_setup(m_config.url.c_str(), m_config.user.empty() ? nullptr : m_config.user.c_str(),
                              m_config.user.empty() ? nullptr : m_config.password.c_str(), &DeviceLink::onClientCall,
                              this, 0, 0);
    wsclient_set_max_incoming_payload(m_client, kMaxMessageBytes);
    // A token that cannot go in a header line is not sent.
    if (!m_config.token.empty() && !wsclient_set_bearer_token(m_client, m_config.token.c_str()))
        g_warning("device %s: its token cannot be sent (a space or a control character)", m_config.name.c_str());
    if (!m_config.caFile.empty()) {
        qoru::GUnique<char> absolute(g_canonicalize_filename(m_config.caFile.c_str(), nullptr));
        wsclient_set_cert_validation(m_client, 1, absolute.get());
    }
    connect();
}

void DeviceLink::connect()
{
    if (m_paused || !m_client)
        return;
    // An attempt that fails at once (nothing listens on the socket) makes no callback.
    if (!wsclient_connect(m_client))
        scheduleReconnect();
}

void DeviceLink::scheduleReconnect()
{
    if (m_reconnectTimer || m_paused)
        return;
    m_reconnectTimer = g_timeout_add(m_backoff.next(g_random_double()), &DeviceLink::on_reconnect, this);
}

gboolean DeviceLink::on_reconnect(gpointer data)
{
    auto* self = static_cast<DeviceLink*>(data);
    self->m_reconnectTimer = 0;
    self->connect();
    return G_SOURCE_REMOVE;
}

void DeviceLink::onClientCall(wsclient*, void* data, const char* text, size_t size)
{
    auto* self = static_cast<DeviceLink*>(data);
    if (text)
        self->onMessage(text, size);
    else
        self->onStateChange();
}

void DeviceLink::onStateChange()
{
    int state = wsclient_state(m_client);
    if (state == WSCLIENT_STATE_CONNECTED) {
        m_connected = true;
        if (m_limits.keepalive && m_client->connection)
            soup_websocket_connection_set_keepalive_interval(m_client->connection, m_limits.keepalive);
        m_askedResume = m_lastTaken.has_value();
        wsclient_send(m_client, subscribeRequest(m_lastTaken).c_str());
        return;
    }
    if (state != WSCLIENT_STATE_DISCONNECTED)
        return;
    bool was = std::exchange(m_connected, false);
    m_subscribed = false;
    if (was && !m_paused)
        g_printerr("qoru bridge: device %s: connection lost\n", name().c_str());
    scheduleReconnect();
}

void DeviceLink::onMessage(const char* data, size_t size)
{
    DeviceMessage message = readDeviceMessage(std::string_view(data, size), kRequestId);
    switch (message.kind) {
    case DeviceMessage::Kind::Result:
        onResult(message.json);
        return;
    case DeviceMessage::Kind::Error:
        g_printerr("qoru bridge: device %s refused the subscription: %.*s\n", name().c_str(), int(message.json.size()),
                   message.json.data());
        wsclient_close(m_client);
        return;
    case DeviceMessage::Kind::Notification:
        take(message.json);
        return;
    case DeviceMessage::Kind::Unreadable:
        g_printerr("qoru bridge: device %s: ignoring a message that is not JSON-RPC\n", name().c_str());
        return;
    case DeviceMessage::Kind::Other:
        return;
    }
}

void DeviceLink::onResult(std::string_view result)
{
    m_subscribed = true;
    m_backoff.reset();
    if (!m_askedResume)
        return;
    std::optional<std::string_view> resumed = memberOf(result, "resumed");
    if (resumed && *resumed == "true")
        return;
    ++m_failedResumes;
    if (!resumed) {
        g_printerr(
            "qoru bridge: device %s does not resume (no \"resumed\" in its answer): events since %s may be "
            "missing\n",
            name().c_str(), m_lastTaken->text().c_str());
        return;
    }
    std::optional<std::string> reason = stringMemberOf(result, "reason");
    g_printerr("qoru bridge: device %s did not resume from %s: %s\n", name().c_str(), m_lastTaken->text().c_str(),
               reason ? reason->c_str() : "no reason given");
}

void DeviceLink::take(std::string_view params)
{
    bool added = false;
    for (std::string_view notification : notificationsOf(params)) {
        // What comes after the device was found full (libsoup hands over what it has read
        // before the close) is not taken: the resume point stays at the last event taken, so a
        // resuming device sends it again.
        if (m_paused)
            break;
        std::optional<Carried> carried = carry(notification, m_limits.prefix, name());
        if (!carried)
            continue;
        // An INIT that replays an event carried before, or what a resume sends twice.
        if (carried->eventId && isCarried(m_lastTaken, *carried->eventId))
            continue;
        // Only live events move the resume point: an INIT's id may be ahead of events that a
        // resume is still to send.
        bool advances = carried->eventId && !carried->replay;
        if (advances)
            m_lastTaken = carried->eventId;
        m_entries.push_back({m_nextSerial++, std::move(carried->eventId), std::move(carried->publishes)});
        m_entries.back().advances = advances;
        added = true;
        pauseIfFull();
    }
    if (added)
        m_owner.onDeviceQueued(*this);
}

void DeviceLink::pauseIfFull()
{
    if (m_paused || m_entries.size() < size_t(m_limits.maxInflight) + m_limits.maxQueued)
        return;
    // libsoup reads a connection as long as it is open: closing it is how reading stops. The
    // subscription resumes from the last event taken once the broker has caught up.
    m_paused = true;
    ++m_pauses;
    g_printerr(
        "qoru bridge: device %s: %zu notifications wait for the broker (max-inflight + max-queued); not "
        "reading until half of them are acknowledged\n",
        name().c_str(), m_entries.size());
    if (m_reconnectTimer)
        g_source_remove(std::exchange(m_reconnectTimer, 0));
    wsclient_close(m_client);
}

void DeviceLink::resumeIfDrained()
{
    if (!m_paused || m_entries.size() > (size_t(m_limits.maxInflight) + m_limits.maxQueued) / 2)
        return;
    m_paused = false;
    if (!m_connected)
        connect();
}

Entry* DeviceLink::nextToSend()
{
    size_t out = inflight();
    if (out >= m_limits.maxInflight || out >= m_entries.size())
        return nullptr;
    return &m_entries[out];
}

void DeviceLink::markSent(Entry& entry, uint32_t publishes)
{
    entry.sent = true;
    entry.unacked = publishes;
    ++m_sent;
}

void DeviceLink::acknowledge(uint64_t serial)
{
    if (m_entries.empty() || serial < m_entries.front().serial)
        return;
    Entry& entry = m_entries[serial - m_entries.front().serial];
    if (entry.unacked)
        --entry.unacked;
    // Progress is the longest acknowledged run from the front: an id is recorded only when
    // everything before it is on the broker too.
    while (!m_entries.empty() && m_entries.front().sent && m_entries.front().unacked == 0) {
        Entry& front = m_entries.front();
        if (front.advances) {
            m_lastAcked = std::move(front.eventId);
            m_ackChanged = true;
        }
        ++m_published;
        --m_sent;
        m_entries.pop_front();
    }
    resumeIfDrained();
}

void DeviceLink::unsendAll()
{
    // Sent entries are always a prefix: they are handed over in order and leave from the front.
    for (size_t i = 0; i < m_sent; ++i) {
        m_entries[i].sent = false;
        m_entries[i].unacked = 0;
    }
    m_sent = 0;
}

std::string DeviceLink::statusLine() const
{
    char line[512];
    snprintf(line, sizeof line,
             "device %s: %s, last acknowledged %s, published %" PRIu64 ", failed resumes %" PRIu64
             ", held %zu, in flight %zu, pauses %" PRIu64,
             name().c_str(), m_subscribed ? "connected" : (m_paused ? "paused" : "disconnected"),
             m_lastAcked ? m_lastAcked->text().c_str() : "none", m_published, m_failedResumes, m_entries.size(),
             inflight(), m_pauses);
    return line;
}

} // namespace qorucli::bridge
