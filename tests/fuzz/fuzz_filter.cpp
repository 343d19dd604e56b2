// Fuzz target: filter expressions, which clients control through their subscriptions. The parser
// must end, write only inside its text, and hand on no more than its text: the sink keeps a copy
// of every key and value, as the event system does, so that a parser that handed on a rest again
// and again would show as time and memory, and the total is checked against the input.
#include "notifications/filter_parser.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class KeepingSink final : public qoru::notifications::FilterSink {
public:
    void addKey(const char* key) override { keep(key); }
    void addKeyValue(const char* key, const char* value) override
    {
        keep(key);
        if (value)
            keep(value);
    }
    void addOr() override { m_kept.emplace_back(); }

    size_t total() const { return m_total; }

private:
    void keep(const char* text)
    {
        m_kept.emplace_back(text);
        m_total += m_kept.back().size();
    }

    std::vector<std::string> m_kept;
    size_t m_total = 0;
};

} // namespace

// A GLib critical is a programming error that the input provoked: fail on it.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    KeepingSink sink;
    qoru::notifications::parseFilterExpression(text.data(), sink);
    // The keys and values are parts of the text that do not overlap.
    if (sink.total() > size)
        std::abort();
    return 0;
}
