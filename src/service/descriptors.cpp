// The service descriptor of "qoru": service info, action table, one type descriptor per message
// record and the two enum maps. The API request library decodes requests into the records of
// include/qoru/qoru.h and encodes them back with these tables, so each table must describe its record
// exactly; everything here is constant and built at compile time, and the layout checks at the end
// of the file stop the build when a record and its table disagree.
#include <qoru/qoru.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Member kind words: the kind code in the low byte, flag bits above it.
constexpr uint32_t kCount = API_KIND_COUNT;
// A kind without API_FLAG_OPTIONAL, such as this one, goes on the members a record has to carry:
// its subscriptionId, key, value or topic.
constexpr uint32_t kString = API_KIND_STRING;
constexpr uint32_t kOptString = API_KIND_STRING | API_FLAG_OPTIONAL;
constexpr uint32_t kOptDateTime = API_KIND_STRING | API_FLAG_OPTIONAL | API_FLAG_DATETIME;
constexpr uint32_t kAttribute = API_KIND_STRING | API_FLAG_ATTRIBUTE;
constexpr uint32_t kOptStringArray = API_KIND_STRING_ARRAY | API_FLAG_OPTIONAL;
constexpr uint32_t kOptEnum = API_KIND_ENUM | API_FLAG_OPTIONAL;
constexpr uint32_t kOptBool = API_KIND_BOOL | API_FLAG_OPTIONAL;
constexpr uint32_t kOptRecord = API_KIND_RECORD | API_FLAG_OPTIONAL;
constexpr uint32_t kOptJson = API_KIND_JSON | API_FLAG_OPTIONAL;

// Masks the flag bits off first, so a count that wrongly carried a flag would still be seen as a
// count here and then be turned down by countsNameTheirArrays.
constexpr bool isCountKind(uint32_t kind)
{
    return (kind & API_KIND_MASK) == API_KIND_COUNT;
}

// Every member is a 32-bit count or a pointer. A member whose C type has another size fails to
// compile here rather than being coded with the wrong width at run time.
constexpr api_member_info member(const char* name, size_t offset, size_t size, uint32_t kind,
                                 const void* type = nullptr)
{
    // The tables are constexpr, so reaching the throw is not a constant expression and stops the
    // build. With 8-byte pointers, an int32_t member tagged kOptString gives 4 against 8 and is
    // refused.
    if (size != (isCountKind(kind) ? sizeof(int32_t) : sizeof(void*)))
        throw "the record member does not have the size of its kind";
    return {name, offset, kind, type};
}

// The JSON member names are the C member names.
#define QORU_MEMBER(Record, name, ...) member(#name, offsetof(Record, name), sizeof(Record::name), __VA_ARGS__)

// Entries follow the order of the C members, with each count directly before its array. The nested
// descriptor is defined further down; only its address is needed here, so its declaration in
// qoru.h is enough.
constexpr api_member_info kGetSupportedResponseMembers[] = {
    QORU_MEMBER(_qoru__getSupportedResponse, __sizestyles, kCount),
    QORU_MEMBER(_qoru__getSupportedResponse, styles, kOptStringArray),
    QORU_MEMBER(_qoru__getSupportedResponse, __sizetopics, kCount),
    QORU_MEMBER(_qoru__getSupportedResponse, topics, kOptStringArray),
    QORU_MEMBER(_qoru__getSupportedResponse, __sizeinfos, kCount),
    QORU_MEMBER(_qoru__getSupportedResponse, infos, kOptRecord, &qoru__NotificationInfo_info),
    QORU_MEMBER(_qoru__getSupportedResponse, __sizefunctions, kCount),
    QORU_MEMBER(_qoru__getSupportedResponse, functions, kOptStringArray),
};

// style is coded as a plain string with no enum map attached, so the table itself does not limit
// it to the names in qoru__Style_map.
constexpr api_member_info kSubscribeMembers[] = {
    QORU_MEMBER(_qoru__subscribe, style, kOptString),
    QORU_MEMBER(_qoru__subscribe, __sizetopics, kCount),
    QORU_MEMBER(_qoru__subscribe, topics, kOptStringArray),
    QORU_MEMBER(_qoru__subscribe, __sizefilters, kCount),
    QORU_MEMBER(_qoru__subscribe, filters, kOptRecord, &qoru__NotificationInfo_info),
    QORU_MEMBER(_qoru__subscribe, __sizefunctions, kCount),
    QORU_MEMBER(_qoru__subscribe, functions, kOptStringArray),
    QORU_MEMBER(_qoru__subscribe, resumeFrom, kOptString),
    QORU_MEMBER(_qoru__subscribe, initialState, kOptBool),
};

// The optional bools have to be pointer-sized like the strings, because member() accepts 32-bit
// width for counts alone.
constexpr api_member_info kSubscribeResponseMembers[] = {
    QORU_MEMBER(_qoru__subscribeResponse, subscriptionId, kString),
    QORU_MEMBER(_qoru__subscribeResponse, currentTime, kOptDateTime),
    QORU_MEMBER(_qoru__subscribeResponse, resumed, kOptBool),
    QORU_MEMBER(_qoru__subscribeResponse, reason, kOptString),
    QORU_MEMBER(_qoru__subscribeResponse, initialState, kOptBool),
    QORU_MEMBER(_qoru__subscribeResponse, lastEventId, kOptString),
};

constexpr api_member_info kUnsubscribeMembers[] = {
    QORU_MEMBER(_qoru__unsubscribe, subscriptionId, kString),
};

// The single record and the array share one kind and one descriptor. What makes notifications an
// array is the count entry right before it; notification has none.
constexpr api_member_info kNotifyMembers[] = {
    QORU_MEMBER(_qoru__notify, notification, kOptRecord, &qoru__Notification_info),
    QORU_MEMBER(_qoru__notify, __sizenotifications, kCount),
    QORU_MEMBER(_qoru__notify, notifications, kOptRecord, &qoru__Notification_info),
};

// The last argument is an untyped pointer whose meaning depends on the kind: an enum member gets
// its value map, a record member gets a type descriptor. JSON members need neither.
constexpr api_member_info kNotificationMembers[] = {
    QORU_MEMBER(qoru__Notification, topic, kString),
    QORU_MEMBER(qoru__Notification, property, kOptEnum, qoru__Property_map),
    QORU_MEMBER(qoru__Notification, timestamp, kOptDateTime),
    QORU_MEMBER(qoru__Notification, deviceId, kOptString),
    QORU_MEMBER(qoru__Notification, resourceType, kOptString),
    QORU_MEMBER(qoru__Notification, resourceId, kOptString),
    QORU_MEMBER(qoru__Notification, eventId, kOptString),
    QORU_MEMBER(qoru__Notification, correlationId, kOptString),
    QORU_MEMBER(qoru__Notification, data, kOptJson),
    QORU_MEMBER(qoru__Notification, meta, kOptJson),
};

// This record serves both as infos in the getSupported response and as filters in the subscribe
// request, so a change here alters both messages. Its topic is optional, unlike that of
// qoru__Notification.
constexpr api_member_info kNotificationInfoMembers[] = {
    QORU_MEMBER(qoru__NotificationInfo, topic, kOptString),
    QORU_MEMBER(qoru__NotificationInfo, name, kOptString),
    QORU_MEMBER(qoru__NotificationInfo, isProperty, kOptBool),
    QORU_MEMBER(qoru__NotificationInfo, __sizekeyvalues, kCount),
    QORU_MEMBER(qoru__NotificationInfo, keyvalues, kOptRecord, &qoru__KeyValues_info),
    QORU_MEMBER(qoru__NotificationInfo, __sizetags, kCount),
    QORU_MEMBER(qoru__NotificationInfo, tags, kOptStringArray),
};

// key has no optional flag, yet readKeyTerms in filter_expression.cpp still tests it for null and
// refuses the request, so keep the two in step if the kind changes.
constexpr api_member_info kKeyValuesMembers[] = {
    QORU_MEMBER(qoru__KeyValues, key, kString),
    QORU_MEMBER(qoru__KeyValues, name, kOptString),
    QORU_MEMBER(qoru__KeyValues, type, kOptString),
    QORU_MEMBER(qoru__KeyValues, isPropertyState, kOptBool),
    QORU_MEMBER(qoru__KeyValues, __sizevalues, kCount),
    QORU_MEMBER(qoru__KeyValues, values, kOptRecord, &qoru__ValueWithName_info),
    QORU_MEMBER(qoru__KeyValues, __sizetags, kCount),
    QORU_MEMBER(qoru__KeyValues, tags, kOptStringArray),
};

// value is the text that ends up after "=" in a filter expression; readKeyTerms turns down a null
// one before the writer reads it.
constexpr api_member_info kValueWithNameMembers[] = {
    QORU_MEMBER(qoru__ValueWithName, value, kString),
    QORU_MEMBER(qoru__ValueWithName, name, kOptString),
};

constexpr api_member_info kKeyValueMembers[] = {
    QORU_MEMBER(qoru__KeyValue, key, kString),
    QORU_MEMBER(qoru__KeyValue, value, kString),
};

// Source, Key and Data are single records, not arrays, so no count stands before them.
constexpr api_member_info kTtMessageMembers[] = {
    QORU_MEMBER(qoru__ttMessage, Source, kOptRecord, &qoru__ttItemList_info),
    QORU_MEMBER(qoru__ttMessage, Key, kOptRecord, &qoru__ttItemList_info),
    QORU_MEMBER(qoru__ttMessage, Data, kOptRecord, &qoru__ttItemList_info),
    QORU_MEMBER(qoru__ttMessage, Extension, kOptJson),
};

// The two arrays differ in kind: SimpleItem holds records with a descriptor of their own,
// ElementItem holds strings.
constexpr api_member_info kTtItemListMembers[] = {
    QORU_MEMBER(qoru__ttItemList, __sizeSimpleItem, kCount),
    QORU_MEMBER(qoru__ttItemList, SimpleItem, kOptRecord, &qoru__ttSimpleItem_info),
    QORU_MEMBER(qoru__ttItemList, __sizeElementItem, kCount),
    QORU_MEMBER(qoru__ttItemList, ElementItem, kOptStringArray),
    QORU_MEMBER(qoru__ttItemList, Extension, kOptJson),
};

// These are the only members with the attribute flag, and neither is optional.
constexpr api_member_info kTtSimpleItemMembers[] = {
    QORU_MEMBER(qoru__ttSimpleItem, Name, kAttribute),
    QORU_MEMBER(qoru__ttSimpleItem, Value, kAttribute),
};

#undef QORU_MEMBER

// Taking the array by reference lets the compiler deduce N, so the count follows the table when
// entries are added or removed. A plain pointer would not compile here.
template <size_t N> constexpr int32_t countOf(const api_member_info (&)[N])
{
    return int32_t(N);
}

} // namespace

// Exported through their declarations in qoru.h.
extern "C" {

// constexpr alone would give these objects internal linkage; the earlier declarations in the
// header are what let other translation units link to them. Every type descriptor and the service
// itself point to this one object.
constexpr api_service_info api_service_info__qoru__qoru = {
    "qoru",
    "http://qoru.example.org/mirel/ws/qoru",
    "1.0",
};

// Size and count are derived from the record and the array, so only the pairing of the two is
// written by hand; the wellFormed checks below test that pairing.
#define QORU_TYPE(name, Record, members)                                                                               \
    {                                                                                                                  \
        name, &api_service_info__qoru__qoru, sizeof(Record), countOf(members), members                                 \
    }
// C++ has no zero-length arrays, so a record without members gets a null table and a count of 0,
// which laidOutInMemberOrder handles as a case of its own.
#define QORU_EMPTY_TYPE(name, Record)                                                                                  \
    {                                                                                                                  \
        name, &api_service_info__qoru__qoru, sizeof(Record), 0, nullptr                                                \
    }

// The descriptors come after the member tables because countOf needs the complete arrays, while
// the tables refer back to descriptors by address only.
constexpr api_type_info _qoru__getSupported_info = QORU_EMPTY_TYPE("qoru:getSupported", _qoru__getSupported);
constexpr api_type_info _qoru__getSupportedResponse_info =
    QORU_TYPE("qoru:getSupportedResponse", _qoru__getSupportedResponse, kGetSupportedResponseMembers);
constexpr api_type_info _qoru__subscribe_info = QORU_TYPE("qoru:subscribe", _qoru__subscribe, kSubscribeMembers);
constexpr api_type_info _qoru__subscribeResponse_info =
    QORU_TYPE("qoru:subscribeResponse", _qoru__subscribeResponse, kSubscribeResponseMembers);
constexpr api_type_info _qoru__unsubscribe_info =
    QORU_TYPE("qoru:unsubscribe", _qoru__unsubscribe, kUnsubscribeMembers);
constexpr api_type_info _qoru__unsubscribeResponse_info =
    QORU_EMPTY_TYPE("qoru:unsubscribeResponse", _qoru__unsubscribeResponse);
constexpr api_type_info _qoru__notify_info = QORU_TYPE("qoru:notify", _qoru__notify, kNotifyMembers);
constexpr api_type_info _qoru__notifyResponse_info = QORU_EMPTY_TYPE("qoru:notifyResponse", _qoru__notifyResponse);
constexpr api_type_info qoru__Notification_info =
    QORU_TYPE("qoru:Notification", qoru__Notification, kNotificationMembers);
constexpr api_type_info qoru__NotificationInfo_info =
    QORU_TYPE("qoru:NotificationInfo", qoru__NotificationInfo, kNotificationInfoMembers);
constexpr api_type_info qoru__KeyValues_info = QORU_TYPE("qoru:KeyValues", qoru__KeyValues, kKeyValuesMembers);
constexpr api_type_info qoru__ValueWithName_info =
    QORU_TYPE("qoru:ValueWithName", qoru__ValueWithName, kValueWithNameMembers);
constexpr api_type_info qoru__KeyValue_info = QORU_TYPE("qoru:KeyValue", qoru__KeyValue, kKeyValueMembers);
constexpr api_type_info qoru__ttMessage_info = QORU_TYPE("qoru:ttMessage", qoru__ttMessage, kTtMessageMembers);
constexpr api_type_info qoru__ttItemList_info = QORU_TYPE("qoru:ttItemList", qoru__ttItemList, kTtItemListMembers);
constexpr api_type_info qoru__ttSimpleItem_info =
    QORU_TYPE("qoru:ttSimpleItem", qoru__ttSimpleItem, kTtSimpleItemMembers);

#undef QORU_TYPE
#undef QORU_EMPTY_TYPE

// The map carries no length; the entry with the null name closes it, so new values go above that
// entry. The property member of qoru__Notification refers to this map.
constexpr api_enum_map qoru__Property_map[] = {
    {qoru__Property__INIT, "INIT"},
    {qoru__Property__CHANGED, "CHANGED"},
    {qoru__Property__DELETED, "DELETED"},
    {0, nullptr},
};

constexpr api_enum_map qoru__Style_map[] = {
    {qoru__Style__keyvalue, "keyvalue"},
    {qoru__Style__ttMessage, "ttMessage"},
    {0, nullptr},
};

// Each row pairs an action name with its request descriptor, its response descriptor and its
// handler, in that order. Both descriptors have the same type, so swapping them would still
// compile. The all-null row closes the table and must stay last.
constexpr api_handle_entry api_handle_table_qoru[] = {
    {"getSupported", &_qoru__getSupported_info, &_qoru__getSupportedResponse_info, action_qoru__getSupported},
    {"subscribe", &_qoru__subscribe_info, &_qoru__subscribeResponse_info, action_qoru__subscribe},
    {"unsubscribe", &_qoru__unsubscribe_info, &_qoru__unsubscribeResponse_info, action_qoru__unsubscribe},
    {"notify", &_qoru__notify_info, &_qoru__notifyResponse_info, action_qoru__notify},
    {nullptr, nullptr, nullptr, nullptr},
};

// The root of all the tables: qoru_get_service_description in facade.cpp returns its address to
// the host.
constexpr api_service api_service__qoru__qoru = {
    &api_service_info__qoru__qoru,
    api_handle_table_qoru,
};

} // extern "C"

// ---- layout checks ---------------------------------------------------------------------------
// Hosts and the codec rely on every record being laid out in member order, each member a 32-bit
// count or a pointer at its natural alignment, and on each count being named "__size" followed by
// the name of the array directly after it.
namespace {

// Integer division drops the remainder, so the result is the next multiple at or above offset:
// alignUp(12, 8) is 19 / 8 * 8 = 16, and alignUp(16, 8) stays 16. The alignment must not be 0.
constexpr size_t alignUp(size_t offset, size_t alignment)
{
    return (offset + alignment - 1) / alignment * alignment;
}

// The kinds that may follow a count. A record kind alone does not prove an array, since single
// records use it too.
constexpr bool isArrayKind(uint32_t kind)
{
    uint32_t code = kind & API_KIND_MASK;
    return code == API_KIND_STRING_ARRAY || code == API_KIND_RECORD;
}

// Recomputes where a compiler would place each member and compares that with the recorded offsets.
// For _qoru__notify with 8-byte pointers: notification at 0, the count at 8 ending at 12,
// notifications rounded up to 16, and a record size of 24.
constexpr bool laidOutInMemberOrder(const api_type_info& type)
{
    if (type.member_count == 0)
        return type.members == nullptr && type.record_size == 1; // the records' unused byte
    size_t offset = 0;
    size_t recordAlignment = 1;
    for (int32_t i = 0; i < type.member_count; ++i) {
        const api_member_info& m = type.members[i];
        bool count = isCountKind(m.member_kind);
        size_t size = count ? sizeof(int32_t) : sizeof(void*);
        size_t alignment = count ? alignof(int32_t) : alignof(void*);
        offset = alignUp(offset, alignment);
        // An exact match is required, so entries in the wrong order, or a member left out before a
        // later one, fail at the first offset that differs.
        if (m.member_offset != offset)
            return false;
        offset += size;
        if (alignment > recordAlignment)
            recordAlignment = alignment;
    }
    // Catches what the offsets cannot show: a pointer appended to _qoru__subscribe without a table
    // entry makes the record 80 bytes while the table still adds up to 72.
    return type.record_size == alignUp(offset, recordAlignment);
}

// Checks in one direction only: a count needs its array, but a record without a count before it
// passes, as the single notification does.
constexpr bool countsNameTheirArrays(const api_type_info& type)
{
    constexpr std::string_view prefix = "__size";
    for (int32_t i = 0; i < type.member_count; ++i) {
        const api_member_info& m = type.members[i];
        if (!isCountKind(m.member_kind))
            continue;
        // The bound is tested first, so a count in last place fails without the entry past the end
        // being read.
        if (i + 1 >= type.member_count || !isArrayKind(type.members[i + 1].member_kind))
            return false;
        std::string_view name = m.member_name;
        // The prefix test comes first because substr throws when its start lies past the end of
        // the text. For "__sizetopics" the remainder "topics" must equal the next member's name,
        // compared by content.
        if (!name.starts_with(prefix) || name.substr(prefix.size()) != type.members[i + 1].member_name)
            return false;
        if (m.member_kind != API_KIND_COUNT) // counts carry no flags: they are always present
            return false;
    }
    return true;
}

constexpr bool wellFormed(const api_type_info& type)
{
    return laidOutInMemberOrder(type) && countsNameTheirArrays(type);
}

static_assert(sizeof(int32_t) == 4);
// Nothing lists the descriptors automatically, so a new one needs its own line here. Having one
// assertion per type makes the build error name the record at fault.
static_assert(wellFormed(_qoru__getSupported_info));
static_assert(wellFormed(_qoru__getSupportedResponse_info));
static_assert(wellFormed(_qoru__subscribe_info));
static_assert(wellFormed(_qoru__subscribeResponse_info));
static_assert(wellFormed(_qoru__unsubscribe_info));
static_assert(wellFormed(_qoru__unsubscribeResponse_info));
static_assert(wellFormed(_qoru__notify_info));
static_assert(wellFormed(_qoru__notifyResponse_info));
static_assert(wellFormed(qoru__Notification_info));
static_assert(wellFormed(qoru__NotificationInfo_info));
static_assert(wellFormed(qoru__KeyValues_info));
static_assert(wellFormed(qoru__ValueWithName_info));
static_assert(wellFormed(qoru__KeyValue_info));
static_assert(wellFormed(qoru__ttMessage_info));
static_assert(wellFormed(qoru__ttItemList_info));
static_assert(wellFormed(qoru__ttSimpleItem_info));

// The sizes on the two ABIs the device builds for, written out so that a change to a record shows
// up as a number here too.
constexpr size_t P = sizeof(void*);
// The conditional sizes below treat every width other than 8 as 4, so this rules out a third one
// first.
static_assert(P == 8 || P == 4);
// Four pairs of count and pointer. With 8-byte pointers each count is padded to 8, giving 4 * 16 =
// 64; with 4-byte pointers there is no padding, giving 4 * 8 = 32.
static_assert(sizeof(_qoru__getSupportedResponse) == (P == 8 ? 64 : 32));
// Three pairs and three lone pointers: 48 + 24 = 72, or 24 + 12 = 36.
static_assert(sizeof(_qoru__subscribe) == (P == 8 ? 72 : 36));
static_assert(sizeof(_qoru__subscribeResponse) == 6 * P);
static_assert(sizeof(_qoru__unsubscribe) == P);
// A count before a pointer fills one whole pointer slot on both ABIs, by padding or by its own
// size, so it counts as one P.
static_assert(sizeof(_qoru__notify) == 3 * P);
static_assert(sizeof(qoru__Notification) == 10 * P);
static_assert(sizeof(qoru__NotificationInfo) == (P == 8 ? 56 : 28));
// Four lone pointers and two pairs: 32 + 32 = 64, or 16 + 16 = 32.
static_assert(sizeof(qoru__KeyValues) == (P == 8 ? 64 : 32));
static_assert(sizeof(qoru__ValueWithName) == 2 * P);
static_assert(sizeof(qoru__KeyValue) == 2 * P);
static_assert(sizeof(qoru__ttMessage) == 4 * P);
static_assert(sizeof(qoru__ttItemList) == (P == 8 ? 40 : 20));
static_assert(sizeof(qoru__ttSimpleItem) == 2 * P);
// Four pointers precede the count, putting it at 32 or 16; the array follows one slot later, at 40
// or 20.
static_assert(offsetof(qoru__KeyValues, __sizevalues) == 4 * P
              && offsetof(qoru__KeyValues, values) == (P == 8 ? 40 : 20));
static_assert(offsetof(_qoru__notify, notifications) == 2 * P);
// SimpleItem sits behind one count slot, and Extension behind two pairs, at 32 or 16.
static_assert(offsetof(qoru__ttItemList, SimpleItem) == P && offsetof(qoru__ttItemList, Extension) == 4 * P);

} // namespace
