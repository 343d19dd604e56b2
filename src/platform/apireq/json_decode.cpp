// Decoding of JSON objects into records, driven by their type descriptors. Records are made in the
// request's pool; their strings point into the parsed document, which lives in the same pool, so
// nothing is copied or allocated per member beyond the record memory itself. Unknown members are
// ignored and missing ones (or null) stay absent; a member of the wrong JSON type fails with
// -32602 and the path of the member, e.g. params.filters[0].keyvalues[1].values.
#include "codec.h"

#include <cstring>
#include <string>
#include <vector>

namespace qoru::codec {

namespace {

// Where in the message a value sits; rendered only for an error message.
struct PathStep {
    // Steps live on the stack of the decoding calls and link towards the root, where `parent` is
    // NULL. A path is therefore only usable while those calls are still running.
    const PathStep* parent;
    const char* member; // NULL for an array element
    // Only read when `member` is NULL; named steps set it to 0.
    size_t index;
};

// Collects the steps from the value up to the root, then writes them in reverse. Steps "params",
// "filters", element 0 and "keyvalues" give params.filters[0].keyvalues.
std::string renderPath(const PathStep* step)
{
    std::vector<const PathStep*> steps;
    for (; step; step = step->parent)
        steps.push_back(step);
    std::string path;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const PathStep* s = *it;
        if (!s->member) {
            path += '[' + std::to_string(s->index) + ']';
            continue;
        }
        // A root with an empty name adds nothing, so the path starts with the first member and not
        // with a dot.
        if (!*s->member)
            continue;
        if (!path.empty())
            path += '.';
        path += s->member;
    }
    // The path is empty when the unnamed root value itself is at fault.
    return path.empty() ? std::string(text::kTopLevel) : path;
}

// The caller must make sure that `count` characters can be read from `text`.
bool isDigits(const char* text, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!g_ascii_isdigit(text[i]))
            return false;
    }
    return true;
}

// The shape of RFC 3339 (full-date "T" full-time), which is stricter than the ISO 8601 forms
// that GLib also reads (week dates, ordinal dates, missing seconds).
bool hasRfc3339Shape(const char* text, size_t length)
{
    // The length test must come first: it makes the fixed positions below readable. The shortest
    // accepted form, 2024-01-31T10:20:30Z, has exactly 20 characters.
    if (length < 20 || !isDigits(text, 4) || text[4] != '-' || !isDigits(text + 5, 2) || text[7] != '-'
        || !isDigits(text + 8, 2) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !isDigits(text + 11, 2)
        || text[13] != ':' || !isDigits(text + 14, 2) || text[16] != ':' || !isDigits(text + 17, 2))
        return false;
    // Index 19 is the character right after the seconds, where a fraction or the zone begins.
    size_t i = 19;
    if (text[i] == '.') {
        size_t digits = ++i;
        while (i < length && g_ascii_isdigit(text[i]))
            ++i;
        // A point needs at least one digit after it, so 10:20:30.Z fails.
        if (i == digits)
            return false;
    }
    // The length test also covers a fraction that runs to the end of the text, where `i` equals
    // `length` and no zone follows.
    if (i + 1 == length && (text[i] == 'Z' || text[i] == 'z'))
        return true;
    // A numeric offset takes exactly six characters and must end the text: with +02:00 directly
    // after the seconds, `i` is 19 and `length` is 25.
    return i + 6 == length && (text[i] == '+' || text[i] == '-') && isDigits(text + i + 1, 2) && text[i + 3] == ':'
        && isDigits(text + i + 4, 2);
}

// The shape check settles the layout and guarantees a zone, which GLib needs here because no
// default zone is passed. GLib then rejects values out of range, such as month 13.
bool isDateTime(const char* text, size_t length)
{
    if (!hasRfc3339Shape(text, length))
        return false;
    GDateTime* time = g_date_time_new_from_iso8601(text, nullptr);
    if (!time)
        return false;
    // Only the success of the parse counts; the record keeps the text as it was sent.
    g_date_time_unref(time);
    return true;
}

// Writes exactly `sizeof(T)` bytes, so the argument must have the type of the field; this is why
// counts are cast to int32_t first. Copying bytes avoids any demand on the alignment of `offset`.
template <typename T> void storeField(void* record, size_t offset, T value)
{
    std::memcpy(static_cast<char*>(record) + offset, &value, sizeof value);
}

class RecordDecoder {
public:
    RecordDecoder(nb_pool* pool, GError** error)
        : m_pool(pool)
        , m_error(error)
    {
    }

    void* decode(const Value& value, const api_type_info* type, const PathStep* path)
    {
        if (!value.IsObject())
            return invalid(path, text::kMustBeObject);
        // Zeroed memory is what makes absent members read as NULL or 0, since `member` writes
        // nothing for them.
        void* record = nb_malloc0(m_pool, type->record_size);
        return decodeInto(value, type, record, path) ? record : nullptr;
    }

private:
    // Fills memory that the caller has zeroed, either a single record or one element of an array.
    // It follows the descriptor's order, not the document's, and stops at the first failure,
    // because a GError must not be set twice.
    bool decodeInto(const Value& object, const api_type_info* type, void* record, const PathStep* path)
    {
        for (int32_t i = 0; i < type->member_count; ++i) {
            if (!member(object, type, i, record, path))
                return false;
        }
        return true;
    }

    // Returns true for an absent member as well as a stored one; false means the error has been
    // reported and the whole decoding ends.
    bool member(const Value& object, const api_type_info* type, int32_t index, void* record, const PathStep* path)
    {
        const api_member_info& info = type->members[index];
        // The mask removes flags such as API_FLAG_DATETIME, which share the field with the kind.
        uint32_t kind = info.member_kind & API_KIND_MASK;
        if (kind == API_KIND_COUNT)
            return true; // set with the array after it
        // Tested after the count check because a count member needs no name.
        if (!info.member_name)
            return descriptorFault(type, info, text::kNoName);

        const Value* value = findMember(object, info.member_name);
        // A JSON-text member holds any value, null included; for every other kind null is absent.
        if (!value || (value->IsNull() && kind != API_KIND_JSON))
            return true;

        // An array is tied to its count by position: the count must be the member directly before
        // it. For a record member, this alone decides between one object and an array of objects.
        const api_member_info* countInfo = index > 0 ? &type->members[index - 1] : nullptr;
        if (countInfo && (countInfo->member_kind & API_KIND_MASK) != API_KIND_COUNT)
            countInfo = nullptr;
        PathStep step{path, info.member_name, 0};

        switch (kind) {
        case API_KIND_STRING: {
            const char* text = string(*value, &step);
            if (!text)
                return false;
            if ((info.member_kind & API_FLAG_DATETIME) && !isDateTime(text, value->GetStringLength())) {
                invalid(&step, text::kNotDateTime);
                return false;
            }
            storeField(record, info.member_offset, text);
            return true;
        }
        case API_KIND_STRING_ARRAY: {
            if (!countInfo)
                return descriptorFault(type, info, text::kNoCount);
            if (!value->IsArray()) {
                invalid(&step, text::kMustBeStringArray);
                return false;
            }
            rapidjson::SizeType count = value->Size();
            // An empty array stores NULL and a count of 0, the same state that an absent member
            // leaves.
            char** texts = count ? static_cast<char**>(nb_malloc(m_pool, arrayBytes(count, sizeof(char*)))) : nullptr;
            for (rapidjson::SizeType i = 0; i < count; ++i) {
                PathStep element{&step, nullptr, i};
                texts[i] = const_cast<char*>(string((*value)[i], &element));
                if (!texts[i])
                    return false;
            }
            // Count and pointer are stored together, once every element has been accepted.
            storeField(record, countInfo->member_offset, int32_t(count));
            storeField(record, info.member_offset, texts);
            return true;
        }
        case API_KIND_ENUM: {
            // What `member_type` points to depends on the kind: here a list of names and values
            // ended by an entry without a name, for records the nested descriptor.
            auto* map = static_cast<const api_enum_map*>(info.member_type);
            if (!map)
                return descriptorFault(type, info, text::kNoEnumMap);
            if (!value->IsString()) {
                invalid(&step, text::kMustBeEnumName);
                return false;
            }
            for (; map->enum_name; ++map) {
                // Length and bytes must both match, so case counts and a mere prefix of a name is
                // not accepted.
                if (std::strlen(map->enum_name) == value->GetStringLength()
                    && std::memcmp(map->enum_name, value->GetString(), value->GetStringLength()) == 0)
                    break;
            }
            if (!map->enum_name) {
                invalid(&step, text::kUnknownEnumName);
                return false;
            }
            // The field is a pointer to the value, so that NULL can mean absent while a value of 0
            // is still present.
            auto* stored = static_cast<int32_t*>(nb_malloc(m_pool, sizeof(int32_t)));
            *stored = map->enum_value;
            storeField(record, info.member_offset, stored);
            return true;
        }
        case API_KIND_BOOL: {
            if (!value->IsBool()) {
                invalid(&step, text::kMustBeBoolean);
                return false;
            }
            // Stored through a pointer like an enumeration: false is a pointer to 0, absent is
            // NULL.
            auto* stored = static_cast<int32_t*>(nb_malloc(m_pool, sizeof(int32_t)));
            *stored = value->GetBool() ? 1 : 0;
            storeField(record, info.member_offset, stored);
            return true;
        }
        case API_KIND_RECORD: {
            auto* nested = static_cast<const api_type_info*>(info.member_type);
            if (!nested)
                return descriptorFault(type, info, text::kNoTypeDescriptor);
            if (!countInfo) {
                void* one = decode(*value, nested, &step);
                if (!one)
                    return false;
                storeField(record, info.member_offset, one);
                return true;
            }
            if (!value->IsArray()) {
                invalid(&step, text::kMustBeObjectArray);
                return false;
            }
            rapidjson::SizeType count = value->Size();
            // The elements lie side by side in one zeroed block. With a `record_size` of 40,
            // element 2 starts at byte 80.
            char* records =
                count ? static_cast<char*>(nb_malloc0(m_pool, arrayBytes(count, nested->record_size))) : nullptr;
            for (rapidjson::SizeType i = 0; i < count; ++i) {
                PathStep element{&step, nullptr, i};
                const Value& item = (*value)[i];
                // `decodeInto` relies on being given an object; `decode` checks that for single
                // records, and this loop has to do it for elements. A null element fails here too.
                if (!item.IsObject()) {
                    invalid(&element, text::kMustBeObject);
                    return false;
                }
                if (!decodeInto(item, nested, records + size_t(i) * nested->record_size, &element))
                    return false;
            }
            storeField(record, countInfo->member_offset, int32_t(count));
            storeField(record, info.member_offset, records);
            return true;
        }
        case API_KIND_JSON: {
            // The value is written back as compact JSON text in the pool, and the field points to
            // that text. A JSON null thus becomes text, not a NULL pointer.
            TextBuffer text(m_pool);
            switch (writeCompact(text, m_pool, *value, kMaxJsonTextDepth)) {
            case CompactResult::Written:
                storeField(record, info.member_offset, text.text());
                return true;
            case CompactResult::TooDeep:
                invalid(&step, text::kJsonTextTooDeep);
                return false;
            case CompactResult::BadText:
                invalid(&step, text::kBadText);
                return false;
            }
            return false;
        }
        default:
            return descriptorFault(type, info, text::kUnknownKind);
        }
    }

    // The string of `value`, or NULL with the error set when it is none or unusable.
    const char* string(const Value& value, const PathStep* path)
    {
        if (!value.IsString())
            return static_cast<const char*>(invalid(path, text::kMustBeString));
        // Checked here so that single strings and array elements obey the same rule.
        if (!isCleanText(value))
            return static_cast<const char*>(invalid(path, text::kBadText));
        return value.GetString();
    }

    // A product that wrapped around would give a block too small for the loops that fill it.
    // `g_error` ends the process, so `bytes` is never returned unset.
    static size_t arrayBytes(size_t count, size_t size)
    {
        size_t bytes;
        if (!g_size_checked_mul(&bytes, count, size))
            g_error("JSON_decode: array of %" G_GSIZE_FORMAT " elements too large", count);
        return bytes;
    }

    // Returns NULL as `void*` so that `decode` can return the call directly; `string` casts it,
    // and the cases in `member` ignore it and return false.
    void* invalid(const PathStep* path, const char* problem)
    {
        g_set_error(m_error, API_JSONRPC_ERROR, API_JSONRPC_INVALID_PARAMS, "%s: %s %s", text::kInvalidParams,
                    renderPath(path).c_str(), problem);
        return nullptr;
    }

    // A faulty descriptor is the program's mistake, not the sender's: the details go to the log
    // and the caller's error only reports an internal error.
    bool descriptorFault(const api_type_info* type, const api_member_info& info, const char* problem)
    {
        g_warning("JSON_decode: member \"%s\" of %s %s", info.member_name ? info.member_name : "(unnamed)",
                  type->type_name, problem);
        g_set_error_literal(m_error, API_JSONRPC_ERROR, API_JSONRPC_INTERNAL_ERROR, text::kInternalError);
        return false;
    }

    nb_pool* m_pool;
    // May be NULL when the caller wants no details; GLib's setters then do nothing.
    GError** m_error;
};

} // namespace

// `root` names the outermost value in error paths; NULL counts as an empty name. The result
// belongs to `pool` and is NULL on failure.
void* decodeRecord(nb_pool* pool, const Value& value, const api_type_info* type, const char* root, GError** error)
{
    PathStep top{nullptr, root ? root : "", 0};
    RecordDecoder decoder(pool, error);
    return decoder.decode(value, type, &top);
}

} // namespace qoru::codec

using namespace qoru::codec;

// The record and its strings remain valid as long as the request's pool. A NULL argument returns
// NULL without setting `error`, unlike a failed parse or decoding.
extern "C" void* JSON_decode(apireq* request, const char* text, gssize length, const api_type_info* type,
                             GError** error)
{
    g_return_val_if_fail(request, nullptr);
    g_return_val_if_fail(text, nullptr);
    g_return_val_if_fail(type, nullptr);

    ParsedText parsed(request->pool);
    // A negative length means that the text ends at its NUL.
    if (!parsed.parse(text, length < 0 ? std::strlen(text) : size_t(length), error))
        return nullptr;
    return decodeRecord(request->pool, parsed.root(), type, "", error);
}
