// The event notifier with the real event system: filter expressions turned into subscriptions,
// events delivered from the dispatcher thread, and the end of a notifier while events flow.
#include <qoru/qoru.h>
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qoru::test::runUntil;

// Its address alone matters: it is given to notifications_init as host context and must come back
// as the request's user_data.
int gHostContext;

// What the notifier's callback saw, written on the dispatcher thread.
struct Received {
    // Guards topics and wrongRequests while callbacks run. The tests read wrongRequests without
    // it, but after the notifier has ended. The atomics need no lock.
    std::mutex mutex;
    std::vector<std::string> topics;
    int wrongRequests = 0;
    // Counts well-formed requests, and is raised after the topic is stored.
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    std::atomic<int> callsAfterFinish{0};

    // Polled by the test thread while the dispatcher thread appends, hence the lock.
    size_t size()
    {
        std::lock_guard lock(mutex);
        return topics.size();
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return topics;
    }
};

// The two contexts come by different ways: the Received as the second argument, the host context
// inside the request.
void onEvent(apireq* request, void* userData)
{
    auto* received = static_cast<Received*>(userData);
    // Checked before anything else, so that a late call counts even if its request is malformed.
    if (received->finished)
        ++received->callsAfterFinish;
    auto* notify = static_cast<_qoru__notify*>(request->request_data);
    std::lock_guard lock(received->mutex);
    // Exactly one notification is required, because element 0 is all that is read below. A request
    // that fails is counted and not recorded, so it also shows as a missing topic.
    if (request->user_data != &gHostContext || !notify || notify->__sizenotifications != 1) {
        ++received->wrongRequests;
        return;
    }
    received->topics.push_back(notify->notifications[0].topic);
    ++received->calls;
}

// A notifier that the test ends when it goes, as its owner would.
class Notifier {
public:
    Notifier(Received& received, const char* filter)
        : m_notifier(notifications_init(&gHostContext, onEvent, &received, filter))
    {
    }
    // Also covers a test that leaves early. A Received declared before its Notifier is destroyed
    // after it, so no callback meets a dead one.
    ~Notifier() { finish(); }
    // A copy would finish and free the same record a second time.
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    event_notifier* get() const { return m_notifier; }
    // Can be called again: the pointer is null afterwards, so the destructor does nothing after an
    // explicit finish().
    void finish()
    {
        if (!m_notifier)
            return;
        // First ends delivery and releases what the record holds; the record itself stays with the
        // owner and is freed next.
        notifications_done(m_notifier);
        g_free(m_notifier);
        m_notifier = nullptr;
    }

private:
    event_notifier* m_notifier;
};

// One event in the JSON input form; a bare topic is given as its path.
void send(const std::string& line)
{
    // "Device" becomes {"topic":"Device"}. Nothing is escaped, so a bare topic must be non-empty
    // and free of quotes and backslashes.
    std::string json = line.front() == '{' ? line : "{\"topic\":\"" + line + "\"}";
    GError* error = nullptr;
    event* ev = event_from_json(json.c_str(), -1, &error);
    // A failure returns from this helper alone; the calling test goes on.
    ASSERT_NE(ev, nullptr) << json << ": " << (error ? error->message : "");
    event_system_send(ev);
}

TEST(Notifier, FilterExpressionsSelectEvents)
{
    struct Row {
        const char* description;
        const char* filter;
        std::vector<std::string> sent; // the last one matches, so that waiting for it is enough
        // Topics as the callback gets them, without the prefix: "tns1:Device/tns1:Trigger" arrives
        // as "Device/Trigger". In that row "tns1:Device" is left out, since topic1=* asks for a
        // second level.
        std::vector<std::string> delivered;
    };
    const Row rows[] = {
        {"a value and a key only",
         "topic0=Device topic1=*",
         {"tns1:Device/tns1:Trigger", "tns1:Device", "tns1:VideoSource/tns1:Trigger", "tns1:Device/Marker"},
         {"tns1:Device/Trigger", "tns1:Device/Marker"}},
        {"two alternatives",
         "topic0=Device topic1=* | topic0=VideoSource",
         {"Device", "VideoSource/Motion", "Other", "Device/Marker"},
         {"VideoSource/Motion", "Device/Marker"}},
        {"blanks around pairs and bars", "   topic0=a   |\ttopic0=b  ", {"a", "c", "b"}, {"a", "b"}},
        {"a key that is not a topic level",
         "topic0=Device State=on",
         {R"({"topic":"Device","keys":[{"name":"State","value":"off"}]})", "Device",
          R"({"topic":"Device","keys":[{"name":"State","value":"on"}]})"},
         {"Device"}},
        {"a key without a value asks for the key",
         "topic0=Device State",
         {"Device", R"({"topic":"Device","keys":[{"name":"State","value":"x"}]})"},
         {"Device"}},
        {"a key without a value, then a further alternative",
         "topic0=Device State | topic0=Other",
         {"Device", R"({"topic":"Device","keys":[{"name":"State","value":"x"}]})", "Other"},
         {"Device", "Other"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        Received received;
        Notifier notifier(received, row.filter);
        for (const std::string& line : row.sent)
            send(line);
        // At least, not exactly: one event too many ends the wait and then shows in the
        // comparison, instead of as a timeout.
        EXPECT_TRUE(runUntil([&] { return received.size() >= row.delivered.size(); }));
        // Ends delivery before the results are read, so neither the topics nor the unlocked
        // wrongRequests can still change.
        notifier.finish();
        EXPECT_EQ(received.snapshot(), row.delivered);
        EXPECT_EQ(received.wrongRequests, 0);
    }
}

// The record as its owner sees it, before and after notifications_done.
TEST(Notifier, RecordFields)
{
    // A null filter must give the same record as an empty one.
    const char* filters[] = {"topic0=Device", "", nullptr};
    for (const char* filter : filters) {
        SCOPED_TRACE(filter ? filter : "(null)");
        Received received;
        event_notifier* notifier = notifications_init(&gHostContext, onEvent, &received, filter);
        ASSERT_NE(notifier, nullptr);
        EXPECT_NE(notifier->consumer, nullptr);
        ASSERT_NE(notifier->subscriptions, nullptr);
        // Two levels are checked, because the holder can exist with a null expression in it.
        EXPECT_NE(*notifier->subscriptions, nullptr) << "an empty filter is still subscribed, with no condition";
        EXPECT_EQ(notifier->host_context, &gHostContext);
        EXPECT_EQ(notifier->callback, onEvent);
        EXPECT_EQ(notifier->user_data, &received);

        // Clears the two pointers whose objects it releases and leaves the other fields and the
        // record alone.
        notifications_done(notifier);
        EXPECT_EQ(notifier->consumer, nullptr);
        EXPECT_EQ(notifier->subscriptions, nullptr);
        EXPECT_EQ(notifier->host_context, &gHostContext);
        EXPECT_EQ(notifier->callback, onEvent);
        EXPECT_EQ(notifier->user_data, &received);
        g_free(notifier);
    }
}

// An expression without conditions matches nothing: of two notifiers, only the one with a
// condition gets the events.
TEST(Notifier, EmptyFilterDeliversNothing)
{
    Received none;
    Received some;
    Notifier empty(none, "");
    Notifier device(some, "topic0=Device");
    send("Device");
    send("Device/Trigger");
    // The second notifier is the yardstick: its two events show that delivery has run. A condition
    // on topic0 matches deeper topics too, so "Device/Trigger" counts.
    EXPECT_TRUE(runUntil([&] { return some.size() == 2; }));
    empty.finish();
    EXPECT_EQ(none.calls, 0);
}

// What notifications_init returns when the event system gives no consumer: only the holder, with
// no expression. Finishing it is no programming error.
TEST(Notifier, NotifierWithoutConsumerCanBeFinished)
{
    auto* notifier = g_new0(event_notifier, 1);
    // One zeroed slot, so the holder is there and its expression is null. The consumer is null
    // from the zeroed record.
    notifier->subscriptions = g_new0(subscribe_expression*, 1);
    notifier->callback = onEvent;
    // A null consumer is accepted here because the holder exists. With both null, as after a first
    // notifications_done, the call aborts; see FinishedTwice.
    notifications_done(notifier);
    EXPECT_EQ(notifier->subscriptions, nullptr);
    g_free(notifier);
}

// Notifiers end, and their records are freed, while the dispatcher thread delivers to them: no
// callback runs once notifications_done has returned.
TEST(Notifier, FinishedWhileEventsAreDelivered)
{
    // Repeated because each round meets the dispatcher thread at a different moment.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Received received;
        event_notifier* notifier = notifications_init(&gHostContext, onEvent, &received, "topic0=Burst");
        std::atomic<bool> stop{false};
        std::thread producer([&] {
            // The upper limit ends the thread's work even if no event is ever delivered.
            for (int i = 0; i < 5000 && !stop; ++i)
                event_system_send(event_from_json(R"({"topic":"tns1:Burst/tns1:Now"})", -1, nullptr));
        });
        // Twenty callbacks show that delivery is in full flow before the notifier is ended.
        EXPECT_TRUE(runUntil([&] { return received.calls >= 20; }));
        notifications_done(notifier);
        // Set after notifications_done has returned and before the producer is told to stop, so
        // events keep coming while the record is ended and freed, and a callback starting later is
        // counted.
        received.finished = true;
        g_free(notifier);
        stop = true;
        // The thread uses stop by reference, and destroying a joinable std::thread ends the
        // program.
        producer.join();
        EXPECT_EQ(received.callsAfterFinish, 0);
        EXPECT_EQ(received.wrongRequests, 0);
    }
}

// ---- programming errors --------------------------------------------------------------------------

class NotifierDeathTest : public testing::Test {
protected:
    // This style starts the test program anew for the child instead of going on from a bare fork,
    // which would copy the calling thread alone and none of the others.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NotifierDeathTest, NoCallback)
{
    // The pattern holds the asserted expression itself, so renaming that parameter in the library
    // changes the expected text. The parentheses are escaped because it is a regular expression.
    EXPECT_DEATH(notifications_init(&gHostContext, nullptr, nullptr, "topic0=a"), "assertion failed: \\(callback\\)");
}

TEST_F(NotifierDeathTest, NoNotifier)
{
    EXPECT_DEATH(notifications_done(nullptr), "assertion failed: \\(event_notifier\\)");
}

TEST_F(NotifierDeathTest, FinishedTwice)
{
    // The block runs in the child process, so the parent has no notifier to clean up. The first
    // call clears the consumer, on which the second one aborts.
    EXPECT_DEATH(
        {
            Received received;
            event_notifier* notifier = notifications_init(&gHostContext, onEvent, &received, "topic0=a");
            notifications_done(notifier);
            notifications_done(notifier);
        },
        "assertion failed: \\(event_notifier->consumer\\)");
}

TEST_F(NotifierDeathTest, NoHolder)
{
    // With a real consumer set, the check for it passes and the missing holder is what aborts.
    EXPECT_DEATH(
        {
            event_notifier notifier = {};
            notifier.consumer = event_consumer_new("qoru");
            notifier.callback = onEvent;
            notifications_done(&notifier);
        },
        "assertion failed: \\(event_notifier->subscriptions\\)");
}

} // namespace
