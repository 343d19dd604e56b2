// What the server needs of the layer above it that turns events into notifications: that layer
// registers itself here (notifications/layer_registration.cpp), so the server never names it.
//
// The server's connections take an event's text as the one text made for every connection (a
// shared text), not as a request of their own. Which notifiers belong to the server is said, not
// guessed: each notifier the server makes is handed the server's TextReceiver.
#pragma once

#include "shared_text.h"

#include <qoru/qoru.h>

namespace qoru {

// How a notifier hands texts to the server's connection whose key is its user data. Both take
// over the caller's reference.
struct TextReceiver {
    // A live event's text, on the event system's thread (null: nothing to send).
    void (*deliverEventText)(void* key, SharedText* text);
    // An INIT text that replays a kept state, or the text of a kept event that a resuming
    // subscription missed, on the main-loop thread: queued without waiting for room, since the
    // drain that makes room runs on this thread.
    void (*queueInitialText)(void* key, SharedText* text);
};

struct NotificationLayer {
    // A notifier for filter expression `filter` whose events reach `receiver` for `key`; with
    // `holdForInitialState` its events wait until the initial state has been sent. `callback` is
    // the notifier record's callback, for what is sent as a request of its own. Main-loop thread.
    event_notifier* (*makeNotifier)(void* hostContext, event_notifier_callback callback, void* key, const char* filter,
                                    bool holdForInitialState, const TextReceiver* receiver);
    // The server has started listening, or has stopped (after its send queue), on the main-loop thread.
    void (*serverStarted)();
    void (*serverStopped)();
};

// Sets the layer (once, before the server starts; a static initialiser of the layer does it).
void registerNotificationLayer(const NotificationLayer* layer);

// The registered layer, or null.
const NotificationLayer* notificationLayer();

} // namespace qoru
