#include "event_ids.h"

#include "notifications_internal.h"
#include "limits/settings.h"
#include <qoru/qoru.h>

#include <atomic>
#include <cinttypes>
#include <mutex>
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
        std::lock_guard lock(m_mutex);
        m_store.clear();
        m_warned = false;
    }

    uint64_t numberOf(const event* event) const
    {
        if (m_dispatcher.load(std::memory_order_relaxed) != std::this_thread::get_id() || !m_current)
            return 0;
        return sameEvent(event, m_current->ev) ? m_current->seq : 0;
    }

    StateSnapshot snapshot(const FilterMatcher& filter)
    {
        StateSnapshot snapshot;
        std::vector<NumberedEventRef> all;
        {
            // Matching happens outside the lock, which the dispatcher takes for every event.
            std::lock_guard lock(m_mutex);
            all = m_store.all();
            snapshot.after = m_lastSeq;
        }
        for (NumberedEventRef& kept : all) {
            if (filter.matches(kept->ev))
                snapshot.events.push_back(std::move(kept));
        }
        return snapshot;
    }

    size_t storedCount()
    {
        std::lock_guard lock(m_mutex);
        return m_store.size();
    }

private:
    static void on_event(event* ev, void* self) { static_cast<EventTracker*>(self)->take(ev); }

    // On the dispatcher thread, for every event with a topic, before any notifier sees it.
    void take(event* ev)
    {
        const Settings& options = settings();
        bool stateKept = options.initialState.load(std::memory_order_relaxed);
        bool keep = stateKept && event_is_property(ev) == 1;
        size_t maxInstances = options.maxStateInstances.load(std::memory_order_relaxed);
        std::string name;
        if (keep)
            name = instanceName(ev);
        // Only this thread writes the number, so it reads it without the lock.
        auto numbered = std::make_shared<const NumberedEvent>(ev, m_lastSeq + 1);

        size_t dropped = 0;
        bool warn = false;
        {
            std::lock_guard lock(m_mutex);
            m_lastSeq = numbered->seq;
            if (keep)
                dropped = m_store.apply(numbered, std::move(name), isDeletion(ev), maxInstances);
            else if (!stateKept && m_store.size())
                m_store.clear(); // initial-state turned off: nothing is kept
            warn = dropped && !m_warned;
            m_warned = m_warned || dropped;
        }
        if (warn)
            g_log(nullptr, G_LOG_LEVEL_WARNING,
                  "State store over max-state-instances (%zu): the instances changed longest ago are dropped",
                  maxInstances);

        m_dispatcher.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_current = std::move(numbered);
    }

    event_consumer* m_consumer = nullptr;
    subscribe_expression* m_expression = nullptr;

    // Guards the number of the last event taken in and the store, which snapshots read together.
    std::mutex m_mutex;
    uint64_t m_lastSeq = 0;
    StateStore m_store;
    bool m_warned = false;

    // The dispatcher thread's own: the event taken in last, and which thread that is.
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

StateSnapshot takeStateSnapshot(const FilterMatcher& filter)
{
    return tracker().snapshot(filter);
}

size_t storedInstanceCount()
{
    return tracker().storedCount();
}

} // namespace qoru::notifications
