// The metrics' text: label values escaped as the Prometheus text format says, a gauge registered
// again replacing the first, every limit counted where it acts (also when its line is held back),
// and qoru_get_metric reading what the text says.
#include "limits/limit_log.h"
#include "limits/metrics.h"
#include "test_support.h"

#include <qoru/qoru.h>

#include <gtest/gtest.h>

#include <string>

using qoru::limits::Limit;
namespace metrics = qoru::metrics;

namespace {

// A gauge's reading function takes no arguments, so the label value reaches oneLabelled through
// this global. The test changes it between calls of prometheusText without registering again,
// which works only if the gauge is read anew for each text.
std::string gLabel;
metrics::Samples oneLabelled()
{
    return {{gLabel, 7}};
}
// The empty label goes with a gauge registered with a null label name: its line is written without
// braces, as "qoru_test_replaced 4".
metrics::Samples three()
{
    return {{"", 3}};
}
metrics::Samples four()
{
    return {{"", 4}};
}

TEST(MetricsTest, LabelValuesAreEscaped)
{
    struct Case {
        const char* value;
        const char* written;
    };
    const Case cases[] = {
        {"plain", "qoru_test_labelled{kind=\"plain\"} 7\n"},
        {"a\"b", "qoru_test_labelled{kind=\"a\\\"b\"} 7\n"},
        {"back\\slash", "qoru_test_labelled{kind=\"back\\\\slash\"} 7\n"},
        {"two\nlines", "qoru_test_labelled{kind=\"two\\nlines\"} 7\n"},
    };
    metrics::registerGauge({"qoru_test_labelled", "A test gauge.", "kind", oneLabelled});
    for (const Case& c : cases) {
        gLabel = c.value;
        EXPECT_NE(metrics::prometheusText().find(c.written), std::string::npos) << c.value;
    }
}

TEST(MetricsTest, AGaugeRegisteredAgainReplacesTheFirst)
{
    metrics::registerGauge({"qoru_test_replaced", "A test gauge.", nullptr, three});
    metrics::registerGauge({"qoru_test_replaced", "A test gauge.", nullptr, four});
    std::string text = metrics::prometheusText();
    EXPECT_NE(text.find("qoru_test_replaced 4\n"), std::string::npos);
    EXPECT_EQ(text.find("qoru_test_replaced 3\n"), std::string::npos);
    // The first and the last position of the TYPE line agree, so a second registration has not
    // added a second header for the same name.
    EXPECT_EQ(text.find("# TYPE qoru_test_replaced gauge\n"), text.rfind("# TYPE qoru_test_replaced gauge\n"));
}

TEST(MetricsTest, EveryActionOfALimitIsCountedThoughItsLinesAreHeldBack)
{
    double before = 0;
    // The counters belong to the whole process and other tests may have raised them, so the test
    // compares differences: 50 calls must raise both totals by 50, whatever they held before.
    ASSERT_EQ(qoru_get_metric("qoru_limit_actions_total", "max-subscription-alternatives", &before), 1);
    double refusedBefore = 0;
    ASSERT_EQ(qoru_get_metric("qoru_refusals_total", "max-subscription-alternatives", &refusedBefore), 1);
    // One connection, again and again: the log writes one line per window, the count takes all.
    for (int i = 0; i < 50; ++i)
        qoru::limits::logLimit(Limit::MaxSubscriptionAlternatives, {7, "127.0.0.1:1"});
    double after = 0;
    ASSERT_EQ(qoru_get_metric("qoru_limit_actions_total", "max-subscription-alternatives", &after), 1);
    EXPECT_EQ(after - before, 50);
    double refused = 0;
    ASSERT_EQ(qoru_get_metric("qoru_refusals_total", "max-subscription-alternatives", &refused), 1);
    EXPECT_EQ(refused - refusedBefore, 50);
}

TEST(MetricsTest, UnknownNamesAndLabelsAreNotRead)
{
    // Reading returns 0 for an unknown name, an unknown label, a null name, and for null label and
    // result pointers together. The last call, with an empty label, succeeds on the same metric,
    // which shows that qoru_events_total itself exists.
    double value = -1;
    EXPECT_EQ(qoru_get_metric("qoru_no_such_metric", nullptr, &value), 0);
    EXPECT_EQ(qoru_get_metric("qoru_events_total", "a label it has not", &value), 0);
    EXPECT_EQ(qoru_get_metric(nullptr, nullptr, &value), 0);
    EXPECT_EQ(qoru_get_metric("qoru_events_total", nullptr, nullptr), 0);
    EXPECT_EQ(qoru_get_metric("qoru_events_total", "", &value), 1);
}

} // namespace
