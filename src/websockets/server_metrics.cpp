// The server's gauges: connections by transport, subscriptions, and what waits in the send queue.
#include "server_metrics.h"

#include <qoru/qoru.h>
#include "limits/metrics.h"
#include "send_queue.h"

#include <array>
#include <string_view>

namespace qoru {

namespace {

// Readings are computed when a gauge's callback runs, and no running count is kept here: two
// callbacks walk the connection table, two ask the send queue for its statistics. These names
// serve both as the texts matched against a connection's transport mark and as the label values of
// the samples.
constexpr std::array<std::string_view, 3> kTransports = {"ws", "wss", "unix"};

metrics::Samples connectionsByTransport()
{
    std::array<double, kTransports.size()> counts{};
    // The table is null before the server starts and after its handler is destroyed; each
    // transport then reads 0.
    if (ws_app_data.connections) {
        GHashTableIter iter;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, ws_app_data.connections);
        while (g_hash_table_iter_next(&iter, nullptr, &value)) {
            auto* record = static_cast<ws_conn_data*>(value);
            const char* transport = record->connection
                ? static_cast<const char*>(g_object_get_data(G_OBJECT(record->connection), "qoru-transport"))
                : nullptr;
            // The null test comes first, since a string_view must not be compared with a null
            // pointer. A record without a connection or mark adds to no count, so the counts can
            // sum to less than the table's size.
            for (size_t i = 0; i < kTransports.size(); ++i)
                if (transport && kTransports[i] == transport)
                    ++counts[i];
        }
    }
    metrics::Samples samples;
    // Zero counts are reported too: two "ws" and one "unix" connection give 2, 0, 1.
    for (size_t i = 0; i < kTransports.size(); ++i)
        samples.emplace_back(std::string(kTransports[i]), counts[i]);
    return samples;
}

metrics::Samples subscriptions()
{
    double count = 0;
    if (ws_app_data.connections) {
        GHashTableIter iter;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, ws_app_data.connections);
        // A connection with a notifier counts once.
        while (g_hash_table_iter_next(&iter, nullptr, &value))
            if (static_cast<ws_conn_data*>(value)->notifier)
                ++count;
    }
    return {{"", count}};
}

metrics::Samples queuedBytes()
{
    return {{"", double(sendQueue().stats().totalBacklog)}};
}

metrics::Samples queuedTexts()
{
    // Includes the texts of connections whose stream is full.
    return {{"", double(sendQueue().stats().entries)}};
}

} // namespace

void registerServerGauges()
{
    metrics::registerGauge(
        {"qoru_connections", "Open WebSocket connections, by transport.", "transport", connectionsByTransport});
    metrics::registerGauge({"qoru_subscriptions", "Connections with a subscription.", nullptr, subscriptions});
    metrics::registerGauge(
        {"qoru_queued_bytes", "Bytes waiting to be sent, as max-total-backlog counts them.", nullptr, queuedBytes});
    metrics::registerGauge({"qoru_queued_texts", "Texts waiting in the send queue.", nullptr, queuedTexts});
}

} // namespace qoru
