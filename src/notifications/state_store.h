// The state store: the last event of every property instance, for the current state that a new
// subscription is sent first. A property event's topic together with its source items names its
// instance; a later event of the instance replaces the one kept, a DELETED event removes it.
//
// StateStore itself takes no lock. SharedStateStore is the one store that the library's event
// consumer (event_tracker.h) fills on the dispatcher thread and new subscriptions read on the main
// loop: it guards the store together with the number of the last event taken in.
#pragma once

#include "filter_match.h"

#include <qoru/eventsys.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qoru {
struct SharedText;
}

namespace qoru::notifications {

// One event as the library's consumer received it: its number (1 for the first), the
// consumer's own copy and, while event-ids is on, the text that every connection is sent for it
// (one reference, or null); released with the last reference.
struct NumberedEvent {
    NumberedEvent(event* ev, uint64_t number, SharedText* text = nullptr)
        : ev(ev)
        , seq(number)
        , text(text)
    {
    }
    ~NumberedEvent();
    NumberedEvent(const NumberedEvent&) = delete;
    NumberedEvent& operator=(const NumberedEvent&) = delete;

    event* const ev;
    const uint64_t seq;
    SharedText* const text;
    // The text of the INIT notification that replays this event, made once on the main loop for
    // every subscription that is sent it (event_text.h).
    mutable std::once_flag initialOnce;
    mutable SharedText* initialText = nullptr;
};
using NumberedEventRef = std::shared_ptr<const NumberedEvent>;

// The name of the instance of property event `event`: its topic path and its source items (the
// keys of its message's Source list), in key order. Events of one instance give equal names.
std::string instanceName(const event* event);

// Whether `event` removes its instance (a property event tagged "onvif-delete").
bool isDeletion(const event* event);

class StateStore {
public:
    // Keeps `numbered` as the last event of instance `name`, or removes the instance when the
    // event is a deletion. With more than `maxInstances` instances (0: no bound) the ones changed
    // longest ago are dropped; returns the number dropped.
    size_t apply(NumberedEventRef numbered, std::string name, bool deletion, size_t maxInstances);

    // The kept events, in the order their instances last changed.
    std::vector<NumberedEventRef> all() const;

    size_t size() const { return m_index.size(); }
    void clear();

private:
    struct Instance {
        std::string name;
        NumberedEventRef last;
    };
    // Oldest change first; the index points into it, keyed by views of the names it holds.
    std::list<Instance> m_byAge;
    std::unordered_map<std::string_view, std::list<Instance>::iterator> m_index;
};

// What a new subscription is sent first: the kept events that the filter matches, and the number
// of the last event the store has taken in. Every event up to `after` is reflected in `events`
// (replaced, removed or there); no later one is.
struct StateSnapshot {
    std::vector<NumberedEventRef> events;
    uint64_t after = 0;
};

class SharedStateStore {
public:
    // On the dispatcher thread, for every numbered event in order: keeps it while initial-state is
    // on and it is a property event, bounded by max-state-instances (warned of once until cleared);
    // with initial-state off the store is emptied.
    void take(const NumberedEventRef& numbered);

    // The kept events that `filter` matches, with the number of the last event taken in.
    StateSnapshot snapshot(const FilterMatcher& filter);

    size_t size();
    // Empties the store; the number of the last event taken in stays.
    void clear();

private:
    // Guards the number of the last event taken in and the store, which snapshots read together.
    std::mutex m_mutex;
    uint64_t m_lastSeq = 0;
    StateStore m_store;
    bool m_warned = false;
};

} // namespace qoru::notifications
