#include "bridge.h"

#include "broker_link.h"
#include "config.h"
#include "device_link.h"
#include "state_file.h"

#include "glib_ptr.h"
#include "options.h"

#include <glib-unix.h>
#include <mosquitto.h>

#include <csignal>
#include <map>
#include <memory>
#include <poll.h>
#include <unordered_map>
#include <vector>

namespace qorucli::bridge {

namespace {

// After SIGTERM: how long publishes already handed to the broker may take to be acknowledged
// before the state file is written and the bridge ends (it must end within 2 s).
constexpr gint64 kDrainUs = 1200 * 1000;
constexpr guint kDrainCheckMs = 20;
// How long the devices' connections may take to close at the end.
constexpr gint64 kCloseGraceUs = 500 * 1000;
// The shortest turn of the main loop. GLib's poll and its check of every source cost in
// proportion to the connections (over a millisecond with 200 devices), whatever number of them
// is ready; waiting this long between polls lets the events of many devices come in one turn, for
// a latency of at most this much. The broker's socket is watched during the wait and served there
// without a turn: its acknowledgements free the in-flight places (a broker may allow only 20), so
// they are never held back, and they cost no poll of every device.
constexpr gint64 kMinTurnUs = 10 * 1000;

// What the paced poll calls on the bridge: at the turn's end (before the poll) and its start
// (after it), and when the broker's socket is readable during the wait between turns.
struct TurnHooks {
    void* data = nullptr;
    void (*turnEnds)(void* data) = nullptr;
    void (*turnStarts)(void* data) = nullptr;
    // The socket watched during the wait, or -1.
    int (*urgentSocket)(void* data) = nullptr;
    // Serves that socket; false when it is not served (the link went down): a turn follows.
    bool (*serveUrgent)(void* data) = nullptr;
};

gint64 s_lastPoll = 0;
TurnHooks s_hooks;

// Waits on the broker's socket alone until the turn is due or GLib's `timeout` (ms, -1 none) ends,
// serving it each time it is readable; returns what is left of `timeout`.
gint waitForTurn(gint timeout)
{
    gint64 start = g_get_monotonic_time();
    gint64 end = s_lastPoll + kMinTurnUs;
    if (timeout >= 0)
        end = std::min(end, start + gint64(timeout) * 1000);
    for (gint64 now = start; now < end; now = g_get_monotonic_time()) {
        int urgent = s_hooks.urgentSocket(s_hooks.data);
        struct pollfd socket = {urgent, POLLIN, 0};
        gint64 wait = end - now;
        struct timespec span = {time_t(wait / G_USEC_PER_SEC), long(wait % G_USEC_PER_SEC) * 1000};
        int ready = ppoll(urgent >= 0 ? &socket : nullptr, urgent >= 0 ? 1 : 0, &span, nullptr);
        if (ready <= 0)
            continue; // the wait ended, or a signal came: the loop's test decides
        if (!s_hooks.serveUrgent(s_hooks.data))
            break;
    }
    if (timeout < 0)
        return timeout;
    return std::max<gint>(0, timeout - gint((g_get_monotonic_time() - start) / 1000));
}

gint pacedPoll(GPollFD* fds, guint count, gint timeout)
{
    if (s_hooks.turnEnds)
        s_hooks.turnEnds(s_hooks.data);
    if (timeout != 0 && s_hooks.urgentSocket)
        timeout = waitForTurn(timeout);
    gint ready = g_poll(fds, count, timeout);
    s_lastPoll = g_get_monotonic_time();
    if (s_hooks.turnStarts)
        s_hooks.turnStarts(s_hooks.data);
    return ready;
}

class Bridge final : public BrokerListener, public DeviceOwner {
public:
    Bridge(BridgeOptions options, BridgeConfig config, AckedIds acked)
        : m_options(std::move(options))
        , m_config(std::move(config))
        , m_acked(std::move(acked))
        , m_loop(g_main_loop_new(nullptr, FALSE))
        , m_broker(m_config.broker, m_config.maxBackoffMs, *this)
    {
    }
    ~Bridge()
    {
        for (guint source : {m_hangup, m_terminate, m_interrupt, m_status, m_flushTimer, m_drainTimer}) {
            if (source)
                g_source_remove(source);
        }
    }

    int run()
    {
        m_hangup = g_unix_signal_add(SIGHUP, &Bridge::on_hangup, this);
        m_terminate = g_unix_signal_add(SIGTERM, &Bridge::on_terminate, this);
        m_interrupt = g_unix_signal_add(SIGINT, &Bridge::on_terminate, this);
        m_status = g_unix_signal_add(SIGUSR1, &Bridge::on_status, this);
        m_flushTimer = g_timeout_add(std::max<uint32_t>(m_config.stateFlushMs, 10), &Bridge::on_flush, this);
        // What a turn publishes leaves when the turn ends, in as few segments as it fills.
        s_hooks.data = this;
        s_hooks.turnEnds = [](void* self) { static_cast<Bridge*>(self)->m_broker.cork(false); };
        s_hooks.turnStarts = [](void* self) { static_cast<Bridge*>(self)->m_broker.cork(true); };
        s_hooks.urgentSocket = [](void* self) { return static_cast<Bridge*>(self)->m_broker.socket(); };
        s_hooks.serveUrgent = [](void* self) { return static_cast<Bridge*>(self)->m_broker.serviceReadable(); };
        g_main_context_set_poll_func(nullptr, pacedPoll);
        m_broker.start();
        for (const DeviceConfig& device : m_config.devices)
            startDevice(device);
        g_main_loop_run(m_loop.get());
        s_hooks = {};
        g_main_context_set_poll_func(nullptr, g_poll);

        m_broker.stop();
        m_mids.clear();
        m_devices.clear();
        gint64 deadline = g_get_monotonic_time() + kCloseGraceUs;
        while (g_atomic_int_get(&_wsclient_cnt) > 0 && g_get_monotonic_time() < deadline)
            g_main_context_iteration(nullptr, FALSE);
        return kExitOk;
    }

private:
    // ---- devices --------------------------------------------------------------------------

    DeviceLimits limits() const
    {
        return {m_config.broker.prefix, m_config.maxInflight, m_config.maxQueued, m_config.deviceKeepalive,
                m_config.maxBackoffMs};
    }

    void startDevice(const DeviceConfig& device)
    {
        std::optional<EventId> acked;
        if (auto found = m_acked.find(device.name); found != m_acked.end())
            acked = parseEventId(found->second);
        auto link = std::make_unique<DeviceLink>(device, limits(), acked, *this);
        DeviceLink& started = *link;
        m_devices[device.name] = std::move(link);
        started.start();
    }

    void stopDevice(const std::string& name)
    {
        auto found = m_devices.find(name);
        if (found == m_devices.end())
            return;
        DeviceLink* link = found->second.get();
        noteAcked(*link);
        std::erase_if(m_mids, [link](const auto& entry) { return entry.second.first == link; });
        m_devices.erase(found);
    }

    void reload()
    {
        BridgeConfig fresh;
        std::string error;
        if (!loadConfig(m_options, fresh, error)) {
            g_printerr("qoru bridge: reload failed, keeping the devices as they are: %s\n", error.c_str());
            return;
        }
        std::map<std::string, const DeviceConfig*> wanted;
        for (const DeviceConfig& device : fresh.devices)
            wanted[device.name] = &device;
        std::vector<std::string> gone;
        for (const auto& [name, link] : m_devices) {
            auto found = wanted.find(name);
            if (found == wanted.end() || !(*found->second == link->config()))
                gone.push_back(name);
        }
        for (const std::string& name : gone) {
            bool changed = wanted.count(name) > 0;
            g_printerr("qoru bridge: device %s %s\n", name.c_str(), changed ? "changed: restarting" : "removed");
            stopDevice(name);
        }
        // The broker's settings hold until a restart; the devices' bounds apply to those started now.
        m_config.devices = fresh.devices;
        m_config.maxInflight = fresh.maxInflight;
        m_config.maxQueued = fresh.maxQueued;
        for (const DeviceConfig& device : fresh.devices) {
            if (!m_devices.count(device.name)) {
                g_printerr("qoru bridge: device %s started\n", device.name.c_str());
                startDevice(device);
            }
        }
        pumpAll();
    }

    // ---- publishing -----------------------------------------------------------------------

    void pump(DeviceLink& device)
    {
        if (!m_broker.isUp())
            return;
        while (Entry* entry = device.nextToSend()) {
            std::string id = entry->eventId ? entry->eventId->text() : std::string();
            uint32_t handed = 0;
            size_t done = 0;
            for (const Publish& publish : entry->publishes) {
                int mid = m_broker.publish(publish, id, device.name());
                if (!mid)
                    break;
                ++done;
                if (mid == BrokerLink::kRefusedForGood) {
                    // Dropped, as a publish the broker refuses is: otherwise the device would
                    // wait behind it for good.
                    countRefusedPublish(device);
                    continue;
                }
                m_mids[mid] = {&device, entry->serial};
                ++handed;
            }
            if (done != entry->publishes.size()) {
                // libmosquitto refused it for now (the link is going down); all of it goes again.
                for (auto it = m_mids.begin(); it != m_mids.end();)
                    it = it->second.second == entry->serial && it->second.first == &device ? m_mids.erase(it) : ++it;
                return;
            }
            device.markSent(*entry, handed);
            if (!handed)
                device.acknowledge(entry->serial); // nothing of it waits for the broker
        }
    }

    void pumpAll()
    {
        for (auto& [name, device] : m_devices)
            pump(*device);
    }

    void onBrokerUp() override { pumpAll(); }

    void onBrokerDown() override
    {
        m_mids.clear();
        for (auto& [name, device] : m_devices)
            device->unsendAll();
    }

    void onPublished(int mid, bool failed) override
    {
        auto found = m_mids.find(mid);
        if (found == m_mids.end())
            return;
        auto [device, serial] = found->second;
        m_mids.erase(found);
        if (failed)
            countRefusedPublish(*device);
        device->acknowledge(serial);
        // What the state file gets is read from the devices when it is written (flush).
        if (device->takeAckChange() && device->lastAcked())
            m_dirty = true;
        if (!m_stopping)
            pump(*device);
    }

    void countRefusedPublish(const DeviceLink& device)
    {
        if ((m_failedPublishes++ % 1000) == 0)
            g_printerr("qoru bridge: the broker refused a publish of device %s (%llu refused so far)\n",
                       device.name().c_str(), static_cast<unsigned long long>(m_failedPublishes));
    }

    void onDeviceQueued(DeviceLink& device) override
    {
        if (!m_stopping)
            pump(device);
    }

    // ---- state, status and signals ----------------------------------------------------------

    // The device's last acknowledged id, into what the state file holds.
    void noteAcked(const DeviceLink& device)
    {
        if (device.lastAcked())
            m_acked[device.name()] = device.lastAcked()->text();
    }

    void flush()
    {
        if (!m_dirty)
            return;
        for (const auto& [name, device] : m_devices)
            noteAcked(*device);
        std::string error;
        if (!writeStateFile(m_config.stateFile, m_acked, error)) {
            g_printerr("qoru bridge: cannot write the state file %s: %s\n", m_config.stateFile.c_str(), error.c_str());
            return;
        }
        m_dirty = false;
    }

    size_t inflight() const
    {
        size_t count = 0;
        for (const auto& [name, device] : m_devices)
            count += device->inflight();
        return count;
    }

    void printStatus()
    {
        printf("broker: %s\n", m_broker.describe().c_str());
        for (const auto& [name, device] : m_devices)
            printf("%s\n", device->statusLine().c_str());
        fflush(stdout);
    }

    void terminate()
    {
        if (m_stopping) {
            finish();
            return;
        }
        m_stopping = true;
        m_drainDeadline = g_get_monotonic_time() + kDrainUs;
        m_drainTimer = g_timeout_add(kDrainCheckMs, &Bridge::on_drain, this);
    }

    void finish()
    {
        flush();
        g_main_loop_quit(m_loop.get());
    }

    static gboolean on_flush(gpointer self)
    {
        static_cast<Bridge*>(self)->flush();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_drain(gpointer data)
    {
        auto* self = static_cast<Bridge*>(data);
        if (self->inflight() && self->m_broker.isUp() && g_get_monotonic_time() < self->m_drainDeadline)
            return G_SOURCE_CONTINUE;
        self->m_drainTimer = 0;
        self->finish();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_hangup(gpointer self)
    {
        static_cast<Bridge*>(self)->reload();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_terminate(gpointer self)
    {
        static_cast<Bridge*>(self)->terminate();
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_status(gpointer self)
    {
        static_cast<Bridge*>(self)->printStatus();
        return G_SOURCE_CONTINUE;
    }

    BridgeOptions m_options;
    BridgeConfig m_config;
    AckedIds m_acked;
    qoru::GUnique<GMainLoop> m_loop;
    BrokerLink m_broker;
    std::map<std::string, std::unique_ptr<DeviceLink>> m_devices;
    std::unordered_map<int, std::pair<DeviceLink*, uint64_t>> m_mids; // publish id -> device, entry
    bool m_dirty = false;
    bool m_stopping = false;
    gint64 m_drainDeadline = 0;
    uint64_t m_failedPublishes = 0;
    guint m_hangup = 0;
    guint m_terminate = 0;
    guint m_interrupt = 0;
    guint m_status = 0;
    guint m_flushTimer = 0;
    guint m_drainTimer = 0;
};

} // namespace

int runBridge(int argc, char** argv)
{
    BridgeOptions options;
    std::string error;
    if (!parseBridgeOptions(argc, argv, options, error)) {
        g_printerr("qoru bridge: %s\nTry 'qoru bridge --help'.\n", error.c_str());
        return kExitUsage;
    }
    BridgeConfig config;
    if (!loadConfig(options, config, error)) {
        g_printerr("qoru bridge: %s\n", error.c_str());
        return kExitUsage;
    }
    AckedIds acked;
    if (!readStateFile(config.stateFile, acked, error)) {
        g_printerr("qoru bridge: cannot read the state file %s: %s\n", config.stateFile.c_str(), error.c_str());
        return kExitFailed;
    }
    mosquitto_lib_init();
    int status = Bridge(std::move(options), std::move(config), std::move(acked)).run();
    mosquitto_lib_cleanup();
    return status;
}

} // namespace qorucli::bridge
