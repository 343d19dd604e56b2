#include "filter_parser.h"

#include <cstring>

namespace qoru::notifications {

namespace {

constexpr char kSpace = ' ';
constexpr char kBar = '|';
constexpr const char* kKeyOnly = "*";

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

char* skipBlanks(char* p)
{
    while (isBlank(*p))
        ++p;
    return p;
}

// The bar that separates alternatives, when it stands in a key: one that follows a blank. A key
// given without a value is written with no "=" of its own, so the key scan would otherwise run on
// into the next alternative ("k | topic0=B" would be the key "k | topic0").
char* findAlternativeBar(char* p, const char* end)
{
    for (char* bar = p + 1; bar < end; ++bar) {
        if (*bar == kBar && isBlank(bar[-1]))
            return bar;
    }
    return nullptr;
}

// Cuts the blanks off the end of a key that ends at `end`.
void cutTrailingBlanks(char* key, char* end)
{
    while (end > key && isBlank(end[-1]))
        --end;
    *end = '\0';
}

} // namespace

void parseFilterExpression(char* text, FilterSink& sink)
{
    char* p = text;
    while (*p) {
        p = skipBlanks(p);

        char* equals = std::strchr(p, '=');
        if (char* bar = findAlternativeBar(p, equals ? equals : p + std::strlen(p))) {
            // A key without a value, then the next alternative.
            cutTrailingBlanks(p, bar);
            sink.addKeyValue(p, nullptr);
            sink.addOr();
            p = bar + 1;
            continue;
        }
        if (!equals) {
            // A key without a value: the whole rest, as it stands.
            sink.addKeyValue(p, nullptr);
            char* space = std::strchr(p, kSpace);
            if (!*p || !space)
                return;
            p = space + 1;
            continue;
        }

        char* key = p;
        *equals = '\0';
        char* value = equals + 1;
        char* space = std::strchr(value, kSpace);
        if (space)
            *space = '\0';

        if (std::strcmp(value, kKeyOnly) == 0)
            sink.addKey(key);
        else
            sink.addKeyValue(key, value);

        if (!space)
            return;
        p = skipBlanks(space + 1);
        if (*p == kBar) {
            sink.addOr();
            ++p;
        }
    }
}

} // namespace qoru::notifications
