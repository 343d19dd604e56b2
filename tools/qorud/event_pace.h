// How far the event system is behind what qorud's event input has sent it. The input stops
// reading while too many events wait to be delivered, so that a fast producer on standard input
// waits in its pipe instead of in qorud's memory.
#pragma once

#include <qoru/eventsys.h>

#include <atomic>
#include <cstdint>

namespace qorud {

class EventPace {
public:
    EventPace();
    ~EventPace();
    EventPace(const EventPace&) = delete;
    EventPace& operator=(const EventPace&) = delete;

    // Gives `ev` to the event system, counting it when the pace's consumer will see it.
    void send(event* ev);
    // Whether more than kMaxWaiting events of those have not been delivered yet.
    bool behind() const;

private:
    static void on_event(event* ev, void* self);

    event_consumer* m_consumer = nullptr;
    subscribe_expression* m_expression = nullptr;
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_delivered{0};
};

} // namespace qorud
