// This layer, registered with the server below it (websockets/notification_layer.h) before main
// runs, so that every host, whether it starts the server through the facade or on its own, has it.
#include "event_text.h"
#include "event_tracker.h"
#include "notifications_internal.h"

namespace {

event_notifier* makeNotifier(void* hostContext, event_notifier_callback callback, void* key, const char* filter,
                             bool holdForInitialState, const qoru::TextReceiver* receiver)
{
    return qoru::notifications::initNotifier(hostContext, callback, key, filter, holdForInitialState, receiver);
}

void serverStopped()
{
    qoru::notifications::forgetEventText();
    qoru::notifications::stopEventTracking();
}

constexpr qoru::NotificationLayer kLayer = {makeNotifier, qoru::notifications::startEventTracking, serverStopped};

[[maybe_unused]] const bool registered = (qoru::registerNotificationLayer(&kLayer), true);

} // namespace
