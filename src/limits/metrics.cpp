// The library's counters and gauges, and their Prometheus text.
#include "metrics.h"

#include <qoru/qoru.h>

#include <glib.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>

namespace qoru::metrics {

namespace {

// Made on first call, and C++ lets one thread alone run that initialisation, so concurrent first
// callers get the same mutex.
std::mutex& registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Callers hold registryMutex() for as long as they use the returned reference, since a push_back
// may move the elements.
std::vector<Gauge>& gauges()
{
    static std::vector<Gauge> list;
    return list;
}

// A counter: its name, help, label and samples, in the order they are written.
struct Family {
    // The name is an owned copy; help, type and label are borrowed pointers, to literals or to the
    // strings of a registered gauge.
    std::string name;
    const char* help;
    const char* type;
    const char* label;
    Samples samples;
};

// Takes a new snapshot on each call: the fixed counters, then the limits' actions and refusals,
// then the gauges in order of registration. The counters are loaded one after another while other
// threads may add to them, so two families need not show the same instant.
std::vector<Family> collect()
{
    Counters& c = counters();
    auto read = [](const std::atomic<uint64_t>& counter) { return double(counter.load(std::memory_order_relaxed)); };
    std::vector<Family> families;
    families.push_back({"qoru_events_total",
                        "Events the library took from the event system.",
                        "counter",
                        nullptr,
                        {{"", read(c.events)}}});
    families.push_back({"qoru_notifications_sent_total",
                        "Texts (notifications, answers, broadcasts) handed to connections to send.",
                        "counter",
                        nullptr,
                        {{"", read(c.notificationsSent)}}});
    families.push_back({"qoru_bytes_sent_total",
                        "Bytes the connections' sockets took.",
                        "counter",
                        nullptr,
                        {{"", read(c.bytesSent)}}});
    Family actions{"qoru_limit_actions_total",
                   "Times each limit or policy acted (closed, refused, dropped).",
                   "counter",
                   "limit",
                   {}};
    // Rows that are mere settings never act and are left out; the others are listed even at 0. The
    // count is found by the row's enum value, not its position in the loop, so that value must
    // stay below kLimitCount.
    for (const limits::LimitRow& row : limits::limitRows())
        if (row.action != limits::Action::Setting)
            actions.samples.emplace_back(row.name, read(c.limitActions[size_t(row.limit)]));
    families.push_back(std::move(actions));
    // The refusing rows' counts again, by name, those that have acted.
    Family refused{"qoru_refusals_total", "Requests and connections refused, by reason.", "counter", "reason", {}};
    // The map puts the reasons in alphabetical order, whatever the order of the table.
    std::map<std::string_view, double> byReason;
    for (const limits::LimitRow& row : limits::limitRows()) {
        bool refuses = row.action == limits::Action::HttpRefusal || row.action == limits::Action::SocketClose
            || row.action == limits::Action::RequestError;
        // A refusing row that acted 3 times shows 3 here and 3 in qoru_limit_actions_total, so
        // adding the two families counts it twice.
        if (double count = read(c.limitActions[size_t(row.limit)]); refuses && count > 0)
            byReason.emplace(row.name, count);
    }
    for (const auto& [reason, count] : byReason)
        refused.samples.emplace_back(std::string(reason), count);
    families.push_back(std::move(refused));

    // The list is copied under the lock and the gauges are read after it is released. A read
    // function is another module's code, and one that registered a gauge while the lock was held
    // would deadlock, as std::mutex is not recursive.
    std::vector<Gauge> registered;
    {
        std::lock_guard lock(registryMutex());
        registered = gauges();
    }
    for (const Gauge& gauge : registered)
        families.push_back({gauge.name, gauge.help, "gauge", gauge.label, gauge.read()});
    return families;
}

// A label value as the text format writes it: backslash, double quote and newline escaped.
void appendLabelValue(std::string& out, std::string_view value)
{
    // A quote or backslash gets a backslash before it and is then copied itself, so a"b becomes
    // a\"b. A newline is replaced by the two characters \n, since a raw one would end the sample's
    // line.
    for (char ch : value) {
        if (ch == '\\' || ch == '"')
            out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
}

void appendValue(std::string& out, double value)
{
    char text[40];
    // Whole numbers are written in full because %.6g keeps six significant digits: 1234567 would
    // come out as 1.23457e+06. A value such as 0.25 takes the other branch.
    if (value == double(int64_t(value)))
        std::snprintf(text, sizeof text, "%" PRId64, int64_t(value));
    else
        std::snprintf(text, sizeof text, "%.6g", value);
    out += text;
}

} // namespace

Counters& counters()
{
    static Counters instance;
    return instance;
}

// Names are compared by their text, and a known gauge is replaced where it stands, so it keeps its
// place in the output. Only the pointers are copied, so the strings must live as long as the
// registration.
void registerGauge(const Gauge& gauge)
{
    std::lock_guard lock(registryMutex());
    for (Gauge& known : gauges())
        if (std::string_view(known.name) == gauge.name) {
            known = gauge;
            return;
        }
    gauges().push_back(gauge);
}

std::string prometheusText()
{
    std::string out;
    for (const Family& family : collect()) {
        out += "# HELP " + family.name + " " + family.help + "\n";
        out += "# TYPE " + family.name + " " + family.type + "\n";
        for (const auto& [label, value] : family.samples) {
            out += family.name;
            // Without a label the line is like "qoru_events_total 42"; with one, like
            // "name{label="value"} 3".
            if (family.label) {
                out += "{";
                out += family.label;
                out += "=\"";
                appendLabelValue(out, label);
                out += "\"}";
            }
            out += ' ';
            appendValue(out, value);
            out += '\n';
        }
    }
    return out;
}

// Collects every family to answer for one, so each call runs all the registered gauges' read
// functions. The value is left untouched when the result is false.
bool metricValue(std::string_view name, std::string_view label, double& value)
{
    for (const Family& family : collect()) {
        if (family.name != name)
            continue;
        for (const auto& [sampleLabel, sampleValue] : family.samples)
            if (sampleLabel == label) {
                value = sampleValue;
                return true;
            }
        // A labelled counter not yet counted for this label value is 0.
        if (family.label && family.type == std::string_view("counter")) {
            // This also holds for a label value that no row has, so a misspelt limit name reads as
            // 0 and not as an error.
            value = 0;
            return true;
        }
        // Reached by a gauge without this label value, and by a metric without a label when a
        // non-empty one is asked for.
        return false;
    }
    return false;
}

} // namespace qoru::metrics

extern "C" {

// The text is a GLib allocation that the caller owns and releases with g_free.
QORU_API char* qoru_metrics_text(void)
{
    return g_strdup(qoru::metrics::prometheusText().c_str());
}

// A null label counts as the empty one, which is what metrics without a label are stored under.
QORU_API int qoru_get_metric(const char* name, const char* label, double* value)
{
    if (!name || !value)
        return 0;
    return qoru::metrics::metricValue(name, label ? label : "", *value) ? 1 : 0;
}

} // extern "C"
