// Device events turned into notifications. Each event that matches a notifier becomes one "notify"
// request whose single Notification carries the event's topic path, its property state, its time
// and, as embedded JSON, a ttMessage in which the event's keys are sorted into the Source, Key and
// Data item lists. This runs on the event system's thread: it reads only the notifier record and
// the event, and takes everything it makes from the request's pool.
#include <qoru/qoru.h>
#include "event_text.h"
#include "event_tracker.h"
#include "glib_ptr.h"
#include "initial_state.h"
#include "limits/settings.h"
#include "notifications_internal.h"
#include "state_store.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

namespace qoru::notifications {

// event_free is also the name of libevent's function. In a process that loaded libevent before
// the event system library, the dynamic linker binds a plain call to libevent's (a versioned
// reference still accepts an unversioned definition), which takes our event for one of its own.
// Looked up by its version, the call reaches the event system's; an event system library
// without that version is called by name.
void freeEvent(event* ev)
{
    using Free = void (*)(event*);
    static const Free platformFree = [] {
        auto found = reinterpret_cast<Free>(dlvsym(RTLD_DEFAULT, "event_free", "QORU_PLATFORM_0"));
        return found ? found : event_free;
    }();
    platformFree(ev);
}

} // namespace qoru::notifications

namespace {

using qoru::TextReceiver;
using qoru::notifications::freeEvent;
using qoru::notifications::kTagData;
using qoru::notifications::kTagKey;
using qoru::notifications::kTagSource;

constexpr const char* kTopicLevelFormat = "topic%d";
// Level key names have at most seven characters, so the walk stops at level 99.
constexpr int kLastTopicLevel = 99;
constexpr size_t kTopicLevelKeySize = sizeof("topic99");

constexpr size_t kTimestampSize = 32;

// What "property" of a Notification points to; the codec only reads them.
const int32_t kPropertyInit = qoru__Property__INIT;
const int32_t kPropertyChanged = qoru__Property__CHANGED;
const int32_t kPropertyDeleted = qoru__Property__DELETED;

enum ItemList : uint8_t { kSource, kKey, kData, kItemListCount, kSkipped = kItemListCount };

// A key's tags choose its list, Data before Key before Source; an untagged key goes to Data unless
// it is a topic level.
ItemList chooseItemList(const event* event, unsigned index)
{
    const char* name = event_get_key_at(event, index);
    bool data = event_has_tag_at(event, index, kTagData);
    bool key = event_has_tag_at(event, index, kTagKey);
    bool source = event_has_tag_at(event, index, kTagSource);
    if (data)
        return kData;
    if (key)
        return kKey;
    if (source)
        return kSource;
    if (!name || qoru::notifications::isTopicLevelKey(name))
        return kSkipped;
    return kData;
}

// The event's keys as a ttMessage in pool memory, items in key order within each list; a list
// exists only when some key goes to it. Names and values point into the event.
qoru__ttMessage* buildMessage(nb_pool* pool, const event* event)
{
    auto* message = static_cast<qoru__ttMessage*>(nb_malloc0(pool, sizeof(qoru__ttMessage)));
    if (!message)
        return nullptr;

    // First choose every key's list, so that each item array is allocated once at its final size.
    unsigned keyCount = event_get_key_count(event);
    auto* choice = static_cast<ItemList*>(nb_malloc(pool, keyCount ? keyCount : 1));
    if (!choice)
        return message;
    int32_t sizes[kItemListCount] = {};
    for (unsigned i = 0; i < keyCount; ++i) {
        choice[i] = chooseItemList(event, i);
        if (choice[i] != kSkipped)
            ++sizes[choice[i]];
    }

    qoru__ttItemList** slots[kItemListCount] = {&message->Source, &message->Key, &message->Data};
    for (int list = 0; list < kItemListCount; ++list) {
        if (!sizes[list])
            continue;
        auto* items = static_cast<qoru__ttItemList*>(nb_malloc0(pool, sizeof(qoru__ttItemList)));
        if (!items)
            continue; // its keys are left out
        items->SimpleItem =
            static_cast<qoru__ttSimpleItem*>(nb_malloc(pool, size_t(sizes[list]) * sizeof(qoru__ttSimpleItem)));
        if (!items->SimpleItem)
            continue;
        *slots[list] = items;
    }

    for (unsigned i = 0; i < keyCount; ++i) {
        if (choice[i] == kSkipped || !*slots[choice[i]])
            continue;
        qoru__ttItemList* items = *slots[choice[i]];
        qoru__ttSimpleItem& item = items->SimpleItem[items->__sizeSimpleItem++];
        item.Name = const_cast<char*>(event_get_key_at(event, i));
        item.Value = const_cast<char*>(event_get_value_at(event, i));
    }
    return message;
}

// Sets `data` to the JSON text of `message`, which JSON_encode leaves in the request's output
// buffer with one trailing newline. The text is detached from the request and stays in its pool.
void encodeMessage(apireq* request, const qoru__ttMessage* message, qoru__Notification* notification)
{
    if (JSON_encode(request, message, &qoru__ttMessage_info, 0, "") < 0 || !request->out_text)
        return;
    if (request->out_end && request->out_end > request->out_text && request->out_end[-1] == '\n')
        request->out_end[-1] = '\0';
    notification->data = request->out_text;
    request->out_text = nullptr;
    request->out_end = nullptr;
    request->out_limit = nullptr;
}

} // namespace

namespace qoru::notifications {

char* timestampText(nb_pool* pool, GDateTime* time)
{
    auto* text = static_cast<char*>(nb_malloc(pool, kTimestampSize));
    if (text)
        GDateTime_to_dateTimestr(time, 1, 1, text);
    return text;
}

void addIdentity(nb_pool* pool, uint64_t seq, bool initial, qoru__Notification* notification)
{
    if (initial)
        notification->property = const_cast<int32_t*>(&kPropertyInit);
    if (seq && settings().eventIds.load(std::memory_order_relaxed)) {
        if (auto* text = static_cast<char*>(nb_malloc(pool, kEventIdSize))) {
            formatEventId(seq, text);
            notification->eventId = text;
        }
    }
    notification->deviceId = copyDeviceId(pool);
}

bool isSourceItem(const event* event, unsigned index)
{
    return chooseItemList(event, index) == kSource;
}

void notifyConverted(const event_notifier* notifier, const event* event, uint64_t seq, bool initial)
{
    // The request record and its one Notification live only during the notifier's callback.
    _qoru__notify notify = {};
    qoru__Notification notification = {};
    apireq* request = apireq_new();
    apireq_set_user_data(request, notifier->host_context);
    apireq_set_request_data(request, &notify);
    apireq_set_request_info(request, &_qoru__notify_info);
    notify.__sizenotifications = 1;
    notify.notifications = &notification;

    GUnique<char> topic(wse_event_get_topic(event));
    notification.topic = topic.get();
    event_to_notification(request, event, &notification);
    addIdentity(request->pool, seq, initial, &notification);

    notifier->callback(request, notifier->user_data);

    // The request's pool holds the message; the items point into the event, which the caller
    // releases after this.
    apireq_free(request);
}

qoru__ttMessage* fillNotification(apireq* request, const event* event, qoru__Notification* notification)
{
    qoru__ttMessage* message = buildMessage(request->pool, event);

    if (event_is_property(event) == 1)
        notification->property = const_cast<int32_t*>(isDeletion(event) ? &kPropertyDeleted : &kPropertyChanged);

    if (GDateTime* time = event_get_timestamp2(event))
        notification->timestamp = timestampText(request->pool, time);
    return message;
}

} // namespace qoru::notifications

extern "C" {

QORU_API char* wse_event_get_topic(const event* event)
{
    g_assert(event_get_value(event, "topic0") != NULL);

    GString* path = g_string_new(nullptr);
    // A level carries its name space only where the name space changes; a level without one
    // changes nothing.
    const char* currentNameSpace = nullptr;
    char keyName[kTopicLevelKeySize];
    for (int level = 0; level <= kLastTopicLevel; ++level) {
        g_snprintf(keyName, sizeof keyName, kTopicLevelFormat, level);
        const char* value = event_get_value(event, keyName);
        if (!value)
            break;
        if (level > 0)
            g_string_append_c(path, '/');
        const char* nameSpace = event_get_name_space(event, keyName);
        if (nameSpace && *nameSpace && (!currentNameSpace || std::strcmp(nameSpace, currentNameSpace) != 0)) {
            g_string_append(path, nameSpace);
            g_string_append_c(path, ':');
            currentNameSpace = nameSpace;
        }
        g_string_append(path, value);
    }
    return g_string_free(path, FALSE);
}

void event_to_notification(apireq* request, const event* event, qoru__Notification* notification)
{
    qoru__ttMessage* message = qoru::notifications::fillNotification(request, event, notification);
    if (message)
        encodeMessage(request, message, notification);
}

} // extern "C"

namespace {

// Hands event number `seq` to the notifier: the shared text to the server's receiver, a notify
// request of its own to the callback of any other. Releases the event.
void deliverNumbered(const event_notifier* notifier, const TextReceiver* receiver, event* event, uint64_t seq)
{
    if (receiver)
        receiver->deliverEventText(notifier->user_data, qoru::notifications::eventText(event, seq));
    else
        qoru::notifications::notifyConverted(notifier, event, seq, false);
    freeEvent(event);
}

// The receiver of one of the library's own notifiers, whose holder is whole.
const TextReceiver* receiverOf(const event_notifier* notifier)
{
    return reinterpret_cast<const qoru::notifications::NotifierHolder*>(notifier->subscriptions)->receiver;
}

// Releases an event that a notifier's callback received when it cannot become a notification
// (it has no topic); returns whether there is nothing left to deliver.
bool releaseIfNoTopic(event* event)
{
    if (!event)
        return true;
    if (event_get_value(event, qoru::notifications::kTopicKey))
        return false;
    freeEvent(event);
    return true;
}

} // namespace

extern "C" {

void event_callback(event* event, void* event_notifier)
{
    const auto* notifier = static_cast<const struct event_notifier*>(event_notifier);
    if (releaseIfNoTopic(event))
        return;
    // A host's record may hold a one-slot holder: nothing beyond the slot is read here.
    deliverNumbered(notifier, nullptr, event, qoru::notifications::eventNumber(event));
}

void server_event_callback(event* event, void* event_notifier)
{
    const auto* notifier = static_cast<const struct event_notifier*>(event_notifier);
    if (releaseIfNoTopic(event))
        return;
    deliverNumbered(notifier, receiverOf(notifier), event, qoru::notifications::eventNumber(event));
}

void held_event_callback(event* event, void* event_notifier)
{
    auto* notifier = static_cast<struct event_notifier*>(event_notifier);
    if (releaseIfNoTopic(event))
        return;
    uint64_t seq = qoru::notifications::eventNumber(event);
    auto* holder = reinterpret_cast<const qoru::notifications::NotifierHolder*>(notifier->subscriptions);
    if (!qoru::notifications::admitEvent(holder->initialState, event, seq))
        return;
    // The first event let through comes after the snapshot, and so does every later one: from
    // now on the notifier's events go the way of every other notifier's.
    event_consumer_subscribe(notifier->consumer, holder->expression,
                             holder->receiver ? server_event_callback : event_callback, notifier);
    deliverNumbered(notifier, holder->receiver, event, seq);
}

} // extern "C"
