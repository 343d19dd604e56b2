// The service descriptor against the message schema, and every record type through the JSON codec.
#include <qoru/qoru.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- the tables against the schema ------------------------------------------------------------

struct MemberRow {
    // M fills this by stringizing the C member, so the name in the descriptor must be spelled
    // exactly like the struct field, including the count fields such as __sizetopics.
    const char* name;
    size_t offset;
    // The whole value is compared, flag bits included, whereas the filler and the comparison
    // further down look only at the part under API_KIND_MASK.
    uint32_t kind;
    // Untyped because it points at different things: the api_type_info of a nested record, an enum
    // map for Notification.property, or null for members that need neither.
    const void* type;
};

// What one descriptor must hold. The tests that go through the codec walk the same rows but use
// only info and name, and take sizes and members from the descriptor itself.
struct TypeRow {
    const api_type_info* info;
    const char* name;
    size_t size;
    std::vector<MemberRow> members;
};

// Builds one MemberRow from the real struct, so the offset follows the compiler's layout while the
// kind and type are written out by hand. M(_qoru__notify, notifications, ...) gives the name
// "notifications" and its offsetof in _qoru__notify.
#define M(Record, member, kind, type)                                                                                  \
    {                                                                                                                  \
#member, offsetof(Record, member), kind, type                                                                  \
    }

// The rows are built on the first call and shared by reference afterwards, so the tests see the
// same table whichever of them runs first, and none of them may change it.
const std::vector<TypeRow>& schema()
{
    // Members stand in descriptor order, because the test compares them index by index. Each array
    // comes directly after its __size member. The filler and the comparison rely on that
    // neighbourhood in the descriptor to tell an array from a single record.
    static const std::vector<TypeRow> rows = {
        {&_qoru__getSupported_info, "qoru:getSupported", sizeof(_qoru__getSupported), {}},
        {&_qoru__getSupportedResponse_info,
         "qoru:getSupportedResponse",
         sizeof(_qoru__getSupportedResponse),
         {
             M(_qoru__getSupportedResponse, __sizestyles, 0x3, nullptr),
             M(_qoru__getSupportedResponse, styles, 0x206, nullptr),
             M(_qoru__getSupportedResponse, __sizetopics, 0x3, nullptr),
             M(_qoru__getSupportedResponse, topics, 0x206, nullptr),
             M(_qoru__getSupportedResponse, __sizeinfos, 0x3, nullptr),
             M(_qoru__getSupportedResponse, infos, 0x209, &qoru__NotificationInfo_info),
             M(_qoru__getSupportedResponse, __sizefunctions, 0x3, nullptr),
             M(_qoru__getSupportedResponse, functions, 0x206, nullptr),
         }},
        {&_qoru__subscribe_info,
         "qoru:subscribe",
         sizeof(_qoru__subscribe),
         {
             M(_qoru__subscribe, style, 0x205, nullptr),
             M(_qoru__subscribe, __sizetopics, 0x3, nullptr),
             M(_qoru__subscribe, topics, 0x206, nullptr),
             M(_qoru__subscribe, __sizefilters, 0x3, nullptr),
             M(_qoru__subscribe, filters, 0x209, &qoru__NotificationInfo_info),
             M(_qoru__subscribe, __sizefunctions, 0x3, nullptr),
             M(_qoru__subscribe, functions, 0x206, nullptr),
             M(_qoru__subscribe, resumeFrom, 0x205, nullptr),
             M(_qoru__subscribe, initialState, 0x207, nullptr),
         }},
        {&_qoru__subscribeResponse_info,
         "qoru:subscribeResponse",
         sizeof(_qoru__subscribeResponse),
         {
             M(_qoru__subscribeResponse, subscriptionId, 0x5, nullptr),
             M(_qoru__subscribeResponse, currentTime, 0x10205, nullptr),
             M(_qoru__subscribeResponse, resumed, 0x207, nullptr),
             M(_qoru__subscribeResponse, reason, 0x205, nullptr),
             M(_qoru__subscribeResponse, initialState, 0x207, nullptr),
             M(_qoru__subscribeResponse, lastEventId, 0x205, nullptr),
         }},
        {&_qoru__unsubscribe_info,
         "qoru:unsubscribe",
         sizeof(_qoru__unsubscribe),
         {
             M(_qoru__unsubscribe, subscriptionId, 0x5, nullptr),
         }},
        {&_qoru__unsubscribeResponse_info, "qoru:unsubscribeResponse", sizeof(_qoru__unsubscribeResponse), {}},
        {&_qoru__notify_info,
         "qoru:notify",
         sizeof(_qoru__notify),
         {
             M(_qoru__notify, notification, 0x209, &qoru__Notification_info),
             M(_qoru__notify, __sizenotifications, 0x3, nullptr),
             M(_qoru__notify, notifications, 0x209, &qoru__Notification_info),
         }},
        {&_qoru__notifyResponse_info, "qoru:notifyResponse", sizeof(_qoru__notifyResponse), {}},
        {&qoru__Notification_info,
         "qoru:Notification",
         sizeof(qoru__Notification),
         {
             M(qoru__Notification, topic, 0x5, nullptr),
             M(qoru__Notification, property, 0x204, qoru__Property_map),
             M(qoru__Notification, timestamp, 0x10205, nullptr),
             M(qoru__Notification, deviceId, 0x205, nullptr),
             M(qoru__Notification, resourceType, 0x205, nullptr),
             M(qoru__Notification, resourceId, 0x205, nullptr),
             M(qoru__Notification, eventId, 0x205, nullptr),
             M(qoru__Notification, correlationId, 0x205, nullptr),
             M(qoru__Notification, data, 0x20c, nullptr),
             M(qoru__Notification, meta, 0x20c, nullptr),
         }},
        {&qoru__NotificationInfo_info,
         "qoru:NotificationInfo",
         sizeof(qoru__NotificationInfo),
         {
             M(qoru__NotificationInfo, topic, 0x205, nullptr),
             M(qoru__NotificationInfo, name, 0x205, nullptr),
             M(qoru__NotificationInfo, isProperty, 0x207, nullptr),
             M(qoru__NotificationInfo, __sizekeyvalues, 0x3, nullptr),
             M(qoru__NotificationInfo, keyvalues, 0x209, &qoru__KeyValues_info),
             M(qoru__NotificationInfo, __sizetags, 0x3, nullptr),
             M(qoru__NotificationInfo, tags, 0x206, nullptr),
         }},
        {&qoru__KeyValues_info,
         "qoru:KeyValues",
         sizeof(qoru__KeyValues),
         {
             M(qoru__KeyValues, key, 0x5, nullptr),
             M(qoru__KeyValues, name, 0x205, nullptr),
             M(qoru__KeyValues, type, 0x205, nullptr),
             M(qoru__KeyValues, isPropertyState, 0x207, nullptr),
             M(qoru__KeyValues, __sizevalues, 0x3, nullptr),
             M(qoru__KeyValues, values, 0x209, &qoru__ValueWithName_info),
             M(qoru__KeyValues, __sizetags, 0x3, nullptr),
             M(qoru__KeyValues, tags, 0x206, nullptr),
         }},
        {&qoru__ValueWithName_info,
         "qoru:ValueWithName",
         sizeof(qoru__ValueWithName),
         {
             M(qoru__ValueWithName, value, 0x5, nullptr),
             M(qoru__ValueWithName, name, 0x205, nullptr),
         }},
        {&qoru__KeyValue_info,
         "qoru:KeyValue",
         sizeof(qoru__KeyValue),
         {
             M(qoru__KeyValue, key, 0x5, nullptr),
             M(qoru__KeyValue, value, 0x5, nullptr),
         }},
        {&qoru__ttMessage_info,
         "qoru:ttMessage",
         sizeof(qoru__ttMessage),
         {
             M(qoru__ttMessage, Source, 0x209, &qoru__ttItemList_info),
             M(qoru__ttMessage, Key, 0x209, &qoru__ttItemList_info),
             M(qoru__ttMessage, Data, 0x209, &qoru__ttItemList_info),
             M(qoru__ttMessage, Extension, 0x20c, nullptr),
         }},
        {&qoru__ttItemList_info,
         "qoru:ttItemList",
         sizeof(qoru__ttItemList),
         {
             M(qoru__ttItemList, __sizeSimpleItem, 0x3, nullptr),
             M(qoru__ttItemList, SimpleItem, 0x209, &qoru__ttSimpleItem_info),
             M(qoru__ttItemList, __sizeElementItem, 0x3, nullptr),
             M(qoru__ttItemList, ElementItem, 0x206, nullptr),
             M(qoru__ttItemList, Extension, 0x20c, nullptr),
         }},
        {&qoru__ttSimpleItem_info,
         "qoru:ttSimpleItem",
         sizeof(qoru__ttSimpleItem),
         {
             M(qoru__ttSimpleItem, Name, 0x105, nullptr),
             M(qoru__ttSimpleItem, Value, 0x105, nullptr),
         }},
    };
    return rows;
}

#undef M

TEST(Descriptors, EveryTypeMatchesTheSchema)
{
    // The loop checks only the rows that exist, so a row lost from the table would otherwise go
    // unnoticed. Adding a type to schema() means raising this number too.
    ASSERT_EQ(schema().size(), 16u);
    for (const TypeRow& row : schema()) {
        SCOPED_TRACE(row.name);
        const api_type_info& info = *row.info;
        EXPECT_STREQ(info.type_name, row.name);
        EXPECT_EQ(info.type_service, &api_service_info__qoru__qoru);
        EXPECT_EQ(info.record_size, row.size);
        // A fatal check, because the loop below indexes info.members up to the expected count and
        // would read past the end of a shorter member table.
        ASSERT_EQ(info.member_count, int32_t(row.members.size()));
        // For a type without members, such as qoru:getSupported, the members pointer is left
        // unchecked, so the descriptor may hold null or anything else there.
        if (row.members.empty())
            continue;
        ASSERT_NE(info.members, nullptr);
        for (size_t i = 0; i < row.members.size(); ++i) {
            const MemberRow& expected = row.members[i];
            const api_member_info& actual = info.members[i];
            SCOPED_TRACE(expected.name);
            EXPECT_STREQ(actual.member_name, expected.name);
            EXPECT_EQ(actual.member_offset, expected.offset);
            EXPECT_EQ(actual.member_kind, expected.kind);
            // Compared by address: a nested type must be the very descriptor object named in the
            // row, not one with equal contents.
            EXPECT_EQ(actual.member_type, expected.type);
        }
    }
}

// Follows the pointers from the service description to its info and its action table by identity,
// then checks the contents of both.
TEST(Descriptors, ServiceInfoAndActionTable)
{
    EXPECT_EQ(qoru_get_service_description(), &api_service__qoru__qoru);
    EXPECT_EQ(api_service__qoru__qoru.service_info, &api_service_info__qoru__qoru);
    EXPECT_EQ(api_service__qoru__qoru.handle_table, api_handle_table_qoru);

    EXPECT_STREQ(api_service_info__qoru__qoru.service_name, "qoru");
    EXPECT_STREQ(api_service_info__qoru__qoru.service_version, "1.0");
    // The host part is left open: only the scheme, the path and a minimum length are fixed, so the
    // test does not depend on a particular host name.
    std::string ns = api_service_info__qoru__qoru.service_namespace;
    EXPECT_TRUE(g_str_has_prefix(ns.c_str(), "http://")) << ns;
    EXPECT_TRUE(g_str_has_suffix(ns.c_str(), "/mirel/ws/qoru")) << ns;
    EXPECT_GT(ns.size(), std::strlen("http:///mirel/ws/qoru")) << "the namespace needs a host: " << ns;

    struct Row {
        const char* action;
        const api_type_info* request;
        const api_type_info* response;
        api_action_handler handler;
    };
    const Row rows[] = {
        {"getSupported", &_qoru__getSupported_info, &_qoru__getSupportedResponse_info, action_qoru__getSupported},
        {"subscribe", &_qoru__subscribe_info, &_qoru__subscribeResponse_info, action_qoru__subscribe},
        {"unsubscribe", &_qoru__unsubscribe_info, &_qoru__unsubscribeResponse_info, action_qoru__unsubscribe},
        {"notify", &_qoru__notify_info, &_qoru__notifyResponse_info, action_qoru__notify},
    };
    // Declared outside the loop because its final value is needed afterwards: after the four rows
    // it is 4, the index of the closing entry.
    size_t i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.action);
        // Entries are matched by position, so reordering the actions in the handle table fails
        // here even if each entry is right in itself.
        const api_handle_entry& entry = api_handle_table_qoru[i++];
        EXPECT_STREQ(entry.action_name, row.action);
        EXPECT_EQ(entry.request_type, row.request);
        EXPECT_EQ(entry.response_type, row.response);
        EXPECT_EQ(entry.action_handler, row.handler);
    }
    // The table carries no count; an entry of nulls closes it. An action added to the table but
    // not to the rows above would show up here as a non-null name.
    const api_handle_entry& end = api_handle_table_qoru[i];
    EXPECT_EQ(end.action_name, nullptr);
    EXPECT_EQ(end.request_type, nullptr);
    EXPECT_EQ(end.response_type, nullptr);
    EXPECT_EQ(end.action_handler, nullptr);
}

// Checks value, name and order of each map entry, and that the closing entry follows directly
// after the last expected one.
TEST(Descriptors, EnumMaps)
{
    struct Row {
        const char* description;
        const api_enum_map* map;
        std::vector<std::pair<int32_t, std::string>> entries;
    };
    const Row rows[] = {
        {"Property", qoru__Property_map, {{0, "INIT"}, {1, "CHANGED"}, {2, "DELETED"}}},
        {"Style", qoru__Style_map, {{0, "keyvalue"}, {1, "ttMessage"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        size_t i = 0;
        for (const auto& [value, name] : row.entries) {
            EXPECT_EQ(row.map[i].enum_value, value);
            // Must be fatal: the next line compares a C string with a std::string, which is
            // undefined for a null pointer. A map that ends too early stops here instead.
            ASSERT_NE(row.map[i].enum_name, nullptr);
            EXPECT_EQ(row.map[i].enum_name, name);
            ++i;
        }
        // The closing entry has value 0, which is also the value of the real first entries "INIT"
        // and "keyvalue". Only the null name marks the end, so code that walks a map must test the
        // name and not the value.
        EXPECT_EQ(row.map[i].enum_value, 0);
        EXPECT_EQ(row.map[i].enum_name, nullptr);
    }
}

// ---- every record type through the codec ------------------------------------------------------

// Fills records by their descriptors with every member present: texts that need escaping in JSON,
// two elements in every array, a date-time in the codec's own form, embedded compact JSON.
class RecordFiller {
public:
    // The pool is borrowed and has to outlive the filler and the records made with it. Everything
    // is allocated from it, and the filler frees nothing.
    explicit RecordFiller(nb_pool* pool)
        : m_pool(pool)
    {
    }

    // Allocates by the descriptor's record_size rather than a C type, so one function serves every
    // row of the schema. The block starts zeroed, and fill then sets each member.
    void* make(const api_type_info* type)
    {
        void* record = nb_malloc0(m_pool, type->record_size);
        fill(record, type);
        return record;
    }

private:
    // Two rather than one, so that a wrong element stride or a lost second element shows up in the
    // comparison.
    static constexpr int32_t kElements = 2;

    // The running number makes each text of a filler different, so members or elements that were
    // swapped on the way through the codec do not compare equal.
    char* text()
    {
        // The bytes c3 a9 are one two-byte UTF-8 character. The space after them matters: a hex
        // escape takes in as many hex digits as follow it.
        std::string t = "text " + std::to_string(++m_serial) + " \"quoted\" back\\slash tab\t line\n \xc3\xa9 / end";
        return nb_strdup(m_pool, t.c_str());
    }

    // Calls itself for nested records, for example NotificationInfo, then KeyValues, then
    // ValueWithName. It ends because no type in the schema contains itself, directly or through
    // another; a cyclic type would recurse without end.
    void fill(void* record, const api_type_info* type)
    {
        auto* base = static_cast<char*>(record);
        for (int32_t i = 0; i < type->member_count; ++i) {
            const api_member_info& m = type->members[i];
            char* field = base + m.member_offset;
            // A member is an array exactly when the one before it is a count. In _qoru__notify,
            // notification is at index 0 and gets a single record, while notifications follows
            // __sizenotifications and gets two. The i > 0 test keeps the first member from looking
            // before the table.
            bool counted = i > 0 && (type->members[i - 1].member_kind & API_KIND_MASK) == API_KIND_COUNT;
            // Masking removes the flags, so plain and date-time strings reach the same case and
            // are told apart there by API_FLAG_DATETIME.
            switch (m.member_kind & API_KIND_MASK) {
            // Counts lie in the record itself as int32_t, not behind a pointer like the other
            // kinds, so they have no absent state other than 0.
            case API_KIND_COUNT:
                *reinterpret_cast<int32_t*>(field) = kElements;
                break;
            // The comparison after decoding is by text, so another spelling of the same instant
            // would count as a difference. That is why date-times get a fixed value instead of a
            // numbered text.
            case API_KIND_STRING:
                *reinterpret_cast<char**>(field) =
                    (m.member_kind & API_FLAG_DATETIME) ? nb_strdup(m_pool, "2026-12-22T15:17:58.123Z") : text();
                break;
            // Holds exactly kElements pointers with no null at the end. The length is known only
            // from the count member before it.
            case API_KIND_STRING_ARRAY: {
                auto** array = static_cast<char**>(nb_malloc0(m_pool, kElements * sizeof(char*)));
                for (int32_t k = 0; k < kElements; ++k)
                    array[k] = text();
                *reinterpret_cast<char***>(field) = array;
                break;
            }
            // Both kinds are stored as a pointer to an int32_t, where null means absent. That
            // keeps a present 0 or false distinct from a member that was never set.
            case API_KIND_ENUM:
            case API_KIND_BOOL: {
                // An enum gets 2, which is DELETED in qoru__Property_map, the one map the schema's
                // members use. A map such as qoru__Style_map, with only 0 and 1, would need
                // another value here. Booleans follow the parity of the shared counter: when it
                // goes from 1 to 2 the value is 0, and the next one drawn at an odd number is 1.
                auto* value = static_cast<int32_t*>(nb_malloc0(m_pool, sizeof(int32_t)));
                *value = (m.member_kind & API_KIND_MASK) == API_KIND_ENUM ? 2 : int32_t(++m_serial % 2);
                *reinterpret_cast<int32_t**>(field) = value;
                break;
            }
            case API_KIND_RECORD: {
                auto* nested = static_cast<const api_type_info*>(m.member_type);
                int32_t n = counted ? kElements : 1;
                // Elements lie side by side in one block, not as an array of pointers, so element
                // k starts k * record_size bytes in.
                auto* elements = static_cast<char*>(nb_malloc0(m_pool, n * nested->record_size));
                for (int32_t k = 0; k < n; ++k)
                    fill(elements + k * nested->record_size, nested);
                *reinterpret_cast<void**>(field) = elements;
                break;
            }
            // Written without spaces because the codec stores embedded JSON in compact form; with
            // spaces, the decoded text would differ from this one.
            case API_KIND_JSON:
                *reinterpret_cast<char**>(field) = nb_strdup(m_pool, "{\"n\":[1,true,null,\"x\"],\"o\":{}}");
                break;
            // A kind the filler does not know fails the test at once. Otherwise the member would
            // stay zero and be passed over as merely absent.
            default:
                ADD_FAILURE() << "unknown kind of " << m.member_name;
            }
        }
    }

    nb_pool* m_pool;
    // Counts texts and booleans together and runs on through nested records, so numbers are not
    // repeated within one filler.
    int m_serial = 0;
};

// Compares two records member by member through their descriptor; failures name the member path.
void expectEqualRecords(const void* expected, const void* actual, const api_type_info* type, const std::string& path)
{
    // The records cannot be compared as raw bytes, because most members are pointers to separately
    // allocated copies. Instead each pair of fields is found through the same offset and compared
    // by what it points to.
    auto* a = static_cast<const char*>(expected);
    auto* b = static_cast<const char*>(actual);
    for (int32_t i = 0; i < type->member_count; ++i) {
        const api_member_info& m = type->members[i];
        // Grows with each level, for example "qoru:notify.notifications[1].topic". A single nested
        // record gets an index too, so notification appears as "notification[0]".
        std::string where = path + "." + m.member_name;
        const char* fa = a + m.member_offset;
        const char* fb = b + m.member_offset;
        bool counted = i > 0 && (type->members[i - 1].member_kind & API_KIND_MASK) == API_KIND_COUNT;
        // The length comes from the expected record's count, by the same neighbour rule the filler
        // uses. A member with no count before it is treated as one element.
        int32_t n = counted ? *reinterpret_cast<const int32_t*>(a + type->members[i - 1].member_offset) : 1;
        switch (m.member_kind & API_KIND_MASK) {
        case API_KIND_COUNT:
            EXPECT_EQ(*reinterpret_cast<const int32_t*>(fa), *reinterpret_cast<const int32_t*>(fb)) << where;
            break;
        case API_KIND_STRING:
        case API_KIND_JSON: {
            const char* sa = *reinterpret_cast<char* const*>(fa);
            const char* sb = *reinterpret_cast<char* const*>(fb);
            // Present against absent is a failure, while absent on both sides is equal. ASSERT
            // leaves only this call, so a mismatch in a nested record still lets the caller go on
            // with its next member. It also requires the function to return void.
            ASSERT_EQ(sa == nullptr, sb == nullptr) << where;
            if (sa) {
                EXPECT_STREQ(sa, sb) << where;
            }
            break;
        }
        case API_KIND_STRING_ARRAY: {
            char* const* va = *reinterpret_cast<char** const*>(fa);
            char* const* vb = *reinterpret_cast<char** const*>(fb);
            ASSERT_EQ(va == nullptr, vb == nullptr) << where;
            // Testing va in the loop condition skips the loop when both arrays are absent.
            for (int32_t k = 0; va && k < n; ++k)
                EXPECT_STREQ(va[k], vb[k]) << where << "[" << k << "]";
            break;
        }
        case API_KIND_ENUM:
        case API_KIND_BOOL: {
            const int32_t* va = *reinterpret_cast<int32_t* const*>(fa);
            const int32_t* vb = *reinterpret_cast<int32_t* const*>(fb);
            ASSERT_EQ(va == nullptr, vb == nullptr) << where;
            if (va) {
                EXPECT_EQ(*va, *vb) << where;
            }
            break;
        }
        case API_KIND_RECORD: {
            auto* nested = static_cast<const api_type_info*>(m.member_type);
            auto* ra = *reinterpret_cast<char* const*>(fa);
            auto* rb = *reinterpret_cast<char* const*>(fb);
            ASSERT_EQ(ra == nullptr, rb == nullptr) << where;
            // Steps through both blocks by the nested descriptor's record_size, matching how the
            // filler laid the elements out.
            for (int32_t k = 0; ra && k < n; ++k)
                expectEqualRecords(ra + k * nested->record_size, rb + k * nested->record_size, nested,
                                   where + "[" + std::to_string(k) + "]");
            break;
        }
        }
    }
}

// Ties the request to a scope, so it is freed even when a failed ASSERT returns from the test
// early. Records and texts taken from its pool must not be used after the holder is gone.
struct Request {
    apireq* request = apireq_new();
    ~Request() { apireq_free(request); }
};

// Returns the encoded text, or an empty string if encoding failed. A successful encoding is never
// empty, since even a record without members gives "{}" and a newline, so callers can test for
// emptiness.
std::string encode(apireq* request, const void* record, const api_type_info* type)
{
    int written = JSON_encode(request, record, type, 0, "");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. The check below handles the failure instead.
    EXPECT_GE(written, 0);
    if (written < 0 || !request->out_text)
        return {};
    // Copies the range between the two pointers, so the result needs no terminator and stays valid
    // whatever later happens to the request's buffer.
    return std::string(request->out_text, request->out_end);
}

TEST(Descriptors, EveryRecordTypeRoundTripsThroughTheCodec)
{
    for (const TypeRow& row : schema()) {
        SCOPED_TRACE(row.name);
        // A new request for each type, so neither pool contents nor output text carry over from
        // the previous row.
        Request holder;
        RecordFiller filler(holder.request->pool);
        void* record = filler.make(row.info);

        std::string text = encode(holder.request, record, row.info);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "JSON_encode ends its text with one newline";

        GError* error = nullptr;
        // The length is given explicitly here, where the other tests pass -1 with a
        // null-terminated text. It includes the final newline, so the decoder has to accept
        // trailing white space.
        void* decoded = JSON_decode(holder.request, text.c_str(), gssize(text.size()), row.info, &error);
        ASSERT_NE(decoded, nullptr) << (error ? error->message : "") << "\n" << text;
        expectEqualRecords(record, decoded, row.info, row.name);
    }
}

// Absent members are not written, and decode to absent: an empty record stays empty.
TEST(Descriptors, AbsentMembersRoundTripAsAbsent)
{
    for (const TypeRow& row : schema()) {
        SCOPED_TRACE(row.name);
        Request holder;
        // Zeroed memory stands for an empty record: every pointer is null and every count is 0.
        void* record = nb_malloc0(holder.request->pool, row.info->record_size);
        std::string text = encode(holder.request, record, row.info);
        EXPECT_EQ(text, "{}\n");

        GError* error = nullptr;
        void* decoded = JSON_decode(holder.request, text.c_str(), -1, row.info, &error);
        ASSERT_NE(decoded, nullptr) << (error ? error->message : "");
        // Raw bytes can be compared only because the expected record is all zeros and holds no
        // pointers. The decoded one must therefore be zero throughout, padding included.
        EXPECT_EQ(std::memcmp(decoded, record, row.info->record_size), 0);
    }
}

// The schema's enumeration names and embedded JSON reach the records the service reads.
TEST(Descriptors, DecodingByTheSchema)
{
    // One request serves all three decodes, which keeps n.data from the first alive while it is
    // the input of the second.
    Request holder;
    // Shared by the three calls. It is still null when the last one starts, because the first two
    // succeed, and the last one fills it.
    GError* error = nullptr;
    // Besides the valid members, the text has spaces inside "data" and a member called "unknown"
    // that the schema does not have. Decoding must still succeed, so unknown names are skipped
    // rather than refused.
    const char* text = R"({"notifications":[{"topic":"tns1:Device/Trigger","property":"DELETED",)"
                       R"("data":{ "Source" : {"SimpleItem":[{"Name":"a","Value":"1"}]} }}],"unknown":1})";
    auto* notify = static_cast<_qoru__notify*>(JSON_decode(holder.request, text, -1, &_qoru__notify_info, &error));
    ASSERT_NE(notify, nullptr) << (error ? error->message : "");
    EXPECT_EQ(notify->notification, nullptr);
    // The JSON has no member for the count; the decoder sets it from the length of the array, here
    // 1.
    ASSERT_EQ(notify->__sizenotifications, 1);
    const qoru__Notification& n = notify->notifications[0];
    EXPECT_STREQ(n.topic, "tns1:Device/Trigger");
    ASSERT_NE(n.property, nullptr);
    EXPECT_EQ(*n.property, qoru__Property__DELETED);
    // Embedded JSON stays text in the record but is written anew without spaces: { "Source" : {
    // becomes {"Source":{.
    EXPECT_STREQ(n.data, R"({"Source":{"SimpleItem":[{"Name":"a","Value":"1"}]}})");
    EXPECT_EQ(n.timestamp, nullptr);

    // The embedded message decodes as a ttMessage again.
    auto* message =
        static_cast<qoru__ttMessage*>(JSON_decode(holder.request, n.data, -1, &qoru__ttMessage_info, &error));
    ASSERT_NE(message, nullptr) << (error ? error->message : "");
    ASSERT_NE(message->Source, nullptr);
    ASSERT_EQ(message->Source->__sizeSimpleItem, 1);
    EXPECT_STREQ(message->Source->SimpleItem[0].Name, "a");
    EXPECT_STREQ(message->Source->SimpleItem[0].Value, "1");

    // A name that the map does not hold is refused.
    void* refused =
        JSON_decode(holder.request, R"({"topic":"t","property":"GONE"})", -1, &qoru__Notification_info, &error);
    // One bad enum name fails the whole decode: although "topic" is valid, no partly filled record
    // comes back.
    EXPECT_EQ(refused, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, API_JSONRPC_INVALID_PARAMS);
    g_clear_error(&error);
}

} // namespace
