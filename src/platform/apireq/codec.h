// Internals of the JSON-RPC codec shared by the request, encoder, decoder and server files:
// RapidJSON allocators backed by a request's pool, the growable output text, the bounded parse,
// and the error texts. Nothing here is exported.
#pragma once

#include <qoru/apireq.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#include <rapidjson/allocators.h>
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/writer.h>
#pragma GCC diagnostic pop

#include <cstddef>
#include <string>

namespace qoru::codec {

// ---- limits and texts ----------------------------------------------------------------------------

// Nesting of a whole message. Records nest a few levels and a JSON-text member at most
// kMaxJsonTextDepth below them, so this leaves room for both and keeps the parse stack small.
constexpr int kMaxDocumentDepth = 128;
// Nesting of the value of a JSON-text member, which is written back out by RapidJSON's Writer, a
// recursive walk.
constexpr int kMaxJsonTextDepth = 64;

// Every request is parsed with these: no recursion in the parser, UTF-8 checked, and nothing but
// white space after the first value (a text with more in it is not one request, and answering
// its first value alone would act on what the sender may not have meant).
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

namespace text {
constexpr const char* kParseError = "Parse error";
constexpr const char* kTooDeep = "nesting deeper than 128 levels";
constexpr const char* kNotAnObject = "Invalid Request: not a JSON object";
constexpr const char* kBadVersion = "Invalid Request: \"jsonrpc\" must be \"2.0\"";
constexpr const char* kBadMethod = "Invalid Request: \"method\" must be a string";
constexpr const char* kBadParams = "Invalid Request: \"params\" must be an object";
constexpr const char* kBadId = "Invalid Request: \"id\" must be a number or a string";
constexpr const char* kBadContext = "Invalid Request: \"context\" must be a string";
constexpr const char* kMethodNotFound = "Method not found";
constexpr const char* kInternalError = "Internal error";
constexpr const char* kInvalidParams = "Invalid params";
constexpr const char* kTopLevel = "the record"; // the path of the decoded object itself

// What is wrong with a member, after its path ("params.filters[0].topic must be a string").
constexpr const char* kMustBeObject = "must be an object";
constexpr const char* kMustBeObjectArray = "must be an array of objects";
constexpr const char* kMustBeString = "must be a string";
constexpr const char* kMustBeStringArray = "must be an array of strings";
constexpr const char* kMustBeBoolean = "must be a boolean";
constexpr const char* kMustBeEnumName = "must be an enumeration name";
constexpr const char* kUnknownEnumName = "names no value of its enumeration";
constexpr const char* kNotDateTime = "is not an RFC 3339 date-time";
constexpr const char* kBadText = "holds invalid UTF-8 or a NUL character";
constexpr const char* kJsonTextTooDeep = "nests deeper than 64 levels";

// What is wrong with a record being encoded, after the member's name and type (warnings).
constexpr const char* kNotOneJsonValue = "does not hold one complete JSON value";
constexpr const char* kInvalidUtf8 = "is not valid UTF-8 text";
constexpr const char* kInvalidUtf8Element = "holds a text that is not valid UTF-8";
constexpr const char* kUnnamedEnumValue = "holds a value that its enumeration does not name";

// Faults of a type descriptor (warnings; the request fails with -32603).
constexpr const char* kNoName = "has no name";
constexpr const char* kNoCount = "has no count member before it";
constexpr const char* kNoEnumMap = "has no enumeration map";
constexpr const char* kNoTypeDescriptor = "has no type descriptor";
constexpr const char* kUnknownKind = "has an unknown kind";
} // namespace text

// ---- allocators ----------------------------------------------------------------------------------

// A RapidJSON allocator that carves from an nb_pool. Nothing is freed one by one: the pool goes as
// a whole, so values never need their destructors (kNeedFree is false).
class PoolAllocator {
public:
    static const bool kNeedFree = false;

    // RapidJSON requires a default constructor; it is never used without a pool.
    PoolAllocator() = default;
    explicit PoolAllocator(nb_pool* pool)
        : m_pool(pool)
    {
    }

    void* Malloc(size_t size) { return size ? nb_malloc(m_pool, size) : nullptr; }
    void* Realloc(void* original, size_t, size_t newSize)
    {
        return newSize ? nb_realloc(m_pool, original, newSize) : nullptr;
    }
    static void Free(void*) {}

private:
    nb_pool* m_pool = nullptr;
};

// Working memory of parsers and writers: a buffer on the caller's stack first, then pool chunks.
using ScratchAllocator = rapidjson::MemoryPoolAllocator<PoolAllocator>;
constexpr size_t kScratchChunk = 16 * 1024;

using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, PoolAllocator, ScratchAllocator>;
using Value = Document::ValueType;

// ---- output text ---------------------------------------------------------------------------------

// A NUL-terminated text in pool memory that grows with nb_realloc, so that it usually grows in
// place. It is also a RapidJSON output stream.
class TextBuffer {
public:
    using Ch = char;

    explicit TextBuffer(nb_pool* pool)
        : m_pool(pool)
    {
    }
    // Continues the output text of `request`.
    static TextBuffer ofRequest(apireq* request);
    // Stores the text back into the output fields of `request`.
    void storeInto(apireq* request) const;

    void reserve(size_t extra);
    void put(char c)
    {
        if (!m_begin || m_limit - m_end < 2)
            reserve(1);
        *m_end++ = c;
        *m_end = '\0';
    }
    void append(const char* data, size_t length);
    void append(const char* text);
    // Drops everything after `size` bytes.
    void truncate(size_t size);

    size_t size() const { return m_begin ? size_t(m_end - m_begin) : 0; }
    // The text; reserves room when nothing has been written yet, so that it is never NULL.
    char* text();

    // RapidJSON output stream concept.
    void Put(char c) { put(c); }
    void Flush() {}

private:
    nb_pool* m_pool;
    char* m_begin = nullptr;
    char* m_end = nullptr;
    char* m_limit = nullptr;
};

// Writes `data` as a quoted JSON string. The text must be valid UTF-8.
void writeString(TextBuffer& out, const char* data, size_t length);
void writeString(TextBuffer& out, const char* text);

// ---- parsing -------------------------------------------------------------------------------------

// Whether a decoded string may be handed on: valid UTF-8 without NUL bytes. RapidJSON lets a lone
// low surrogate ("\udc00") through as invalid UTF-8 and keeps "\u0000" as a NUL byte.
bool isCleanText(const char* data, size_t length);
inline bool isCleanText(const Value& value)
{
    return isCleanText(value.GetString(), value.GetStringLength());
}

// A message parsed with kParseFlags and at most kMaxDocumentDepth levels. Its values live in the
// pool and stay valid until the pool is released, so decoded records may point into them; the
// object itself only carries the allocators and may live on the stack.
class ParsedText {
public:
    explicit ParsedText(nb_pool* pool);
    ParsedText(const ParsedText&) = delete;
    ParsedText& operator=(const ParsedText&) = delete;

    // False with `error` set (API_JSONRPC_ERROR, API_JSONRPC_PARSE_ERROR) when `text` is not JSON
    // or nests too deeply; root() is then unusable.
    bool parse(const char* text, size_t length, GError** error);
    const Value& root() const { return m_document; }

private:
    PoolAllocator m_allocator;
    alignas(std::max_align_t) char m_stackBuffer[2048];
    ScratchAllocator m_stackAllocator;
    Document m_document;
};

// Whether `text` holds exactly one complete JSON value (surrounding white space allowed).
bool isOneJsonValue(nb_pool* pool, const char* text, size_t length);

// Writes `value` as compact JSON, after checking that it nests at most `maxDepth` arrays or objects
// deep and that every string and key in it passes isCleanText. Nothing is written on failure.
enum class CompactResult { Written, TooDeep, BadText };
CompactResult writeCompact(TextBuffer& out, nb_pool* pool, const Value& value, int maxDepth);

// Looks a member up without asserting: NULL when `object` is no object or lacks it.
const Value* findMember(const Value& object, const char* name);

// ---- records -------------------------------------------------------------------------------------

// Encodes `record` of `type` as a JSON object (`{}` for a NULL record). False, with a warning
// naming the member, when the record holds something that cannot be written.
bool encodeRecord(TextBuffer& out, nb_pool* pool, const void* record, const api_type_info* type);

// Decodes the object `value` into a new record of `type` in `pool`. Member paths in error messages
// start with `root` ("params"); an empty root gives paths that start with the member name.
void* decodeRecord(nb_pool* pool, const Value& value, const api_type_info* type, const char* root, GError** error);

// ---- JSON-RPC answers ------------------------------------------------------------------------------

// Replaces the request's output text with the error answer of `code`; the id and context come
// from request->envelope (id null without one).
void buildErrorAnswer(apireq* request, int code, const char* message);

} // namespace qoru::codec
