#include "event_text.h"

#include "glib_ptr.h"
#include "notifications_internal.h"
#include "state_store.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr const char* kTags[] = {qoru::notifications::kTagData, qoru::notifications::kTagKey,
                                 qoru::notifications::kTagSource};

// A notify request whose Notification carries the ttMessage as a record instead of its text: the
// same bytes in one pass of the encoder, without the text being made and checked again.
struct WireTypes {
    api_member_info notificationMembers[16];
    api_type_info notification;
    api_member_info notifyMembers[8];
    api_type_info notify;
};

const WireTypes& wireTypes()
{
    static const WireTypes types = [] {
        WireTypes t = {};
        const api_type_info& notification = qoru__Notification_info;
        g_assert(size_t(notification.member_count) <= G_N_ELEMENTS(t.notificationMembers));
        for (int32_t i = 0; i < notification.member_count; ++i) {
            t.notificationMembers[i] = notification.members[i];
            if (std::strcmp(notification.members[i].member_name, "data") == 0) {
                t.notificationMembers[i].member_kind = API_KIND_RECORD | API_FLAG_OPTIONAL;
                t.notificationMembers[i].member_type = &qoru__ttMessage_info;
            }
        }
        t.notification = notification;
        t.notification.members = t.notificationMembers;

        const api_type_info& notify = _qoru__notify_info;
        g_assert(size_t(notify.member_count) <= G_N_ELEMENTS(t.notifyMembers));
        for (int32_t i = 0; i < notify.member_count; ++i) {
            t.notifyMembers[i] = notify.members[i];
            if (t.notifyMembers[i].member_type == &qoru__Notification_info)
                t.notifyMembers[i].member_type = &t.notification;
        }
        t.notify = notify;
        t.notify.members = t.notifyMembers;
        return t;
    }();
    return types;
}

// Everything of an event that its text is made from, in one string: the keys (name, value, name
// space, the three list tags), the property state with its delete tag, and the time.
void describe(const event* event, std::string& out)
{
    out.clear();
    unsigned count = event_get_key_count(event);
    for (unsigned i = 0; i < count; ++i) {
        const char* name = event_get_key_at(event, i);
        const char* value = event_get_value_at(event, i);
        const char* nameSpace = name ? event_get_name_space(event, name) : nullptr;
        for (const char* part : {name, value, nameSpace}) {
            if (part)
                out.append(part);
            out.push_back('\0');
        }
        char tags = 0;
        for (size_t t = 0; t < G_N_ELEMENTS(kTags); ++t) {
            if (event_has_tag_at(event, i, kTags[t]))
                tags |= char(1 << t);
        }
        out.push_back(tags);
    }
    out.push_back(event_is_property(event) == 1 ? (qoru::notifications::isDeletion(event) ? 'D' : 'C') : '-');
    if (GDateTime* time = event_get_timestamp2(event)) {
        gint64 at = g_date_time_to_unix(time) * G_USEC_PER_SEC + g_date_time_get_microsecond(time);
        gint64 offset = g_date_time_get_utc_offset(time);
        out.append(reinterpret_cast<const char*>(&at), sizeof at);
        out.append(reinterpret_cast<const char*>(&offset), sizeof offset);
    }
}

// The text of event number `seq`; `initial` makes it the INIT notification that replays it.
qoru::SharedText* makeText(const event* event, uint64_t seq, bool initial)
{
    _qoru__notify notify = {};
    qoru__Notification notification = {};
    apireq* request = apireq_new();
    request->build_mode = APIREQ_BUILD_NOTIFICATION;
    notify.__sizenotifications = 1;
    notify.notifications = &notification;

    qoru::GUnique<char> topic(wse_event_get_topic(event));
    notification.topic = topic.get();
    qoru__ttMessage* message = qoru::notifications::fillNotification(request, event, &notification);
    qoru::notifications::addIdentity(request->pool, seq, initial, &notification);
    notification.data = reinterpret_cast<char*>(message);
    request->request_info = &wireTypes().notify;

    qoru::SharedText* text = nullptr;
    if (api_client_build_request(request, &notify, &wireTypes().notify) >= 0 && request->out_text) {
        const char* end = request->out_end ? request->out_end : request->out_text + std::strlen(request->out_text);
        text = qoru::sharedTextNew(request->out_text, size_t(end - request->out_text));
    }
    apireq_free(request);
    return text;
}

// The last event's description and text. One dispatcher thread delivers events; the lock only
// keeps a second one, or the server's stop, from mixing them up.
std::mutex cacheMutex;
std::string cachedDescription;
uint64_t cachedSeq = 0;
qoru::SharedText* cachedText = nullptr;
// Deliveries that asked for a text, and the texts made for them.
uint64_t deliveries = 0;
uint64_t textsMade = 0;
std::string scratch;

// Whether the delivery of event number `seq` is the event the kept text was made for. A number
// decides alone; an event without one (0) is compared by `description`, what it says.
bool fitsCachedText(uint64_t seq, const std::string& description)
{
    if (!cachedText)
        return false;
    if (seq || cachedSeq)
        return seq == cachedSeq;
    return description == cachedDescription;
}

} // namespace

namespace qoru::notifications {

SharedText* eventText(const event* event, uint64_t seq)
{
    std::lock_guard lock(cacheMutex);
    ++deliveries;
    scratch.clear();
    if (!seq)
        describe(event, scratch);
    if (fitsCachedText(seq, scratch))
        return sharedTextRef(cachedText);
    SharedText* text = makeText(event, seq, false);
    ++textsMade;
    sharedTextUnref(cachedText);
    cachedText = text ? sharedTextRef(text) : nullptr;
    cachedSeq = seq;
    cachedDescription.swap(scratch);
    return text;
}

SharedText* keptEventText(const event* event, uint64_t seq)
{
    std::lock_guard lock(cacheMutex);
    if (!fitsCachedText(seq, cachedDescription)) {
        SharedText* text = makeText(event, seq, false);
        ++textsMade;
        sharedTextUnref(cachedText);
        cachedText = text;
        cachedSeq = seq;
        cachedDescription.clear();
    }
    return cachedText ? sharedTextRef(cachedText) : nullptr;
}

SharedText* initialStateText(const NumberedEvent& kept)
{
    std::call_once(kept.initialOnce, [&] { kept.initialText = makeText(kept.ev, kept.seq, true); });
    return kept.initialText ? sharedTextRef(kept.initialText) : nullptr;
}

EventTextCounts eventTextCounts()
{
    std::lock_guard lock(cacheMutex);
    return {deliveries, textsMade};
}

void forgetEventText()
{
    std::lock_guard lock(cacheMutex);
    sharedTextUnref(cachedText);
    cachedText = nullptr;
    cachedSeq = 0;
    cachedDescription.clear();
}

} // namespace qoru::notifications
