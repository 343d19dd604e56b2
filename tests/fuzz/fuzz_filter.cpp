// Fuzz target: filter expressions, which clients control through their subscriptions. The parser
// must end and write only inside its text.
#include "notifications/filter_parser.h"

#include <cstddef>
#include <glib.h>

#include <cstdint>
#include <vector>

namespace {

class NullSink final : public qoru::notifications::FilterSink {
public:
    void addKey(const char*) override {}
    void addKeyValue(const char*, const char*) override {}
    void addOr() override {}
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
    NullSink sink;
    qoru::notifications::parseFilterExpression(text.data(), sink);
    return 0;
}
