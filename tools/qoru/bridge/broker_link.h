// The bridge's one MQTT connection, through libmosquitto, driven by the GLib main loop: the
// socket is watched for reading (and for writing while libmosquitto has bytes to send), a timer
// runs libmosquitto's keepalive. Every connect attempt gets a fresh libmosquitto client, so that
// nothing of a lost connection is sent again behind the bridge's back: the bridge itself
// publishes again what was not acknowledged. Brokers are tried in turn with a capped, jittered
// back-off; MQTT 5 is asked for first, and a broker that does not take it gets MQTT 3.1.1.
#pragma once

#include "backoff.h"
#include "config.h"
#include "message.h"

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

struct mosquitto;
struct mqtt5__property;

namespace qorucli::bridge {

class BrokerListener {
public:
    virtual ~BrokerListener() = default;
    // The broker took the connection: publishing may start (everything unacknowledged again).
    virtual void onBrokerUp() = 0;
    // The connection is gone; every publish not acknowledged yet is lost with it.
    virtual void onBrokerDown() = 0;
    // The broker acknowledged publish `mid` (QoS 0: it was written); `failed` when it refused it.
    virtual void onPublished(int mid, bool failed) = 0;
};

class BrokerLink {
public:
    BrokerLink(BrokerConfig config, uint32_t maxBackoffMs, BrokerListener& listener);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    void start();
    bool isUp() const { return m_up; }
    // What publish returns for a message that libmosquitto refuses whatever the link's state (too
    // large for the broker's maximum packet size, say): sending it again cannot help.
    static constexpr int kRefusedForGood = -1;
    // The message id of the publish; 0 when the link is not up or libmosquitto refused it for now,
    // kRefusedForGood.
    int publish(const Publish& publish, const std::string& eventId, const std::string& device);
    // While corked, what is published waits in the socket to leave in full segments.
    void cork(bool on);
    // The connection's socket, or -1.
    int socket() const;
    // Reads what the broker sent (its acknowledgements free in-flight places) and writes what
    // that made publish, corked into full segments. False when the link went down doing it.
    bool serviceReadable();
    // Sends what libmosquitto holds, then the DISCONNECT; no reconnection follows.
    void stop();
    // "mqtt://HOST:PORT (MQTT 5)" of the current connection, or "down".
    std::string describe() const;

private:
    static void on_connect(mosquitto*, void* self, int rc, int flags, const mqtt5__property*);
    static void on_disconnect(mosquitto*, void* self, int rc, const mqtt5__property*);
    static void on_publish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*);
    static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);
    static gboolean on_writable(gint fd, GIOCondition condition, gpointer self);
    static gboolean on_tick(gpointer self);
    static gboolean on_retry(gpointer self);

    void connect();
    void lost(const char* why);
    void teardown();
    void scheduleRetry();
    void updateWriteWatch();

    BrokerConfig m_config;
    BrokerListener& m_listener;
    Backoff m_backoff;
    std::vector<bool> m_speaksOld; // per URL: the broker refused MQTT 5, use 3.1.1
    size_t m_current = 0;          // the URL of the current or next attempt
    mosquitto* m_mosq = nullptr;
    bool m_v5 = false;
    bool m_tls = false;
    bool m_up = false;
    bool m_stopped = false;
    bool m_lost = false;
    bool m_corked = false;
    bool m_servicing = false;   // serviceReadable writes once at its end what publishes queue
    uint64_t m_packetsSeen = 0; // packets read that made a callback
    gint64 m_attemptStart = 0;
    guint m_readWatch = 0;
    guint m_writeWatch = 0;
    guint m_tick = 0;
    guint m_retry = 0;
};

} // namespace qorucli::bridge
