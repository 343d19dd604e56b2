// Shared pieces of the JSON-RPC codec: the output text in pool memory, string quoting, the bounded
// parse of a message and the compact writing of embedded JSON values.
#include "codec.h"

#include <rapidjson/error/en.h>

#include <cstring>

namespace qoru::codec {

// ---- output text ---------------------------------------------------------------------------------

namespace {
// The first allocation gets at least this many bytes, so a short answer grows the text once at
// most.
constexpr size_t kMinTextCapacity = 256;
}

// Picks up the text only when all three pointers are set; otherwise it starts empty. The copy and
// the request then share the same memory, but growth moves only the copy's pointers, so storeInto
// has to follow any writing.
TextBuffer TextBuffer::ofRequest(apireq* request)
{
    TextBuffer out(request->pool);
    if (request->out_text && request->out_end && request->out_limit) {
        out.m_begin = request->out_text;
        out.m_end = request->out_end;
        out.m_limit = request->out_limit;
    }
    return out;
}

void TextBuffer::storeInto(apireq* request) const
{
    request->out_text = m_begin;
    request->out_end = m_end;
    request->out_limit = m_limit;
}

// Makes room for `extra` more bytes plus the closing NUL. The comparison is strict to keep that
// last byte: with capacity 256 and 200 used, 55 more fit, while 56 more grow the buffer to 512.
void TextBuffer::reserve(size_t extra)
{
    size_t used = size();
    size_t capacity = m_begin ? size_t(m_limit - m_begin) : 0;
    if (m_begin && capacity - used > extra)
        return;
    // Keeps the sum below from wrapping around; g_error ends the process, so callers have no
    // failure to handle.
    if (extra > G_MAXSIZE / 2 - used)
        g_error("JSON text too large");
    // Doubling keeps the number of reallocations small when a long text is put together from many
    // small pieces.
    size_t wanted = MAX(MAX(used + extra + 1, capacity * 2), kMinTextCapacity);
    m_begin = static_cast<char*>(nb_realloc(m_pool, m_begin, wanted));
    // The block may have moved, so both pointers are rebuilt from the saved length; a pointer
    // taken from text() earlier must not be used after this.
    m_end = m_begin + used;
    m_limit = m_begin + wanted;
    *m_end = '\0';
}

void TextBuffer::append(const char* data, size_t length)
{
    // Runs for a zero length too, so that m_end points into a real block before the copy and the
    // NUL.
    reserve(length);
    std::memcpy(m_end, data, length);
    m_end += length;
    *m_end = '\0';
}

void TextBuffer::append(const char* text)
{
    append(text, std::strlen(text));
}

// Only ever shortens, and keeps the capacity for later writes.
void TextBuffer::truncate(size_t size)
{
    if (!m_begin || size >= this->size())
        return;
    m_end = m_begin + size;
    *m_end = '\0';
}

char* TextBuffer::text()
{
    if (!m_begin)
        reserve(0);
    return m_begin;
}

void writeString(TextBuffer& out, const char* data, size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    // Covers both quotes and a text without escapes; each escape makes the text longer, and append
    // then grows the buffer as needed.
    out.reserve(length + 2);
    out.put('"');
    size_t plain = 0; // start of the run of bytes copied as they are
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        // Bytes from 0x80 up pass as well, so multi-byte UTF-8 sequences are copied unchanged.
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // The pending run goes out before the escape to keep the order. For a"b the quote at index
        // 1 flushes a, writes \" and sets `plain` to 2; the append after the loop then adds b.
        out.append(data + plain, i - plain);
        plain = i + 1;
        // Sized for the longest escape, six characters, and a NUL; the zero fill lets strlen find
        // the length of the shorter ones.
        char escape[7] = {'\\', 0, 0, 0, 0, 0, 0};
        switch (c) {
        case '"':
            escape[1] = '"';
            break;
        case '\\':
            escape[1] = '\\';
            break;
        case '\b':
            escape[1] = 'b';
            break;
        case '\f':
            escape[1] = 'f';
            break;
        case '\n':
            escape[1] = 'n';
            break;
        case '\r':
            escape[1] = 'r';
            break;
        case '\t':
            escape[1] = 't';
            break;
        default:
            escape[1] = 'u';
            escape[2] = '0';
            escape[3] = '0';
            escape[4] = kHex[c >> 4];
            escape[5] = kHex[c & 0xf];
            break;
        }
        out.append(escape, std::strlen(escape));
    }
    out.append(data + plain, length - plain);
    out.put('"');
}

void writeString(TextBuffer& out, const char* text)
{
    writeString(out, text, std::strlen(text));
}

// ---- parsing -------------------------------------------------------------------------------------

bool isCleanText(const char* data, size_t length)
{
    // With an explicit length g_utf8_validate_len also refuses NUL bytes.
    return g_utf8_validate_len(data, length, nullptr);
}

namespace {

// Passes every event on to `Handler` and stops the parse once arrays and objects nest deeper than
// the limit, before the DOM or the parser's stack grows with them.
template <typename Handler> class DepthLimiter {
public:
    using Ch = char;

    DepthLimiter(Handler& handler, int limit)
        : m_handler(handler)
        , m_limit(limit)
    {
    }
    bool tooDeep() const { return m_tooDeep; }

    bool Null() { return m_handler.Null(); }
    bool Bool(bool b) { return m_handler.Bool(b); }
    bool Int(int i) { return m_handler.Int(i); }
    bool Uint(unsigned i) { return m_handler.Uint(i); }
    bool Int64(int64_t i) { return m_handler.Int64(i); }
    bool Uint64(uint64_t i) { return m_handler.Uint64(i); }
    bool Double(double d) { return m_handler.Double(d); }
    bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) { return m_handler.RawNumber(s, n, copy); }
    bool String(const Ch* s, rapidjson::SizeType n, bool copy) { return m_handler.String(s, n, copy); }
    bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return m_handler.Key(s, n, copy); }
    // enter() comes first, so the handler never sees the start of a level beyond the limit.
    bool StartObject() { return enter() && m_handler.StartObject(); }
    bool EndObject(rapidjson::SizeType n)
    {
        --m_depth;
        return m_handler.EndObject(n);
    }
    bool StartArray() { return enter() && m_handler.StartArray(); }
    bool EndArray(rapidjson::SizeType n)
    {
        --m_depth;
        return m_handler.EndArray(n);
    }

private:
    bool enter()
    {
        // With a limit of 128 the 128th open level still passes and the 129th returns false, which
        // makes the reader stop. The depth is not restored then, as no further events follow.
        if (++m_depth <= m_limit)
            return true;
        // Kept apart from the reader's result, which reports just that the handler ended the parse
        // and not why.
        m_tooDeep = true;
        return false;
    }

    Handler& m_handler;
    int m_limit;
    int m_depth = 0;
    bool m_tooDeep = false;
};

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ScratchAllocator>;

// Feeds the document from a bounded parse (GenericDocument::Populate keeps the document's own
// bookkeeping of the root value).
struct LimitedParse {
    const char* text;
    size_t length;
    ScratchAllocator* readerStack;
    rapidjson::ParseResult result;
    bool tooDeep = false;

    // Populate calls this with the document as the event handler. It takes over the root value
    // only on true, so a failed parse must return false; the outcome stays in `result` and
    // `tooDeep` for the caller to read afterwards.
    bool operator()(Document& document)
    {
        rapidjson::MemoryStream stream(text, length);
        Reader reader(readerStack);
        DepthLimiter<Document> limiter(document, kMaxDocumentDepth);
        result = reader.Parse<kParseFlags>(stream, limiter);
        tooDeep = limiter.tooDeep();
        return !result.IsError();
    }
};

} // namespace

// The initializers depend on the declaration order of the members: the stack allocator uses the
// buffer and the pool allocator, and the document uses both allocators.
ParsedText::ParsedText(nb_pool* pool)
    : m_allocator(pool)
    , m_stackAllocator(m_stackBuffer, sizeof m_stackBuffer, kScratchChunk, &m_allocator)
    , m_document(&m_allocator, 1024, &m_stackAllocator)
{
}

bool ParsedText::parse(const char* text, size_t length, GError** error)
{
    // The reader's own stack is needed only during the parse, so it can be local, unlike the
    // document's stack allocator, which is a member.
    alignas(std::max_align_t) char readerBuffer[1024];
    ScratchAllocator readerStack(readerBuffer, sizeof readerBuffer, kScratchChunk, &m_allocator);
    // A NULL text is parsed as an empty one whatever its length, and ends in a parse error.
    LimitedParse parse{text ? text : "", text ? length : 0, &readerStack, {}, false};
    m_document.Populate(parse);
    if (!parse.result.IsError())
        return true;
    // After a stop by the depth limit RapidJSON's own text would only speak of a handler error, so
    // the real reason is put in its place.
    const char* reason = parse.tooDeep ? text::kTooDeep : rapidjson::GetParseError_En(parse.result.Code());
    g_set_error(error, API_JSONRPC_ERROR, API_JSONRPC_PARSE_ERROR, "%s at byte %" G_GSIZE_FORMAT ": %s",
                text::kParseError, parse.result.Offset(), reason);
    return false;
}

// Checks the syntax alone: the handler accepts every event and builds no values. An empty text
// fails, and so does "1 2", because kParseFlags does not let the parser stop after the first
// value.
bool isOneJsonValue(nb_pool* pool, const char* text, size_t length)
{
    PoolAllocator chunks(pool);
    alignas(std::max_align_t) char buffer[1024];
    ScratchAllocator stack(buffer, sizeof buffer, kScratchChunk, &chunks);
    Reader reader(&stack);
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::MemoryStream stream(text, length);
    return !reader.Parse<kParseFlags>(stream, handler).IsError();
}

namespace {

// Walks the value recursively and returns the first problem found; Written here means that the
// value may be written. `depthLeft` is the number of array or object levels still allowed: with 0
// a string or number passes but [] is TooDeep, with 1 [1] passes and [[1]] does not.
CompactResult checkValue(const Value& value, int depthLeft)
{
    if (value.IsString())
        return isCleanText(value) ? CompactResult::Written : CompactResult::BadText;
    if (value.IsArray()) {
        if (depthLeft == 0)
            return CompactResult::TooDeep;
        for (const Value& element : value.GetArray()) {
            CompactResult result = checkValue(element, depthLeft - 1);
            if (result != CompactResult::Written)
                return result;
        }
        return CompactResult::Written;
    }
    if (value.IsObject()) {
        if (depthLeft == 0)
            return CompactResult::TooDeep;
        for (const auto& member : value.GetObject()) {
            if (!isCleanText(member.name))
                return CompactResult::BadText;
            CompactResult result = checkValue(member.value, depthLeft - 1);
            if (result != CompactResult::Written)
                return result;
        }
    }
    // Reached by objects whose members all passed, and by numbers, booleans and null, which hold
    // neither text nor levels.
    return CompactResult::Written;
}

} // namespace

CompactResult writeCompact(TextBuffer& out, nb_pool* pool, const Value& value, int maxDepth)
{
    // Has to come before the writer, which puts its output straight into `out` and recurses once
    // per level; the check bounds that recursion.
    CompactResult checked = checkValue(value, maxDepth);
    if (checked != CompactResult::Written)
        return checked;

    PoolAllocator chunks(pool);
    alignas(std::max_align_t) char buffer[1024];
    ScratchAllocator stack(buffer, sizeof buffer, kScratchChunk, &chunks);
    rapidjson::Writer<TextBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, ScratchAllocator> writer(out, &stack);
    // `out` may already hold text from the caller, so a failure rolls back to this size and not to
    // zero.
    size_t start = out.size();
    if (!value.Accept(writer)) {
        // Only numbers the parser cannot produce (NaN, infinities) make the writer fail.
        out.truncate(start);
        return CompactResult::BadText;
    }
    return CompactResult::Written;
}

// A member whose value is JSON null still gives a non-NULL pointer, so callers can tell it from an
// absent one.
const Value* findMember(const Value& object, const char* name)
{
    if (!object.IsObject())
        return nullptr;
    auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

} // namespace qoru::codec
