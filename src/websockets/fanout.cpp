// Notification fan-out. A connection selects what is pushed to it in two ways, both set by one
// subscription: a filter expression, which becomes its event notifier (each matching device event
// is serialised for that one connection and queued), and a set of function names (a broadcast
// request is serialised once and sent, on the main loop, to every open connection whose set holds
// the request's type name). Broadcasts may also be held on a request being handled and sent or
// dropped later as a whole.
#include <qoru/qoru.h>
#include "access_gate.h"
#include "glib_ptr.h"
#include "notification_layer.h"
#include "send_queue.h"
#include "websockets_internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr guint kHeldBroadcastsReserve = 10;

// The place in the send order that each scheduled broadcast holds until it runs.
std::mutex placesMutex;
std::unordered_map<const apireq*, uint64_t> broadcastPlaces;

uint64_t takePlace(const apireq* request)
{
    std::lock_guard lock(placesMutex);
    auto it = broadcastPlaces.find(request);
    if (it == broadcastPlaces.end())
        return 0;
    uint64_t place = it->second;
    broadcastPlaces.erase(it);
    return place;
}

// The topics of the notifications of each broadcast built while the host decides access, which
// each connection's rights are checked against when it runs (under placesMutex).
using Topics = std::vector<std::string>;
std::unordered_map<const apireq*, Topics> broadcastTopics;

// A notify request's topics, one per notification (empty for one without a topic).
Topics notifyTopics(const apireq* source)
{
    Topics topics;
    const auto* notify = static_cast<const _qoru__notify*>(source->request_data);
    if (!notify || source->request_info != &_qoru__notify_info)
        return topics;
    auto add = [&](const qoru__Notification& notification) {
        topics.emplace_back(notification.topic ? notification.topic : "");
    };
    if (notify->notification)
        add(*notify->notification);
    for (int32_t i = 0; notify->notifications && i < notify->__sizenotifications; ++i)
        add(notify->notifications[i]);
    return topics;
}

// Takes the topics recorded for `request`; false when none were.
bool takeTopics(const apireq* request, Topics& topics)
{
    std::lock_guard lock(placesMutex);
    auto it = broadcastTopics.find(request);
    if (it == broadcastTopics.end())
        return false;
    topics = std::move(it->second);
    broadcastTopics.erase(it);
    return true;
}

// What ws_notify_match needs of one broadcast.
struct BroadcastContext {
    const char* typeName;
    qoru::SharedText* text;                 // one for every connection it goes to
    uint64_t place;                         // in the send order; 0: after everything queued
    const qoru::AccessGate* gate = nullptr; // with the topics that each connection's rights must allow
    const Topics* topics = nullptr;
};

// A new request holding the client's text of `source`, serialised once.
apireq* buildClientRequest(const apireq* source)
{
    apireq* request = apireq_new();
    request->request_info = source->request_info;
    request->user_data = source->user_data;
    request->build_mode = APIREQ_BUILD_NOTIFICATION;
    api_client_build_request(request, source->request_data, source->request_info);
    // A request freed without being sent may leave its entry, so every build sets its own.
    std::lock_guard lock(placesMutex);
    if (qoru::activeAccessGate())
        broadcastTopics[request] = notifyTopics(source);
    else
        broadcastTopics.erase(request);
    return request;
}

// Hands one broadcast request to the main loop. Without an API server nothing is scheduled and
// the request is released; returns whether it was scheduled.
bool dispatchBroadcast(apireq* request)
{
    if (!ws_app_data.api_server) {
        apireq_free(request);
        return false;
    }
    api_action_runner* runner = nullptr;
    int hasRunner = api_server_get_action_runner(ws_app_data.api_server, &runner);
    request->action = ws_notify_all_action;
    if (hasRunner)
        request->user_data = runner;
    {
        std::lock_guard lock(placesMutex);
        broadcastPlaces[request] = qoru::holdPosition();
    }
    // At the priority of the send queue's drain: texts queued after this broadcast wait for it, so
    // it must not wait for the main loop to be idle.
    g_idle_add_full(G_PRIORITY_DEFAULT, ws_idle_main_action_run_req, request, nullptr);
    return true;
}

void releaseRequest(apireq* request)
{
    apireq_done(request);
    std::free(request);
}

} // namespace

extern "C" {

QORU_API void websocket_assign_filter_to_req(apireq* request, const char* filter_expression, char** function_names,
                                             int32_t name_count)
{
    g_return_if_fail(request);
    qoru::assignSubscription(request, filter_expression, function_names, name_count, false);
}

// Runs on the event system's thread: it touches nothing of the server but the send queue.
void ws_on_notify_event(apireq* event_request, void* key)
{
    if (!event_request) {
        qoru::logInfo("%sThe req is NULL. Ignore notify event.");
        return;
    }
    if (!key) {
        qoru::logInfo("%sThe user_data is NULL. Ignore notify event.");
        return;
    }
    apireq* request = apireq_new();
    request->request_info = event_request->request_info;
    request->user_data = key;
    request->build_mode = APIREQ_BUILD_NOTIFICATION;
    api_client_build_request(request, event_request->request_data, event_request->request_info);
    if (request->out_text)
        write_to_websocket(&ws_app_data, GPOINTER_TO_UINT(key), request->out_text);
    apireq_free(request);
}

} // extern "C"

namespace qoru {

void deliverEventText(void* key, SharedText* text)
{
    if (!key) {
        logInfo("%sThe user_data is NULL. Ignore notify event.");
        sharedTextUnref(text);
        return;
    }
    if (!text)
        return;
    waitForRoom();
    queueText(GPOINTER_TO_UINT(key), text);
}

} // namespace qoru

extern "C" {

QORU_API void ws_notify_all_req(apireq* holder, apireq* source)
{
    g_return_if_fail(source);

    apireq* request = buildClientRequest(source);
    if (!holder) {
        dispatchBroadcast(request);
        return;
    }
    if (!holder->pending_notifies)
        holder->pending_notifies = g_ptr_array_sized_new(kHeldBroadcastsReserve);
    g_ptr_array_add(holder->pending_notifies, request);
}

QORU_API void ws_notify_handle_queue(apireq* holder, int send)
{
    g_return_if_fail(holder);

    qoru::GUnique<GPtrArray> held(std::exchange(holder->pending_notifies, nullptr));
    if (!held)
        return;

    guint i = 0;
    if (send) {
        // Once there is no API server, the rest is released instead.
        while (i < held->len && dispatchBroadcast(static_cast<apireq*>(g_ptr_array_index(held.get(), i))))
            ++i;
        if (i < held->len)
            ++i; // dispatchBroadcast released the one it could not schedule
    }
    Topics dropped;
    for (; i < held->len; ++i) {
        auto* request = static_cast<apireq*>(g_ptr_array_index(held.get(), i));
        takeTopics(request, dropped);
        apireq_free(request);
    }
}

QORU_API gboolean ws_idle_main_action_run_req(gpointer data)
{
    auto* request = static_cast<apireq*>(data);
    if (request->action(request) != APIREQ_ACTION_RELEASED)
        releaseRequest(request);
    return G_SOURCE_REMOVE;
}

int32_t ws_notify_all_action(apireq* request)
{
    uint64_t place = takePlace(request);
    Topics topics;
    bool checked = takeTopics(request, topics);
    if (ws_app_data.connections && request->out_text && request->request_info) {
        qoru::GRef<GHashTable> connections(ws_app_data.connections);
        BroadcastContext context = {request->request_info->type_name,
                                    qoru::sharedTextNew(request->out_text, std::strlen(request->out_text)), place};
        // Built while the host decided access: each connection gets it only within its rights
        // (also if the host has stopped deciding since, which widens no right).
        if (checked) {
            static const qoru::AccessGate kNobody = {nullptr, nullptr, nullptr, nullptr};
            const qoru::AccessGate* gate = qoru::activeAccessGate();
            context.gate = gate ? gate : &kNobody;
            context.topics = &topics;
        }
        g_hash_table_foreach(connections.get(), ws_notify_match, &context);
        qoru::sharedTextUnref(context.text);
    }
    if (place)
        qoru::releasePosition(place);
    releaseRequest(request);
    return APIREQ_ACTION_RELEASED;
}

// The test and send of one broadcast for one connection, on the main-loop thread.
void ws_notify_match(gpointer, gpointer value, gpointer data)
{
    auto* record = static_cast<ws_conn_data*>(value);
    auto* context = static_cast<const BroadcastContext*>(data);
    if (!record || !qoru::isWritable(record) || !record->subscribed_functions
        || !g_hash_table_contains(record->subscribed_functions, context->typeName))
        return;
    if (context->gate
        && (!context->gate->mayReceive || !context->gate->mayReceive(record->connection, *context->topics)))
        return;
    // Queued behind what the connection already has waiting, so that its order holds.
    qoru::queueText(uint32_t(record->key), qoru::sharedTextRef(context->text), context->place);
}

} // extern "C"

namespace {

void queueInitialText(void* key, qoru::SharedText* text)
{
    qoru::queueText(GPOINTER_TO_UINT(key), text);
}

// How the notifiers of connections hand texts to them.
constexpr qoru::TextReceiver kConnectionReceiver = {qoru::deliverEventText, queueInitialText};

const qoru::NotificationLayer* registeredLayer = nullptr;

event_notifier* makeNotifier(uint32_t key, const char* filter, bool holdForInitialState)
{
    const qoru::NotificationLayer* layer = registeredLayer;
    g_return_val_if_fail(layer, nullptr);
    return layer->makeNotifier(ws_app_data.host_context, ws_on_notify_event, GUINT_TO_POINTER(key), filter,
                               holdForInitialState, &kConnectionReceiver);
}

} // namespace

namespace qoru {

void registerNotificationLayer(const NotificationLayer* layer)
{
    registeredLayer = layer;
}

const NotificationLayer* notificationLayer()
{
    return registeredLayer;
}

event_notifier* assignSubscription(apireq* request, const char* filter_expression, char** function_names,
                                   int32_t name_count, bool holdForInitialState)
{
    uint32_t key = GPOINTER_TO_UINT(request->send_user_data);
    ws_conn_data* record = findConnection(&ws_app_data, key);
    if (!record)
        return nullptr;

    endNotifier(record);
    if (filter_expression && *filter_expression)
        record->notifier = makeNotifier(key, filter_expression, holdForInitialState);

    record->subscribed_count = name_count;
    if (record->subscribed_functions)
        g_hash_table_unref(record->subscribed_functions);
    record->subscribed_functions = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    for (int32_t i = 0; i < name_count && function_names; ++i) {
        if (function_names[i])
            g_hash_table_add(record->subscribed_functions, g_strdup(function_names[i]));
    }
    return record->notifier;
}

event_notifier* requestNotifier(const apireq* request)
{
    ws_conn_data* record = findConnection(&ws_app_data, GPOINTER_TO_UINT(request->send_user_data));
    return record ? record->notifier : nullptr;
}

} // namespace qoru
