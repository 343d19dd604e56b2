// The reconnection back-off: it doubles to its cap, every wait lies between half of its step and
// all of it, and a link that came up starts again from the first step.
#include "backoff.h"

#include <gtest/gtest.h>

using qorucli::bridge::Backoff;

namespace {

TEST(BridgeBackoff, DoublesToTheCapWithJitterAndStartsAgainAfterAReset)
{
    struct Case {
        const char* description;
        double unit;
        uint32_t waits[6];
    };
    const Case cases[] = {
        {"lowest draw: half of each step", 0.0, {50, 100, 200, 400, 500, 500}},
        {"highest draw: all of each step", 0.999999, {99, 199, 399, 799, 999, 999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Backoff backoff(100, 1000);
        for (uint32_t wait : c.waits)
            EXPECT_EQ(backoff.next(c.unit), wait);
        backoff.reset();
        EXPECT_EQ(backoff.next(c.unit), c.waits[0]);
    }
    Backoff many(100, 1000);
    for (int i = 0; i < 100; ++i)
        EXPECT_LE(many.next(0.5), 1000u) << "no overflow after many failures";
}

} // namespace
