// qorud's lines about single connections (opened, subscribed, unsubscribed, closed), rate-limited
// by the rule of the library's lines about limits (burst_limit.h).
#pragma once

#include "burst_limit.h"

namespace qorud {

class LineRateLimit : public qoru::BurstLimit {
public:
    explicit LineRateLimit(Writer writer, int64_t windowMicroseconds = kWindowMicroseconds,
                           Clock clock = g_get_monotonic_time)
        : BurstLimit(std::move(writer), "connection lines", windowMicroseconds, clock)
    {
    }
};

} // namespace qorud
