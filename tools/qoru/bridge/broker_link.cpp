#include "broker_link.h"

#include <glib-unix.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qorucli::bridge {

namespace {

// The first wait after a lost broker; it doubles up to the cap.
constexpr uint32_t kFirstRetryMs = 100;
// How long a broker may take to answer CONNECT.
constexpr gint64 kConnackTimeoutUs = 10 * G_USEC_PER_SEC;
// The keepalive timer: libmosquitto sends its pings and notices a silent broker from it.
constexpr guint kTickMs = 500;
// Packets read or written per turn of the main loop, so that one busy broker link does not hold
// the loop from the devices.
constexpr int kPacketsPerTurn = 1024;

std::string urlText(const BrokerUrl& url)
{
    return std::string(url.tls ? "mqtts://" : "mqtt://") + url.host + ":" + std::to_string(url.port);
}

} // namespace

BrokerLink::BrokerLink(BrokerConfig config, uint32_t maxBackoffMs, BrokerListener& listener)
    : m_config(std::move(config))
    , m_listener(listener)
    , m_backoff(kFirstRetryMs, maxBackoffMs)
    , m_speaksOld(m_config.urls.size(), false)
{
}

BrokerLink::~BrokerLink()
{
    // The listener may be going too: it is told nothing more.
    m_stopped = true;
    m_up = false;
    teardown();
    if (m_retry)
        g_source_remove(m_retry);
}

void BrokerLink::start()
{
    m_stopped = false;
    connect();
}

void BrokerLink::connect()
{
    if (m_stopped || m_mosq || m_config.urls.empty())
        return;
    const BrokerUrl& url = m_config.urls[m_current % m_config.urls.size()];
    m_v5 = !m_speaksOld[m_current % m_config.urls.size()];
    m_tls = url.tls;
    m_mosq = mosquitto_new(m_config.clientId.c_str(), true, this);
    if (!m_mosq) {
        g_printerr("qoru bridge: cannot make an MQTT client\n");
        scheduleRetry();
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, m_v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_v5_callback_set(m_mosq, &BrokerLink::on_connect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &BrokerLink::on_disconnect);
    mosquitto_publish_v5_callback_set(m_mosq, &BrokerLink::on_publish);
    if (!m_config.user.empty())
        mosquitto_username_pw_set(m_mosq, m_config.user.c_str(),
                                  m_config.password.empty() ? nullptr : m_config.password.c_str());
    if (url.tls) {
        int rc = m_config.caFile.empty()
            ? mosquitto_tls_set(m_mosq, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
            : mosquitto_tls_set(m_mosq, m_config.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            g_printerr("qoru bridge: %s: TLS set-up failed: %s\n", urlText(url).c_str(), mosquitto_strerror(rc));
            teardown();
            scheduleRetry();
            return;
        }
    }
    m_attemptStart = g_get_monotonic_time();
    int rc = mosquitto_connect_async(m_mosq, url.host.c_str(), url.port, m_config.keepalive);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(m_mosq) < 0) {
        g_printerr("qoru bridge: cannot connect to %s: %s\n", urlText(url).c_str(),
                   rc == MOSQ_ERR_ERRNO ? g_strerror(errno) : mosquitto_strerror(rc));
        teardown();
        ++m_current;
        scheduleRetry();
        return;
    }
    m_readWatch = g_unix_fd_add(mosquitto_socket(m_mosq), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                &BrokerLink::on_readable, this);
    m_tick = g_timeout_add(kTickMs, &BrokerLink::on_tick, this);
    updateWriteWatch();
}

void BrokerLink::updateWriteWatch()
{
    bool want = m_mosq && mosquitto_want_write(m_mosq);
    if (want && !m_writeWatch)
        m_writeWatch = g_unix_fd_add(mosquitto_socket(m_mosq), G_IO_OUT, &BrokerLink::on_writable, this);
    else if (!want && m_writeWatch)
        g_source_remove(std::exchange(m_writeWatch, 0));
}

void BrokerLink::cork(bool on)
{
    int fd = m_mosq ? mosquitto_socket(m_mosq) : -1;
    int value = on ? 1 : 0;
    m_corked = on && fd >= 0;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

int BrokerLink::socket() const
{
    return m_mosq ? mosquitto_socket(m_mosq) : -1;
}

void BrokerLink::teardown()
{
    for (guint* source : {&m_readWatch, &m_writeWatch, &m_tick}) {
        if (*source)
            g_source_remove(std::exchange(*source, 0));
    }
    if (m_mosq)
        mosquitto_destroy(std::exchange(m_mosq, nullptr));
    bool wasUp = std::exchange(m_up, false);
    m_lost = false;
    m_corked = false;
    if (wasUp)
        m_listener.onBrokerDown();
}

void BrokerLink::lost(const char* why)
{
    const BrokerUrl& url = m_config.urls[m_current % m_config.urls.size()];
    bool beforeConnack = !m_up;
    g_printerr("qoru bridge: broker %s: %s\n", urlText(url).c_str(), why);
    teardown();
    if (beforeConnack && m_v5) {
        // Some brokers (NATS) drop an MQTT 5 CONNECT without a word: 3.1.1 next, on the same one.
        m_speaksOld[m_current % m_config.urls.size()] = true;
    } else {
        ++m_current;
    }
    scheduleRetry();
}

void BrokerLink::scheduleRetry()
{
    if (m_stopped || m_retry)
        return;
    uint32_t wait = m_backoff.next(g_random_double());
    m_retry = g_timeout_add(wait, &BrokerLink::on_retry, this);
}

gboolean BrokerLink::on_retry(gpointer data)
{
    auto* self = static_cast<BrokerLink*>(data);
    self->m_retry = 0;
    self->connect();
    return G_SOURCE_REMOVE;
}

void BrokerLink::on_connect(mosquitto*, void* data, int rc, int, const mosquitto_property*)
{
    auto* self = static_cast<BrokerLink*>(data);
    ++self->m_packetsSeen;
    if (rc != 0) {
        if (self->m_v5 && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1))
            self->m_speaksOld[self->m_current % self->m_config.urls.size()] = true;
        g_printerr("qoru bridge: the broker refused the connection: %s\n",
                   self->m_v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
        self->m_lost = true;
        return;
    }
    self->m_up = true;
    self->m_backoff.reset();
    g_printerr("qoru bridge: connected to %s\n", self->describe().c_str());
    self->m_listener.onBrokerUp();
}

void BrokerLink::on_disconnect(mosquitto*, void* data, int, const mosquitto_property*)
{
    auto* self = static_cast<BrokerLink*>(data);
    ++self->m_packetsSeen;
    self->m_lost = true;
}

void BrokerLink::on_publish(mosquitto*, void* data, int mid, int reason, const mosquitto_property*)
{
    auto* self = static_cast<BrokerLink*>(data);
    ++self->m_packetsSeen;
    // MQTT 5 reason codes from 0x80 on are refusals (not authorised, quota exceeded...).
    self->m_listener.onPublished(mid, reason >= 0x80);
}

gboolean BrokerLink::on_readable(gint, GIOCondition, gpointer data)
{
    auto* self = static_cast<BrokerLink*>(data);
    if (self->serviceReadable())
        return G_SOURCE_CONTINUE;
    // The watch is gone with the link.
    return G_SOURCE_REMOVE;
}

bool BrokerLink::serviceReadable()
{
    if (!m_mosq || !m_readWatch)
        return false;
    // The acknowledgements read here free in-flight places; what is published into them is
    // queued by libmosquitto (it is in a callback) and written at the end, on a corked socket.
    // libmosquitto 2.0 reads one packet a call, whatever it is told: read on while the socket
    // holds more (under TLS, the library's own buffer may hold it: a call too many only finds
    // nothing), up to a bound per turn.
    // On a plain socket a read that completed no packet with a callback (most often one that
    // found the socket empty) ends the batch: that costs one empty read a batch where asking the
    // socket what it holds cost a call per packet. A packet without a callback (PINGRESP, PUBREC)
    // ends it early too, and the socket, still readable, brings the rest. Under TLS the
    // library's own buffer may hold packets that no poll shows: read on to the bound.
    m_servicing = true;
    // Corked even when the acknowledgements free nothing to publish: corking only once something
    // is published saved the bridge no CPU and cost the broker a quarter more per message.
    bool corked = m_corked;
    if (!corked)
        cork(true);
    int rc = MOSQ_ERR_SUCCESS;
    for (int packet = 0; packet < kPacketsPerTurn && rc == MOSQ_ERR_SUCCESS && !m_lost; ++packet) {
        uint64_t seen = m_packetsSeen;
        rc = mosquitto_loop_read(m_mosq, 1);
        if (!m_tls && m_packetsSeen == seen)
            break;
    }
    if (rc == MOSQ_ERR_SUCCESS && !m_lost && mosquitto_want_write(m_mosq))
        rc = mosquitto_loop_write(m_mosq, kPacketsPerTurn);
    m_servicing = false;
    if (rc != MOSQ_ERR_SUCCESS || m_lost) {
        // The read watch goes with the rest in the teardown.
        lost(rc == MOSQ_ERR_SUCCESS ? "connection refused" : mosquitto_strerror(rc));
        return false;
    }
    if (!corked)
        cork(false);
    updateWriteWatch();
    return true;
}

gboolean BrokerLink::on_writable(gint, GIOCondition, gpointer data)
{
    auto* self = static_cast<BrokerLink*>(data);
    int rc = mosquitto_loop_write(self->m_mosq, kPacketsPerTurn);
    if (rc != MOSQ_ERR_SUCCESS || self->m_lost) {
        self->m_writeWatch = 0;
        self->lost(rc == MOSQ_ERR_SUCCESS ? "connection refused" : mosquitto_strerror(rc));
        return G_SOURCE_REMOVE;
    }
    if (!mosquitto_want_write(self->m_mosq)) {
        self->m_writeWatch = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean BrokerLink::on_tick(gpointer data)
{
    auto* self = static_cast<BrokerLink*>(data);
    if (!self->m_up && g_get_monotonic_time() - self->m_attemptStart > kConnackTimeoutUs) {
        self->m_tick = 0;
        self->lost("no answer to CONNECT");
        return G_SOURCE_REMOVE;
    }
    int rc = mosquitto_loop_misc(self->m_mosq);
    if (rc != MOSQ_ERR_SUCCESS || self->m_lost) {
        self->m_tick = 0;
        self->lost(rc == MOSQ_ERR_SUCCESS ? "keepalive expired" : mosquitto_strerror(rc));
        return G_SOURCE_REMOVE;
    }
    self->updateWriteWatch();
    return G_SOURCE_CONTINUE;
}

int BrokerLink::publish(const Publish& publish, const std::string& eventId, const std::string& device)
{
    if (!m_up || !m_mosq)
        return 0;
    mosquitto_property* properties = nullptr;
    if (m_v5) {
        if (!eventId.empty())
            mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "eventId", eventId.c_str());
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "deviceId", device.c_str());
    }
    int mid = 0;
    int rc = mosquitto_publish_v5(m_mosq, &mid, publish.topic.c_str(), int(publish.payload.size()),
                                  publish.payload.data(), m_config.qos, publish.retain, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        g_printerr("qoru bridge: publish to %s failed: %s\n", publish.topic.c_str(), mosquitto_strerror(rc));
        // What the connection's state causes passes with the link; what the message is (too large
        // for the broker, a topic or property it cannot take) would fail again every time.
        bool transient = rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM
            || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_KEEPALIVE;
        return transient ? 0 : kRefusedForGood;
    }
    if (!m_servicing)
        updateWriteWatch();
    return mid;
}

void BrokerLink::stop()
{
    m_stopped = true;
    if (m_retry)
        g_source_remove(std::exchange(m_retry, 0));
    if (m_mosq && m_up) {
        mosquitto_disconnect_v5(m_mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        mosquitto_loop_write(m_mosq, kPacketsPerTurn);
    }
    teardown();
}

std::string BrokerLink::describe() const
{
    if (!m_up)
        return "down";
    return urlText(m_config.urls[m_current % m_config.urls.size()]) + (m_v5 ? " (MQTT 5)" : " (MQTT 3.1.1)");
}

} // namespace qorucli::bridge
