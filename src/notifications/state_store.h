// The state store: the last event of every property instance, for the current state that a new
// subscription is sent first. A property event's topic together with its source items names its
// instance; a later event of the instance replaces the one kept, a DELETED event removes it.
//
// The store itself takes no lock: the library's event consumer (event_ids.h) owns the one store
// and guards it together with the event numbers.
#pragma once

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

// One event as the library's consumer received it: its number (1 for the first) and the
// consumer's own copy, released with the last reference.
struct NumberedEvent {
    NumberedEvent(event* ev, uint64_t number)
        : ev(ev)
        , seq(number)
    {
    }
    ~NumberedEvent();
    NumberedEvent(const NumberedEvent&) = delete;
    NumberedEvent& operator=(const NumberedEvent&) = delete;

    event* const ev;
    const uint64_t seq;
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

} // namespace qoru::notifications
