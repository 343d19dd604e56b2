// The client's text of an event, made once for every connection that receives it.
//
// The event system hands each consumer its own copy of an event, one consumer after the other, so
// the connections subscribed to one event see equal copies in a row. The conversion keeps the last
// text it made with what it was made from, and hands out that text again for a copy that would give
// the same text. Which event a delivery is, the library's consumer decides (eventNumber,
// event_tracker.h): a numbered delivery reuses the text made for that number; one without a number
// reuses it only when it says what the last one said.
#pragma once

#include "shared_text.h"

#include <qoru/qoru.h>

#include <cstdint>

namespace qoru::notifications {

// The text of the "notify" request for `event` (one reference for the caller), or null when it
// cannot be encoded. `seq` is the event's number from the library's consumer (event_tracker.h), 0
// when it has none; the text carries its id when event-ids is on. On the event system's thread.
SharedText* eventText(const event* event, uint64_t seq);

// The text of event number `seq` (not 0) for the library's consumer, which keeps it for replay
// (one reference for the caller), or null: made before any connection asks, and then handed out
// by eventText to each of them. On the event system's thread.
SharedText* keptEventText(const event* event, uint64_t seq);

struct NumberedEvent;

// The text of the INIT notification that replays a kept event (one reference for the caller), made
// the first time a subscription is sent it and shared by every later one; or null.
SharedText* initialStateText(const NumberedEvent& kept);

// How often eventText was asked for a text, and how many it had to make: with N connections
// subscribed to the same events, N asks to one text made.
struct EventTextCounts {
    uint64_t deliveries;
    uint64_t textsMade;
};
EventTextCounts eventTextCounts();

// Drops the kept text (the server calls it when it stops).
void forgetEventText();

} // namespace qoru::notifications
