// Functions of the notifications module that its own files and the unit tests call, but that the
// library does not export.
#pragma once

#include "websockets/notification_layer.h"

#include <qoru/qoru.h>

#include <cstdint>
#include <string_view>

namespace qoru::notifications {

using qoru::TextReceiver;

class InitialState;

// What `subscriptions` of a notifier that initNotifier made points to: the one slot of the
// record's layout, first, and what the library keeps beside it. (A host may make a record with a
// holder of one slot; only held_event_callback, which sees the library's own notifiers alone, and
// the functions of initial_state.h read beyond the slot.)
struct NotifierHolder {
    subscribe_expression* expression;
    InitialState* initialState; // null unless the notifier holds its events for initial state
    // The server's connection that takes the texts of this notifier's events (its key is the
    // user data); null for a notifier of the host's, whose callback gets a request of its own.
    const TextReceiver* receiver;
};

// A notifier as notifications_init makes it; with `holdForInitialState` its events wait until
// sendInitialState (initial_state.h) has run; with a `receiver` its events go there as shared
// texts (server_event_callback).
event_notifier* initNotifier(void* host_context, event_notifier_callback callback, void* user_data, const char* filter,
                             bool holdForInitialState, const TextReceiver* receiver = nullptr);

// Converts `event` into a notify request and hands it to the notifier's callback; the event stays
// the caller's. `seq` is the event's number (0: unknown); `initial` makes it an INIT notification,
// the replay of a kept state.
void notifyConverted(const event_notifier* notifier, const event* event, uint64_t seq, bool initial);

// Whether key `index` of `event` goes to the Source list of its message.
bool isSourceItem(const event* event, unsigned index);

// Finishes a notification made from event number `seq`: `initial` makes it an INIT notification;
// it gets its eventId (0: unknown, no id) when event-ids is on, and the host's device id; both in
// `pool`.
void addIdentity(nb_pool* pool, uint64_t seq, bool initial, qoru__Notification* notification);

// `time` as the RFC 3339 text that notifications and answers carry (UTC, milliseconds), in
// `pool`; null when the pool has no room.
char* timestampText(nb_pool* pool, GDateTime* time);

// event_free of the event system library, whatever else in the process has that name.
void freeEvent(event* ev);

// The key of an event's first topic level. Only an event with a topic can become a
// notification: the library's consumer numbers only these, and the notifiers drop the rest.
inline constexpr const char* kTopicKey = "topic0";

// The key tags that choose a key's list in a notification's message (conversion.cpp), and so
// part of what its text is made from.
inline constexpr const char* kTagData = "onvif-data";
inline constexpr const char* kTagKey = "onvif-key";
inline constexpr const char* kTagSource = "onvif-source";

// "topic" followed by a decimal digit: the key of a topic level, which a topic path carries
// already, so neither a notification's item lists nor a catalogue's key descriptions list it.
inline bool isTopicLevelKey(std::string_view name)
{
    constexpr std::string_view prefix = "topic";
    return name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] >= '0'
        && name[prefix.size()] <= '9';
}

// Fills `notification`'s property and timestamp from `event` and returns its ttMessage (pool
// memory of `request`, names and values pointing into the event), or null when the pool has none.
qoru__ttMessage* fillNotification(apireq* request, const event* event, qoru__Notification* notification);

} // namespace qoru::notifications

extern "C" {

// The callback of every event notifier's subscription, on the event system's thread: converts
// `event` into a notify request, hands it to the notifier's callback and releases everything, the
// event included. `event_notifier` is the notifier.
void event_callback(event* event, void* event_notifier);

// The callback of the server's notifiers (those with a receiver): the event's one text, shared by
// every connection that takes the same event, goes to the notifier's receiver.
void server_event_callback(event* event, void* event_notifier);

// The callback of a notifier made to hold its events for initial state (initial_state.h): the
// events it takes before the snapshot has been sent wait, those the snapshot holds already are
// released. At the first event that it lets through it hands the subscription to event_callback.
void held_event_callback(event* event, void* event_notifier);

// Fills `notification`'s property, timestamp and data from `event`: the keys sorted into the Source,
// Key and Data lists of a ttMessage whose JSON text becomes `data`. Everything it makes comes from
// the request's pool; names and values point into the event, which must outlive the request's use.
void event_to_notification(apireq* request, const event* event, struct qoru__Notification* notification);

} // extern "C"
