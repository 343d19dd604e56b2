#include "event_tracker.h"

#include <qoru/qoru.h>
#include "event_text.h"
#include "limits/settings.h"
#include "notifications_internal.h"

#include "limits/metrics.h"

#include <atomic>
#include <cinttypes>
#include <memory>
#include <thread>

namespace qoru::notifications {

namespace {

constexpr const char* kConsumerName = "qoru";

// Whether `a` and `b` are copies of one event: the event system's copies share their strings
// (eventsys.h), and while the library's consumer keeps its copy no other event can have them. Two
// events that merely say the same are not the same event: a wrong id would make a client drop an
// event as a duplicate, so an event system that copies everything gets no ids at all.
bool sameEvent(const event* a, const event* b)
{
    return event_get_key_count(a) > 0 && event_get_key_at(a, 0) == event_get_key_at(b, 0);
}

// How long the last event with a time of its own took from that time to the library's consumer,
// in microseconds (the event system's lag, and the sender's own delay before it sent the event).
std::atomic<int64_t> lastLag{0};

void noteLag(const event* ev)
{
    GDateTime* time = event_get_timestamp2(ev);
    if (!time)
        return;
    int64_t at = g_date_time_to_unix(time) * G_USEC_PER_SEC + g_date_time_get_microsecond(time);
    lastLag.store(g_get_real_time() - at, std::memory_order_relaxed);
}

metrics::Samples lagSeconds()
{
    return {{"", double(lastLag.load(std::memory_order_relaxed)) / G_USEC_PER_SEC}};
}

metrics::Samples stateInstances()
{
    return {{"", double(storedInstanceCount())}};
}

uint64_t processEpoch()
{
    // Drawn once per process; GLib seeds its generator from the system's random source.
    static const uint64_t epoch = (uint64_t(g_random_int()) << 32) | g_random_int();
    return epoch;
}

class EventTracker {
public:
    void start()
    {
        if (m_consumer)
            return;
        processEpoch();
        m_expression = subscribe_expression_new_full(0);
        m_consumer = event_consumer_new(kConsumerName);
        if (!m_expression || !m_consumer) {
            stop();
            return;
        }
        subscribe_expression_add_key(m_expression, kTopicKey);
        event_consumer_subscribe(m_consumer, m_expression, on_event, this);
    }

    void stop()
    {
        // Once event_consumer_free has returned, on_event does not run. The last event seen stays
        // with the dispatcher thread, the only one that touches it.
        event_consumer_free(m_consumer);
        m_consumer = nullptr;
        subscribe_expression_free(m_expression);
        m_expression = nullptr;
        m_store.clear();
        m_replay.clear();
    }

    uint64_t numberOf(const event* event) const
    {
        if (m_dispatcher.load(std::memory_order_relaxed) != std::this_thread::get_id() || !m_current)
            return 0;
        return sameEvent(event, m_current->ev) ? m_current->seq : 0;
    }

    SharedStateStore& store() { return m_store; }
    SharedReplayStore& replay() { return m_replay; }
    uint64_t lastNumber() const { return m_published.load(std::memory_order_acquire); }

private:
    static void on_event(event* ev, void* self) { static_cast<EventTracker*>(self)->take(ev); }

    // On the dispatcher thread, for every event with a topic, before any notifier sees it.
    void take(event* ev)
    {
        qoru::metrics::add(qoru::metrics::counters().events);
        noteLag(ev);
        // Only this thread numbers events.
        uint64_t seq = ++m_lastSeq;
        // The replay store keeps the text that the connections are sent, made here once.
        SharedText* text = replayStoreOn() ? keptEventText(ev, seq) : nullptr;
        auto numbered = std::make_shared<const NumberedEvent>(ev, seq, text);
        m_store.take(numbered);
        m_replay.take(numbered);
        m_published.store(seq, std::memory_order_release);
        m_dispatcher.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_current = std::move(numbered);
    }

    event_consumer* m_consumer = nullptr;
    subscribe_expression* m_expression = nullptr;
    SharedStateStore m_store;
    SharedReplayStore m_replay;
    // The number of the last event, for the main loop.
    std::atomic<uint64_t> m_published{0};

    // The dispatcher thread's own: the number of the last event, the event taken in last, and
    // which thread that is.
    uint64_t m_lastSeq = 0;
    NumberedEventRef m_current;
    std::atomic<std::thread::id> m_dispatcher;
};

// Never destroyed: the dispatcher thread may still hold its last event while the process exits.
EventTracker& tracker()
{
    static EventTracker* instance = new EventTracker();
    return *instance;
}

} // namespace

void startEventTracking()
{
    metrics::registerGauge(
        {"qoru_state_instances", "Property instances kept for initial-state.", nullptr, stateInstances});
    metrics::registerGauge({"qoru_event_lag_seconds", "From the last timed event's own time to the library's consumer.",
                            nullptr, lagSeconds});
    tracker().start();
}

void stopEventTracking()
{
    tracker().stop();
}

uint64_t eventNumber(const event* event)
{
    return tracker().numberOf(event);
}

void formatEventId(uint64_t seq, char* text)
{
    g_snprintf(text, kEventIdSize, "%016" PRIx64 "-%" PRIu64, processEpoch(), seq);
}

bool parseEventId(std::string_view text, uint64_t& epoch, uint64_t& seq)
{
    constexpr size_t kEpochDigits = 16;
    constexpr size_t kMaxSeqDigits = 20;
    if (text.size() < kEpochDigits + 2 || text[kEpochDigits] != '-' || text.size() > kEpochDigits + 1 + kMaxSeqDigits)
        return false;
    uint64_t parsedEpoch = 0;
    for (char c : text.substr(0, kEpochDigits)) {
        int digit = g_ascii_xdigit_value(c);
        if (digit < 0 || g_ascii_isupper(c))
            return false;
        parsedEpoch = parsedEpoch << 4 | uint64_t(digit);
    }
    uint64_t parsedSeq = 0;
    for (char c : text.substr(kEpochDigits + 1)) {
        if (!g_ascii_isdigit(c) || parsedSeq > (UINT64_MAX - uint64_t(c - '0')) / 10)
            return false;
        parsedSeq = parsedSeq * 10 + uint64_t(c - '0');
    }
    epoch = parsedEpoch;
    seq = parsedSeq;
    return true;
}

uint64_t eventEpoch()
{
    return processEpoch();
}

uint64_t lastEventNumber()
{
    return tracker().lastNumber();
}

StateSnapshot takeStateSnapshot(const FilterMatcher& filter)
{
    return tracker().store().snapshot(filter);
}

size_t storedInstanceCount()
{
    return tracker().store().size();
}

ReplaySnapshot takeReplaySnapshot(uint64_t from, const FilterMatcher* filter)
{
    return tracker().replay().snapshot(from, filter);
}

size_t storedReplayCount()
{
    return tracker().replay().size();
}

size_t storedReplayBytes()
{
    return tracker().replay().bytes();
}

} // namespace qoru::notifications
