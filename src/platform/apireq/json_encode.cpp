// Encoding of records as JSON, driven by their type descriptors. The text goes straight into the
// request's output buffer in pool memory; nothing is allocated per member. Absent members (NULL
// pointers, arrays with a count of 0) are not written, count members never are, enumerations are
// written by the name their map gives, and JSON-text members are embedded as the value they hold.
#include "codec.h"

#include <climits>
#include <cstring>

namespace qoru::codec {

namespace {

// Records refer to each other through their descriptors; a record that (through a fault of its
// data) contains itself must not recurse forever.
constexpr int kMaxRecordDepth = 32;

// Exactly the white space JSON permits; the C library's `isspace` also takes vertical tab and form
// feed and depends on the locale.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// `T` must be the exact type of the field, as its size decides how many bytes are read.
template <typename T> T fieldAt(const void* record, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof value);
    return value;
}

class RecordEncoder {
public:
    RecordEncoder(TextBuffer& out, nb_pool* pool)
        : m_out(out)
        , m_pool(pool)
    {
    }

    // Recurses through `member` for nested records. On failure the text written so far stays in
    // the buffer; `encodeRecord` cuts it off.
    bool record(const void* record, const api_type_info* type, int depth)
    {
        // The outermost record has depth 1, so 32 levels are written and the 33rd fails.
        if (depth > kMaxRecordDepth) {
            g_warning("JSON_encode: records of %s nest deeper than %d levels", type->type_name, kMaxRecordDepth);
            return false;
        }
        m_out.put('{');
        // Passed by reference down to `key`, which alone clears it, so skipped members never cause
        // a stray comma.
        bool first = true;
        // A NULL record is written as an empty object.
        for (int32_t i = 0; record && i < type->member_count; ++i) {
            if (!member(record, type, i, first, depth))
                return false;
        }
        m_out.put('}');
        return true;
    }

private:
    // Returns true for a member that is written or absent, false to give up the whole record.
    // Absent values return before `key` is called, so no name is left without a value.
    bool member(const void* record, const api_type_info* type, int32_t index, bool& first, int depth)
    {
        const api_member_info& info = type->members[index];
        uint32_t kind = info.member_kind & API_KIND_MASK;
        // Same rule as in decoding: an array's count is the member directly before it.
        bool counted = index > 0 && (type->members[index - 1].member_kind & API_KIND_MASK) == API_KIND_COUNT;
        int32_t count = counted ? fieldAt<int32_t>(record, type->members[index - 1].member_offset) : 0;

        if (kind == API_KIND_COUNT)
            return true; // written as the length of the array after it
        if (!info.member_name)
            return fail(type, info, text::kNoName);

        switch (kind) {
        case API_KIND_STRING: {
            auto* text = fieldAt<const char*>(record, info.member_offset);
            if (!text)
                return true;
            size_t length = std::strlen(text);
            if (!isCleanText(text, length))
                return fail(type, info, text::kInvalidUtf8);
            key(info, first);
            writeString(m_out, text, length);
            return true;
        }
        case API_KIND_STRING_ARRAY: {
            if (!counted)
                return fail(type, info, text::kNoCount);
            auto* texts = fieldAt<char* const*>(record, info.member_offset);
            if (!texts || count <= 0)
                return true;
            // All elements are checked before the first is written, so the second loop has no
            // failure to handle.
            for (int32_t i = 0; i < count; ++i) {
                if (texts[i] && !isCleanText(texts[i], std::strlen(texts[i])))
                    return fail(type, info, text::kInvalidUtf8Element);
            }
            key(info, first);
            m_out.put('[');
            bool firstElement = true;
            for (int32_t i = 0; i < count; ++i) {
                if (!texts[i])
                    continue; // a hole in the array: nothing to say for it
                // The loop index cannot decide about the comma because holes are skipped: NULL,
                // "a", "b" must give ["a","b"]. An array of holes alone gives [].
                if (!firstElement)
                    m_out.put(',');
                firstElement = false;
                writeString(m_out, texts[i]);
            }
            m_out.put(']');
            return true;
        }
        case API_KIND_ENUM: {
            auto* value = fieldAt<const int32_t*>(record, info.member_offset);
            if (!value)
                return true;
            auto* map = static_cast<const api_enum_map*>(info.member_type);
            if (!map)
                return fail(type, info, text::kNoEnumMap);
            // If two names share a value, the first in the map is written.
            for (; map->enum_name; ++map) {
                if (map->enum_value == *value)
                    break;
            }
            if (!map->enum_name)
                return fail(type, info, text::kUnnamedEnumValue);
            key(info, first);
            writeString(m_out, map->enum_name);
            return true;
        }
        case API_KIND_BOOL: {
            auto* value = fieldAt<const int32_t*>(record, info.member_offset);
            if (!value)
                return true;
            key(info, first);
            // Any value other than 0 counts as true.
            m_out.append(*value ? "true" : "false");
            return true;
        }
        case API_KIND_RECORD: {
            auto* nested = static_cast<const api_type_info*>(info.member_type);
            if (!nested)
                return fail(type, info, text::kNoTypeDescriptor);
            auto* data = fieldAt<const char*>(record, info.member_offset);
            if (!data)
                return true;
            if (!counted) {
                key(info, first);
                // `this->` is needed because the parameter `record` hides the method of that name.
                return this->record(data, nested, depth + 1);
            }
            if (count <= 0)
                return true;
            key(info, first);
            m_out.put('[');
            for (int32_t i = 0; i < count; ++i) {
                // Every element is written here, even one without present members, which gives {};
                // so the index is enough to place the commas.
                if (i)
                    m_out.put(',');
                // The array is one block of records, not of pointers; element `i` starts `i` times
                // `record_size` bytes in.
                if (!this->record(data + size_t(i) * nested->record_size, nested, depth + 1))
                    return false;
            }
            m_out.put(']');
            return true;
        }
        case API_KIND_JSON: {
            auto* text = fieldAt<const char*>(record, info.member_offset);
            if (!text)
                return true;
            size_t length = std::strlen(text);
            // The text is embedded unchanged, so it must be one complete value: something like 1,2
            // would break the object around it.
            if (!isOneJsonValue(m_pool, text, length))
                return fail(type, info, text::kNotOneJsonValue);
            // The value goes in as it stands, without the white space around it.
            while (length && isSpace(text[length - 1]))
                --length;
            // The end was trimmed first. Two spaces, {}, a space and a newline shrink from 6
            // characters to 4, and then to 2 here.
            while (length && isSpace(*text)) {
                ++text;
                --length;
            }
            key(info, first);
            m_out.append(text, length);
            return true;
        }
        default:
            return fail(type, info, text::kUnknownKind);
        }
    }

    // Puts the comma before a member rather than after it, since whether another one follows is
    // not known yet.
    void key(const api_member_info& info, bool& first)
    {
        if (!first)
            m_out.put(',');
        first = false;
        writeString(m_out, info.member_name);
        m_out.put(':');
    }

    // Reports through the log only; the caller learns no more than that encoding failed.
    static bool fail(const api_type_info* type, const api_member_info& info, const char* problem)
    {
        g_warning("JSON_encode: member \"%s\" of %s %s", info.member_name, type->type_name, problem);
        return false;
    }

    TextBuffer& m_out;
    // Used only for checking JSON-text members.
    nb_pool* m_pool;
};

} // namespace

// On failure the buffer is cut back to its size on entry, so an envelope already begun in `out`
// survives.
bool encodeRecord(TextBuffer& out, nb_pool* pool, const void* record, const api_type_info* type)
{
    size_t start = out.size();
    RecordEncoder encoder(out, pool);
    if (encoder.record(record, type, 1))
        return true;
    out.truncate(start);
    return false;
}

} // namespace qoru::codec

using namespace qoru::codec;

// Returns the number of bytes this call added, or -1. With a name it writes a fragment such as
// "a":{} for the caller to place in an object; without one, a complete object and a newline.
extern "C" int JSON_encode(apireq* request, const void* record, const api_type_info* type, unsigned flags,
                           const char* member_name)
{
    g_return_val_if_fail(request, -1);
    g_return_val_if_fail(type, -1);

    bool append = flags & API_JSON_APPEND;
    // Read before the request changes: it tells whether there is earlier text to keep if encoding
    // fails.
    bool hadText = request->out_text && request->out_end && request->out_limit;
    TextBuffer out = TextBuffer::ofRequest(request);
    if (!append)
        out.truncate(0);
    // Taken after the truncation, so it is 0 when the old text is replaced.
    size_t start = out.size();

    bool named = member_name && *member_name;
    if (named) {
        writeString(out, member_name);
        out.put(':');
    }
    if (!encodeRecord(out, request->pool, record, type)) {
        // A failed append removes the member name as well and keeps the earlier text. Storing it
        // again also updates the request's pointers should the buffer have moved while growing.
        if (append && hadText) {
            out.truncate(start);
            out.storeInto(request);
        } else {
            // With nothing to keep, the pointers are cleared so that a caller testing `out_text`
            // finds no partial text.
            request->out_text = request->out_end = request->out_limit = nullptr;
        }
        return -1;
    }
    if (!named)
        out.put('\n');
    out.storeInto(request);
    // Name, colon and newline are included: an empty record counts 3 bytes unnamed and 6 with the
    // name a.
    size_t written = out.size() - start;
    // A size beyond the range of int is reported as INT_MAX, as a plain cast could turn it
    // negative and look like a failure.
    return written > size_t(INT_MAX) ? INT_MAX : int(written);
}
