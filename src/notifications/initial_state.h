// Initial state for a new subscription: its notifier holds back the events it receives until the
// current state of every property instance it matches has been handed to its callback as INIT
// notifications. Each event changing an instance meanwhile then reaches the connection once:
// either the snapshot holds it already, or it comes after the snapshot.
#pragma once

#include <qoru/qoru.h>

#include <cstdint>

namespace qoru::notifications {

class InitialState;

// The hold of a notifier made for filter `filter`; freed by freeInitialState.
InitialState* newInitialState(const char* filter);
// Frees the events still held. No callback of the notifier may run any more.
void freeInitialState(InitialState* state);

// On the event system's thread, for each event a held notifier receives: false when the event was
// taken (held back until sendInitialState) or released (the snapshot holds it already), true when
// it is to be converted now.
bool admitEvent(InitialState* state, event* event, uint64_t seq);

// On the main-loop thread, once, after the subscribe answer has been sent: hands the matching
// kept events to the notifier's callback as INIT notifications, then the held events that came
// after them, and lets events through from then on. Nothing happens for a notifier made without
// a hold. `notifier` must be one that initNotifier made.
void sendInitialState(event_notifier* notifier);

} // namespace qoru::notifications
