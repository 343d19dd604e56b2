// One device as the bridge carries it: its WebSocket client, its subscription (resumed from the
// last event the bridge took from it), and the notifications taken but not yet acknowledged by
// the broker, in order. The broker side of the queue is the bridge's (bridge.cpp).
#pragma once

#include "backoff.h"
#include "config.h"
#include "message.h"

#include <qoru/qoru.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace qorucli::bridge {

class DeviceLink;

class DeviceOwner {
public:
    virtual ~DeviceOwner() = default;
    // The device took notifications that wait to be published.
    virtual void onDeviceQueued(DeviceLink& device) = 0;
};

// Notifications taken from a device, the first `sent` of them handed to the broker.
struct Entry {
    uint64_t serial = 0;
    std::optional<EventId> eventId;
    std::vector<Publish> publishes;
    uint32_t unacked = 0; // publishes handed to the broker and not acknowledged
    bool sent = false;
    bool advances = false; // its id is a resume point once acknowledged (not an INIT)
};

struct DeviceLimits {
    std::string prefix;
    uint32_t maxInflight = kDefaultMaxInflight;
    uint32_t maxQueued = kDefaultMaxQueued;
    uint32_t keepalive = 20;
    uint32_t maxBackoffMs = kDefaultMaxBackoffMs;
};

class DeviceLink {
public:
    DeviceLink(DeviceConfig config, DeviceLimits limits, std::optional<EventId> acked, DeviceOwner& owner);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    void start();
    const DeviceConfig& config() const { return m_config; }
    const std::string& name() const { return m_config.name; }

    // The broker side: the next entry to hand over while fewer than max-inflight are out, or
    // nullptr; then its publishes are acknowledged one by one.
    Entry* nextToSend();
    void markSent(Entry& entry, uint32_t publishes);
    void acknowledge(uint64_t serial);
    // The broker connection is gone: everything handed over is to be sent again.
    void unsendAll();

    // The last event id the broker acknowledged, for the state file; changes clear with take.
    const std::optional<EventId>& lastAcked() const { return m_lastAcked; }
    bool takeAckChange() { return std::exchange(m_ackChanged, false); }
    size_t inflight() const { return m_sent; }
    std::string statusLine() const;

private:
    static void onClientCall(wsclient*, void* self, const char* data, size_t size);
    static gboolean on_reconnect(gpointer self);

    void connect();
    void onStateChange();
    void onMessage(const char* data, size_t size);
    void onResult(std::string_view result);
    void take(std::string_view params);
    void scheduleReconnect();
    void pauseIfFull();
    void resumeIfDrained();

    DeviceConfig m_config;
    DeviceLimits m_limits;
    DeviceOwner& m_owner;
    Backoff m_backoff;
    wsclient* m_client = nullptr;
    std::deque<Entry> m_entries;
    uint64_t m_nextSerial = 1;
    size_t m_sent = 0;                  // the entries at the front that the broker has
    std::optional<EventId> m_lastTaken; // the resume point while the process lives
    std::optional<EventId> m_lastAcked;
    bool m_ackChanged = false;
    bool m_connected = false;
    bool m_subscribed = false;
    bool m_paused = false; // too much held: the connection is closed until the broker catches up
    bool m_askedResume = false;
    guint m_reconnectTimer = 0;
    uint64_t m_published = 0;
    uint64_t m_failedResumes = 0;
    uint64_t m_pauses = 0;
};

} // namespace qorucli::bridge
