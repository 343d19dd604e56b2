#include "filter_parser.h"

namespace qoru::notifications {

namespace {

// An escape: a backslash before a character that would otherwise be structure.
bool isEscape(const char* p)
{
    return *p == kFilterEscape && isFilterEscapable(p[1]);
}

char* skipBlanks(char* p)
{
    while (isFilterBlank(*p))
        ++p;
    return p;
}

// Undoes the escapes of [begin, end) in place and ends the text with a NUL character, at `end` at
// the latest. The character at `end` must have been read before.
char* cutOut(char* begin, char* end)
{
    char* out = begin;
    for (char* in = begin; in < end; ++in) {
        if (isEscape(in))
            ++in;
        *out++ = *in;
    }
    *out = '\0';
    return begin;
}

// Where the text at `p` stops being a key: at the first "=" (a key with a value), at a bar that
// follows a blank (keys without values, then a further alternative), or at the end. A bar at `p`
// itself is part of the key.
char* findKeyEnd(char* p)
{
    bool afterBlank = false;
    for (;; ++p) {
        if (isEscape(p)) {
            ++p;
            afterBlank = false;
            continue;
        }
        if (!*p || *p == kFilterEquals || (*p == kFilterBar && afterBlank))
            return p;
        afterBlank = isFilterBlank(*p);
    }
}

// Where a value that starts at `p` ends: at the first space, or at the end.
char* findValueEnd(char* p)
{
    for (; *p && *p != kFilterSpace; ++p) {
        if (isEscape(p))
            ++p;
    }
    return p;
}

// Hands on the keys without values in [p, end), separated by blanks; none at all is the empty
// key. `p` is not a blank.
void addBareKeys(char* p, char* end, FilterSink& sink)
{
    if (p == end) {
        *p = '\0';
        sink.addKeyValue(p, nullptr);
        return;
    }
    while (p < end) {
        char* key = p;
        while (p < end && !isFilterBlank(*p))
            p += isEscape(p) ? 2 : 1;
        char* next = p < end ? skipBlanks(p) : end;
        sink.addKeyValue(cutOut(key, p), nullptr);
        p = next;
    }
}

} // namespace

void parseFilterExpression(char* text, FilterSink& sink)
{
    char* p = text;
    while (*p) {
        p = skipBlanks(p);

        char* keyEnd = findKeyEnd(p);
        if (*keyEnd != kFilterEquals) {
            bool bar = *keyEnd == kFilterBar;
            addBareKeys(p, keyEnd, sink);
            if (!bar)
                return;
            sink.addOr();
            p = keyEnd + 1;
            continue;
        }

        char* value = keyEnd + 1;
        char* valueEnd = findValueEnd(value);
        bool last = !*valueEnd;
        bool keyOnly = valueEnd == value + 1 && *value == kFilterKeyOnly;
        const char* key = cutOut(p, keyEnd);
        if (keyOnly)
            sink.addKey(key);
        else
            sink.addKeyValue(key, cutOut(value, valueEnd));

        if (last)
            return;
        p = skipBlanks(valueEnd + 1);
        if (*p == kFilterBar) {
            sink.addOr();
            ++p;
        }
    }
}

} // namespace qoru::notifications
