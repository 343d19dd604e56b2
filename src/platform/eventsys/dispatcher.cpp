// Delivery: event consumers and the one dispatcher thread that hands each consumer its own copy
// of every event that matches its subscription.
//
// Two locks, each held only for a few pointer moves. The queue lock guards the events waiting to
// be delivered. The consumer lock guards the consumer table and which consumer's callback the
// dispatcher is in; callbacks and matching run without it, so a callback may send events,
// subscribe, and free any consumer, its own included.
//
// Consumers are kept by a creation number. For each event the dispatcher walks the table in that
// order, each step looking up the next number after the last consumer it visited, so consumers
// may come and go while it works without invalidating anything it holds.
#include <qoru/eventsys.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

struct event_consumer {
    std::string name;
    uint64_t id = 0;
    subscribe_expression* expr = nullptr; // held, not owned
    event_consumer_callback callback = nullptr;
    void* userData = nullptr;
};

namespace {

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
        m_consumers.emplace(consumer->id, consumer);
        return consumer;
    }

    void subscribe(event_consumer* consumer, subscribe_expression* expr, event_consumer_callback callback,
                   void* userData)
    {
        std::unique_lock lock(m_consumerLock);
        // The caller may free the expression it replaces as soon as this returns.
        waitUntilNotRunning(lock, consumer);
        consumer->expr = expr;
        consumer->callback = callback;
        consumer->userData = userData;
    }

    void removeConsumer(event_consumer* consumer)
    {
        std::unique_lock lock(m_consumerLock);
        m_consumers.erase(consumer->id);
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
    struct Delivery {
        event_consumer* consumer = nullptr;
        subscribe_expression* expr = nullptr;
        event_consumer_callback callback = nullptr;
        void* userData = nullptr;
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

    // The next subscribed consumer after creation number `after`, marked as running; or none.
    bool beginNext(uint64_t after, Delivery& delivery)
    {
        std::lock_guard lock(m_consumerLock);
        for (auto it = m_consumers.upper_bound(after); it != m_consumers.end(); ++it) {
            event_consumer* consumer = it->second;
            if (!consumer->expr)
                continue;
            m_running = consumer;
            delivery = {consumer, consumer->expr, consumer->callback, consumer->userData};
            return true;
        }
        return false;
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

    void deliver(event* ev)
    {
        uint64_t last = 0;
        Delivery delivery;
        while (beginNext(last, delivery)) {
            last = delivery.consumer->id;
            if (subscribe_expression_match(delivery.expr, ev))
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
    std::map<uint64_t, event_consumer*> m_consumers;
    uint64_t m_lastId = 0;
    event_consumer* m_running = nullptr;
    bool m_runningFreed = false;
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
