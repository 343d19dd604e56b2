// The library's counters and gauges, for a host to read (qoru_get_metric) or to serve as it is in
// the Prometheus text format (qoru_metrics_text; qorud's /metrics).
//
// Counters are atomics that the module owning what is counted adds to (relaxed: a reading needs no
// order with anything else). Gauges are read when the metrics are written, by functions that the
// module owning the state registers when it starts (the lower modules never name the higher ones).
// Each limit's actions are counted where every limit acts, in the log of limits (limit_log.h).
#pragma once

#include "limit_table.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qoru::metrics {

inline constexpr size_t kLimitCount = std::size(limits::kLimitRows);

struct Counters {
    // Events the library's own consumer took from the event system.
    std::atomic<uint64_t> events{0};
    // Texts (event notifications, answers, broadcasts) handed to connections' streams to send.
    std::atomic<uint64_t> notificationsSent{0};
    // Bytes the sockets took (frames; over TLS, the frames before encryption).
    std::atomic<uint64_t> bytesSent{0};
    // Times each limit acted, by the limit's row.
    std::array<std::atomic<uint64_t>, kLimitCount> limitActions{};
};

Counters& counters();

inline void add(std::atomic<uint64_t>& counter, uint64_t amount = 1)
{
    counter.fetch_add(amount, std::memory_order_relaxed);
}

// A gauge: its samples, label value and value, read on the main-loop thread when the metrics are
// written. A gauge without a label has one sample with an empty label value.
using Samples = std::vector<std::pair<std::string, double>>;
struct Gauge {
    const char* name;  // "qoru_connections"
    const char* help;  // one line
    const char* label; // the label's name ("transport"), or null
    Samples (*read)();
};
// Adds a gauge (once per name; again replaces it). From the module that owns what it reads.
void registerGauge(const Gauge& gauge);

// Every counter and gauge in the Prometheus text format, version 0.0.4.
std::string prometheusText();

// The value of metric `name` with label value `label` (empty for a metric without one), or false.
bool metricValue(std::string_view name, std::string_view label, double& value);

} // namespace qoru::metrics
