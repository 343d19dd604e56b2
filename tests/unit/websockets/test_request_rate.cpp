// The request rate's token bucket: a burst of two seconds' worth, refills with time and never past
// the burst, refusals until a peer's run of them is as long as the burst (then close), and no
// bound at a rate of 0.
#include "websockets/request_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Verdict = qoru::ws::RequestRate::Verdict;

constexpr int64_t kSecond = 1000000;

struct Step {
    int64_t at;      // microseconds
    unsigned count;  // requests at that time
    Verdict verdict; // what each of them gets
};

struct Case {
    const char* description;
    unsigned rate;
    std::vector<Step> steps;
};

TEST(RequestRate, AdmitsABurstThenTheRate)
{
    const Case cases[] = {
        {"the first burst is two seconds' worth", 10, {{0, 20, Verdict::Admit}, {0, 1, Verdict::Refuse}}},
        {"time refills the bucket at the rate",
         10,
         {{0, 20, Verdict::Admit}, {kSecond / 10, 1, Verdict::Admit}, {kSecond / 10, 1, Verdict::Refuse}}},
        {"never more than the burst, however long the pause",
         10,
         {{0, 20, Verdict::Admit}, {3600 * kSecond, 20, Verdict::Admit}, {3600 * kSecond, 1, Verdict::Refuse}}},
        {"as many refusals in a row as the burst close",
         10,
         {{0, 20, Verdict::Admit}, {0, 19, Verdict::Refuse}, {0, 1, Verdict::Close}}},
        {"an admitted request ends the run of refusals",
         10,
         {{0, 20, Verdict::Admit},
          {0, 19, Verdict::Refuse},
          {kSecond / 10, 1, Verdict::Admit},
          {kSecond / 10, 19, Verdict::Refuse},
          {kSecond / 10, 1, Verdict::Close}}},
        {"a steady peer over the rate is refused, not closed",
         10,
         {{0, 20, Verdict::Admit},
          {kSecond, 10, Verdict::Admit},
          {kSecond, 15, Verdict::Refuse},
          {2 * kSecond, 10, Verdict::Admit},
          {2 * kSecond, 15, Verdict::Refuse}}},
        {"rate 0 admits everything", 0, {{0, 100000, Verdict::Admit}}},
        {"a rate near the top of unsigned does not overflow",
         4000000000u,
         {{0, 1000, Verdict::Admit}, {24 * 3600 * kSecond, 1000, Verdict::Admit}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        qoru::ws::RequestRate rate;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            unsigned other = 0;
            for (unsigned n = 0; n < step.count; ++n)
                other += rate.take(c.rate, step.at) != step.verdict;
            EXPECT_EQ(other, 0u) << "step " << i;
        }
    }
}

} // namespace
