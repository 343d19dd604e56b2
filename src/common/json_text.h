// Writing a JSON string: for the few texts made by hand rather than through the JSON codec (error
// messages, the page's session answer, the bridge's payloads).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qoru {

// `text` as a JSON string, with its quotes, appended to `out`. `text` must be UTF-8 already; only
// quotes, backslashes and control characters need escapes.
inline void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

} // namespace qoru
