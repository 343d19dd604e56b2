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

} // namespace

void parseFilterExpression(char* text, FilterSink& sink)
{
    char* p = text;
    while (*p) {
        p = skipBlanks(p);

        char* equals = std::strchr(p, '=');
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
