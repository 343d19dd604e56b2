#include "event_pace.h"

namespace qorud {

namespace {

// Events that may wait in the event system and the library's send queues at once: a few
// hundred kilobytes, and several batches for every subscriber.
constexpr uint64_t kMaxWaiting = 1024;

// Every event has a first topic level; the pace's consumer takes each one that has it, as the
// subscribers do, and counts only those.
constexpr const char* kPacedKey = "topic0";

} // namespace

EventPace::EventPace()
{
    m_consumer = event_consumer_new("qorud-pace");
    m_expression = subscribe_expression_new_full(0);
    subscribe_expression_add_key(m_expression, kPacedKey);
    if (m_consumer)
        event_consumer_subscribe(m_consumer, m_expression, on_event, this);
}

EventPace::~EventPace()
{
    if (m_consumer)
        event_consumer_free(m_consumer);
    subscribe_expression_free(m_expression);
}

void EventPace::send(event* ev)
{
    bool counted = event_get_value(ev, kPacedKey) != nullptr;
    event_system_send(ev);
    if (counted)
        m_sent.fetch_add(1, std::memory_order_relaxed);
}

bool EventPace::behind() const
{
    return m_consumer
        && m_sent.load(std::memory_order_relaxed) - m_delivered.load(std::memory_order_relaxed) > kMaxWaiting;
}

void EventPace::on_event(event* ev, void* self)
{
    static_cast<EventPace*>(self)->m_delivered.fetch_add(1, std::memory_order_relaxed);
    event_free(ev);
}

} // namespace qorud
