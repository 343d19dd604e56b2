// The id and context of a request, read from its text (see request_envelope.h).
#include "request_envelope.h"

#include <glib.h>

namespace qoru::ws {

namespace {

// The four characters JSON allows between tokens. The C library's isspace would also take vertical
// tab and form feed.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A cursor over text it does not own. The token methods start at the cursor and move it past what
// they accept; after a failed token it may stand anywhere inside, so the caller has to give up, as
// readRequestEnvelope does. Only take() and literal() leave it in place on a mismatch.
class Scanner {
public:
    explicit Scanner(std::string_view text)
        : m_text(text)
    {
    }

    void skipSpace()
    {
        while (m_at < m_text.size() && isSpace(m_text[m_at]))
            ++m_at;
    }

    bool atEnd() const { return m_at >= m_text.size(); }
    // The '\0' returned at the end matches no token, so callers need no end check of their own. A
    // real NUL in the text is refused in the same way.
    char peek() const { return atEnd() ? '\0' : m_text[m_at]; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++m_at;
        return true;
    }
    size_t at() const { return m_at; }
    // A view into the scanned text, not a copy.
    std::string_view since(size_t start) const { return m_text.substr(start, m_at - start); }

    // A string token, checked as JSON wants it: no raw control characters, known escapes only.
    bool string()
    {
        if (!take('"'))
            return false;
        while (!atEnd()) {
            char c = m_text[m_at++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\')
                continue;
            char escaped = peek();
            // After a backslash that ends the text, this steps one past the end. peek() gave '\0'
            // then, which is no known escape, so the string is refused before the position is used
            // again.
            ++m_at;
            if (escaped == 'u') {
                for (int i = 0; i < 4; ++i) {
                    if (!isHex(peek()))
                        return false;
                    ++m_at;
                }
            } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }

    bool number()
    {
        size_t start = m_at;
        // Takes the run of characters a number can hold and then checks only how it starts:
        // `-12.5e3,` is taken up to the comma, while `+1` and `.5` are refused.
        while (!atEnd() && std::string_view("+-.eE0123456789").find(peek()) != std::string_view::npos)
            ++m_at;
        if (m_at == start)
            return false;
        char first = m_text[start];
        return first == '-' || (first >= '0' && first <= '9');
    }

    bool literal(std::string_view word)
    {
        // What follows the word is not looked at here: `nullx` passes, then fails in the caller,
        // which wants a comma or a closing brace next.
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    // An object or array, its brackets counted and its strings checked; what is inside is not
    // checked further, since only the top-level members are read.
    bool container()
    {
        // For `{"a":[1]}` the depth goes 1, 2, 1, 0, and the scan ends at the bracket that brings
        // it back to 0. A counter instead of recursion keeps deep nesting off the call stack.
        size_t depth = 0;
        while (!atEnd()) {
            char c = peek();
            // Strings are skipped as whole tokens so that a bracket inside one, as in `["]"]`, is
            // not counted.
            if (c == '"') {
                if (!string())
                    return false;
                continue;
            }
            ++m_at;
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                // Keeps the unsigned depth from wrapping below zero.
                if (depth == 0)
                    return false;
                if (--depth == 0)
                    return true;
            }
        }
        return false;
    }

    // None means that no valid value was found; Other covers true, false, objects and arrays.
    enum class Kind { None, String, Number, Null, Other };

    Kind value()
    {
        switch (peek()) {
        case '"':
            return string() ? Kind::String : Kind::None;
        case '{':
        case '[':
            return container() ? Kind::Other : Kind::None;
        case 't':
            return literal("true") ? Kind::Other : Kind::None;
        case 'f':
            return literal("false") ? Kind::Other : Kind::None;
        case 'n':
            return literal("null") ? Kind::Null : Kind::None;
        default:
            return number() ? Kind::Number : Kind::None;
        }
    }

private:
    std::string_view m_text;
    size_t m_at = 0;
};

} // namespace

std::optional<RequestEnvelope> readRequestEnvelope(std::string_view text)
{
    Scanner scanner(text);
    RequestEnvelope envelope;
    bool seenId = false;
    bool seenContext = false;
    scanner.skipSpace();
    if (!scanner.take('{'))
        return std::nullopt;
    scanner.skipSpace();
    // `{}` is accepted and gives an envelope with both members empty. After a comma the loop
    // requires another name, so `{"a":1,}` is refused.
    if (!scanner.take('}')) {
        do {
            scanner.skipSpace();
            size_t nameStart = scanner.at();
            if (!scanner.string())
                return std::nullopt;
            // The name keeps its quotes and escapes, which is why the comparisons below include
            // the quotes.
            std::string_view name = scanner.since(nameStart);
            scanner.skipSpace();
            if (!scanner.take(':'))
                return std::nullopt;
            scanner.skipSpace();
            size_t valueStart = scanner.at();
            Scanner::Kind kind = scanner.value();
            if (kind == Scanner::Kind::None)
                return std::nullopt;
            std::string_view value = scanner.since(valueStart);
            // The first of members of the same name counts.
            if (name == "\"id\"" && !seenId) {
                seenId = true;
                // The literal lives as long as the program; the other views point into `text`,
                // which therefore has to outlive the envelope.
                envelope.id = kind == Scanner::Kind::Other ? std::string_view("null") : value;
            } else if (name == "\"context\"" && !seenContext) {
                seenContext = true;
                // The scanner lets bytes from 0x80 up pass unchecked, so UTF-8 is verified here. A
                // context that fails stays empty, and a later one does not replace it, because the
                // member already counts as seen.
                if (kind == Scanner::Kind::String && g_utf8_validate(value.data(), gssize(value.size()), nullptr))
                    envelope.context = value;
            }
            scanner.skipSpace();
        } while (scanner.take(','));
        if (!scanner.take('}'))
            return std::nullopt;
    }
    scanner.skipSpace();
    // Anything but white space after the object refuses the whole text, as with `{} {}`.
    if (!scanner.atEnd())
        return std::nullopt;
    return envelope;
}

} // namespace qoru::ws
