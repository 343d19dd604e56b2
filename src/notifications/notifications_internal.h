// Functions of the notifications module that its own files and the unit tests call, but that the
// library does not export.
#pragma once

#include <qoru/qoru.h>

#include <string_view>

namespace qoru::notifications {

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

// Fills `notification`'s property, timestamp and data from `event`: the keys sorted into the Source,
// Key and Data lists of a ttMessage whose JSON text becomes `data`. Everything it makes comes from
// the request's pool; names and values point into the event, which must outlive the request's use.
void event_to_notification(apireq* request, const event* event, struct qoru__Notification* notification);

} // extern "C"
