// The rate limit of qorud's connection lines: bursts followed by silence are ten lines and one
// summary that its timer writes by itself; a line after an ended window comes after its summary.
#include "line_rate_limit.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qoru::test::runUntil;
using qorud::LineRateLimit;

namespace {

// A short window, so that the timer's summary comes soon.
constexpr int64_t kWindow = 100 * 1000;

struct Written {
    std::vector<std::string> lines;
    LineRateLimit::Writer writer()
    {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

TEST(LineRateLimit, BurstsFollowedBySilenceAreSummedUpByTheTimer)
{
    struct Case {
        const char* description;
        std::vector<const char*> kinds; // one line each, in one burst
        size_t written;
        std::string summary; // "" when none is due
    };
    const Case cases[] = {
        {"under the limit", {"opened", "closed"}, 2, ""},
        {"exactly the limit", std::vector<const char*>(10, "opened"), 10, ""},
        {"one over", std::vector<const char*>(11, "closed"), 10,
         "1 more connection lines in the last second (closed 1)"},
        {"kinds counted apart",
         {"opened", "opened", "opened", "opened", "opened", "opened", "opened", "opened", "opened", "opened", "opened",
          "subscribed", "subscribed", "closed"},
         10,
         "4 more connection lines in the last second (closed 1, opened 1, subscribed 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Written written;
        LineRateLimit limit(written.writer(), kWindow);
        for (size_t i = 0; i < c.kinds.size(); ++i)
            limit.write(c.kinds[i], "line " + std::to_string(i));
        ASSERT_EQ(written.lines.size(), c.written);
        EXPECT_EQ(written.lines.back(), "line " + std::to_string(c.written - 1));
        if (c.summary.empty()) {
            // Nothing is held, so nothing comes after the window either.
            EXPECT_FALSE(runUntil([&] { return written.lines.size() > c.written; }, 3 * kWindow / 1000));
            continue;
        }
        // Silence: the summary comes by itself, once.
        ASSERT_TRUE(runUntil([&] { return written.lines.size() > c.written; }));
        EXPECT_EQ(written.lines.back(), c.summary);
        EXPECT_FALSE(runUntil([&] { return written.lines.size() > c.written + 1; }, 3 * kWindow / 1000));

        // The next burst opens a window of its own.
        written.lines.clear();
        for (int i = 0; i < 12; ++i)
            limit.write("opened", "again " + std::to_string(i));
        EXPECT_EQ(written.lines.size(), 10u);
        ASSERT_TRUE(runUntil([&] { return written.lines.size() == 11; }));
        EXPECT_EQ(written.lines.back(), "2 more connection lines in the last second (opened 2)");
    }
}

// The time the next test's limiter sees.
int64_t fakeNow = 0;
int64_t fakeClock()
{
    return fakeNow;
}

TEST(LineRateLimit, ALineAfterTheWindowComesAfterItsSummary)
{
    Written written;
    fakeNow = g_get_monotonic_time();
    LineRateLimit limit(written.writer(), kWindow, fakeClock);
    for (int i = 0; i < 13; ++i)
        limit.write("closed", "closed " + std::to_string(i));
    // The window ends before its timer has run (the main loop is busy elsewhere).
    fakeNow += kWindow;
    limit.write("opened", "opened late");
    ASSERT_EQ(written.lines.size(), 12u);
    EXPECT_EQ(written.lines[10], "3 more connection lines in the last second (closed 3)");
    EXPECT_EQ(written.lines[11], "opened late");
    // The timer of the ended window writes nothing more.
    EXPECT_FALSE(runUntil([&] { return written.lines.size() > 12; }, 3 * kWindow / 1000));
}

TEST(LineRateLimit, FlushWritesWhatIsHeldAtOnce)
{
    Written written;
    LineRateLimit limit(written.writer(), kWindow);
    for (int i = 0; i < 15; ++i)
        limit.write("closed", "closed " + std::to_string(i));
    limit.flush();
    ASSERT_EQ(written.lines.size(), 11u);
    EXPECT_EQ(written.lines.back(), "5 more connection lines in the last second (closed 5)");
    // After a flush a new window opens with the next line.
    limit.write("opened", "opened after");
    EXPECT_EQ(written.lines.back(), "opened after");
}

} // namespace
