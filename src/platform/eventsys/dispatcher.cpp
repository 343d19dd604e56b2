// Delivery: event consumers and the one dispatcher thread that hands each consumer its own copy
// of every event that matches its subscription.
//
// Two locks, each held only for a few pointer moves (or, for a subscription, for indexing it). The
// queue lock guards the events waiting to be delivered. The consumer lock guards the index of
// subscriptions (which holds each consumer's callback) and which consumer's callback the
// dispatcher is in; callbacks and matching run without it, so a callback may send events,
// subscribe, and free any consumer, its own included.
//
// Consumers are named by a creation number, and their subscriptions kept in an index by topic
// levels.
// For each event the dispatcher asks the index for the consumers that may match it (in creation
// order) and visits them one by one, each step taking the next after the last consumer it
// visited. Every change of a subscription changes the index's version; a step that finds the
// version changed asks the index again for what comes after that consumer, so consumers may come
// and go while it works without invalidating anything it holds.
#include "subscription_index.h"

#include <qoru/eventsys.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct event_consumer {
    std::string name;
    uint64_t id = 0;
};

namespace {

using qoru::eventsys::SubscriptionIndex;

// How many candidates ahead a delivery fetches the user data of (see beginNext).
constexpr size_t kPrefetchAhead = 8;

// The index version of a delivery that has not read the index yet.
constexpr uint64_t kNoVersion = UINT64_MAX;

// True on the dispatcher thread only.
thread_local bool t_onDispatcher = false;

class Dispatcher {
public:
    event_consumer* addConsumer(const char* name)
    {
        auto* consumer = new event_consumer();
        consumer->name = name;
        std::lock_guard lock(m_consumerLock);
        consumer->id = ++m_lastId;
        return consumer;
    }

    void subscribe(event_consumer* consumer, subscribe_expression* expr, event_consumer_callback callback,
                   void* userData)
    {
        std::unique_lock lock(m_consumerLock);
        // The caller may free the expression it replaces as soon as this returns.
        waitUntilNotRunning(lock, consumer);
        m_index.add(consumer->id, expr, {consumer, callback, userData});
        ++m_indexVersion;
    }

    void removeConsumer(event_consumer* consumer)
    {
        std::unique_lock lock(m_consumerLock);
        m_index.remove(consumer->id);
        ++m_indexVersion;
        if (t_onDispatcher && m_running == consumer) {
            // Freed from inside its own callback: the callback is still on the stack, so the
            // record goes once it has returned.
            m_runningFreed = true;
            return;
        }
        waitUntilNotRunning(lock, consumer);
        lock.unlock();
        delete consumer;
    }

    void send(event* ev)
    {
        {
            std::lock_guard lock(m_queueLock);
            m_queue.push_back(ev);
            if (!m_started) {
                m_started = true;
                std::thread([this] { run(); }).detach();
            }
        }
        m_queueReady.notify_one();
    }

private:
    // One event's way through the consumers that may match it.
    struct Delivery {
        event* ev = nullptr;
        uint64_t last = 0; // the creation number of the consumer visited last
        std::vector<SubscriptionIndex::Candidate> candidates;
        size_t next = 0;
        uint64_t version = 0; // of the index when `candidates` were collected

        // The consumer being visited, and what of it the step read under the lock: its callback
        // and its candidates, candidates[first, next), whose alternatives stay alive while it is
        // marked as running.
        event_consumer* consumer = nullptr;
        event_consumer_callback callback = nullptr;
        void* userData = nullptr;
        size_t first = 0;
    };

    // Waits while the dispatcher is in a callback of `consumer` (there is no waiting on the
    // dispatcher thread itself: there the callback is the caller).
    void waitUntilNotRunning(std::unique_lock<std::mutex>& lock, const event_consumer* consumer)
    {
        if (t_onDispatcher)
            return;
        m_notRunning.wait(lock, [&] { return m_running != consumer; });
    }

    event* nextEvent()
    {
        std::unique_lock lock(m_queueLock);
        m_queueReady.wait(lock, [&] { return !m_queue.empty(); });
        event* ev = m_queue.front();
        m_queue.pop_front();
        return ev;
    }

    // The next consumer after the last one visited that may match the event, marked as running,
    // with its candidate alternatives; or none.
    bool beginNext(Delivery& delivery)
    {
        std::lock_guard lock(m_consumerLock);
        if (delivery.version != m_indexVersion) {
            m_index.collect(delivery.ev, delivery.last, delivery.candidates);
            delivery.next = 0;
            delivery.version = m_indexVersion;
        }
        if (delivery.next == delivery.candidates.size())
            return false;
        const SubscriptionIndex::Candidate& candidate = delivery.candidates[delivery.next];
        uint64_t id = candidate.consumer;
        // The index holds subscribed consumers only, and was read under this lock: the target
        // is the consumer's and its subscription's as they are now.
        auto* consumer = static_cast<event_consumer*>(candidate.target.owner);
        delivery.callback = candidate.target.callback;
        delivery.userData = candidate.target.userData;
        delivery.first = delivery.next;
        while (delivery.next < delivery.candidates.size() && delivery.candidates[delivery.next].consumer == id)
            ++delivery.next;
        // The first thing a callback reads is its user data, a record of the consumer's own: with
        // thousands of consumers it is rarely in the cache, so its first cache line is fetched a
        // few consumers ahead. (A hint only: a record freed meanwhile is never read through it.)
        if (delivery.next + kPrefetchAhead < delivery.candidates.size())
            __builtin_prefetch(delivery.candidates[delivery.next + kPrefetchAhead].target.userData);
        m_running = consumer;
        delivery.last = id;
        delivery.consumer = consumer;
        return true;
    }

    void endDelivery(event_consumer* consumer)
    {
        bool freed;
        {
            std::lock_guard lock(m_consumerLock);
            m_running = nullptr;
            freed = std::exchange(m_runningFreed, false);
        }
        m_notRunning.notify_all();
        if (freed)
            delete consumer;
    }

    static bool anyMatches(const Delivery& delivery)
    {
        auto begin = delivery.candidates.begin();
        return std::any_of(begin + ptrdiff_t(delivery.first), begin + ptrdiff_t(delivery.next),
                           [&](const SubscriptionIndex::Candidate& candidate) {
                               return SubscriptionIndex::holds(candidate, delivery.ev);
                           });
    }

    void deliver(event* ev)
    {
        // Kept from event to event for its buffers.
        Delivery& delivery = m_delivery;
        delivery.ev = ev;
        delivery.last = 0;
        delivery.version = kNoVersion;
        while (beginNext(delivery)) {
            // Once called, the callback may have replaced or freed this consumer's subscription.
            if (anyMatches(delivery))
                delivery.callback(event_copy(ev), delivery.userData);
            endDelivery(delivery.consumer);
        }
        event_free(ev);
    }

    [[noreturn]] void run()
    {
        t_onDispatcher = true;
        for (;;)
            deliver(nextEvent());
    }

    std::mutex m_queueLock;
    std::condition_variable m_queueReady;
    std::deque<event*> m_queue;
    bool m_started = false;

    std::mutex m_consumerLock;
    std::condition_variable m_notRunning;
    SubscriptionIndex m_index;
    // Changes with every change of the index; never kNoVersion.
    uint64_t m_indexVersion = 0;
    uint64_t m_lastId = 0;
    event_consumer* m_running = nullptr;
    bool m_runningFreed = false;

    Delivery m_delivery; // the dispatcher thread's own
};

// Never destroyed: the dispatcher thread may still wait on it while the process exits.
Dispatcher& dispatcher()
{
    static Dispatcher* instance = new Dispatcher();
    return *instance;
}

} // namespace

extern "C" void event_system_send(event* ev)
{
    g_return_if_fail(ev != nullptr);
    dispatcher().send(ev);
}

extern "C" event_consumer* event_consumer_new(const char* name)
{
    g_return_val_if_fail(name != nullptr, nullptr);
    return dispatcher().addConsumer(name);
}

extern "C" int event_consumer_subscribe(event_consumer* consumer, subscribe_expression* expr,
                                        event_consumer_callback callback, void* user_data)
{
    g_return_val_if_fail(consumer != nullptr, -1);
    g_return_val_if_fail(expr != nullptr, -1);
    g_return_val_if_fail(callback != nullptr, -1);
    dispatcher().subscribe(consumer, expr, callback, user_data);
    return 0;
}

extern "C" void event_consumer_free(event_consumer* consumer)
{
    if (!consumer)
        return;
    dispatcher().removeConsumer(consumer);
}
