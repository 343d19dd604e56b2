// The state store and initial state: instances kept, replaced, removed and bounded; the library's
// own filter matching against the event system's; and the hand-over from the snapshot to live
// events while events are sent from another thread as fast as it can (runs under
// ThreadSanitizer).
#include <qoru/qoru.h>
#include "glib_ptr.h"
#include "library_fixture.h"
#include "notifications/event_tracker.h"
#include "notifications/expression_sink.h"
#include "notifications/filter_match.h"
#include "notifications/initial_state.h"
#include "notifications/notifications_internal.h"
#include "notifications/state_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qoru::notifications;
using qoru::test::runUntil;

// Lets a unique_ptr release an event through event_free. It suits events the test keeps for
// itself; those given to event_system_send are not wrapped in it.
struct EventDeleter {
    void operator()(event* ev) const { event_free(ev); }
};
using Event = std::unique_ptr<event, EventDeleter>;

// One item for makeEvent. The tag sets the item's role, such as onvif-source or onvif-data; a null
// tag adds the item without a role.
struct Key {
    const char* name;
    const char* value;
    const char* tag; // or null
};

// A property event on topic0/topic1 with the given keys.
event* makeEvent(const char* topic0, const char* topic1, std::vector<Key> keys, bool deletion = false,
                 bool property = true)
{
    event* ev = event_new();
    event_add_key(ev, "topic0", "tns1", topic0, EVENT_TYPE_STRING);
    // A null topic1 leaves the key out altogether, which is not the same as a key holding an empty
    // string. The filter test needs both kinds: one event without topic1 and one whose topic0 is
    // "".
    if (topic1)
        event_add_key(ev, "topic1", "tns1", topic1, EVENT_TYPE_STRING);
    // The tag call finds its key by name, so it comes after the key has been added.
    for (const Key& key : keys) {
        event_add_key(ev, key.name, nullptr, key.value, EVENT_TYPE_STRING);
        if (key.tag)
            event_add_key_tag(ev, key.name, key.tag);
    }
    event_set_property(ev, property);
    // This tag on the event as a whole is what separates a deletion from a change; the items are
    // the same in both.
    if (deletion)
        event_add_tag(ev, "onvif-delete");
    return ev;
}

// Token is the source item and so names the instance, while State is data. input("1", "on") and
// input("1", "off") are therefore two states of one instance.
event* input(const char* token, const char* state, bool deletion = false)
{
    return makeEvent("Device", "Input", {{"Token", token, "onvif-source"}, {"State", state, "onvif-data"}}, deletion);
}

// ---- the store ----------------------------------------------------------------------------------

// The (token, state) of every kept event, oldest change first.
std::vector<std::pair<std::string, std::string>> contents(const StateStore& store)
{
    std::vector<std::pair<std::string, std::string>> kept;
    // Both values go straight into a std::string, which cannot be built from null, so this suits
    // only events with Token and State, as input() makes them. The order of all() is kept, so
    // comparing the result checks the order too.
    for (const NumberedEventRef& one : store.all())
        kept.emplace_back(event_get_value(one->ev, "Token"), event_get_value(one->ev, "State"));
    return kept;
}

// Feeds each row's events into a fresh store and compares the whole contents after every step, so
// a wrong order or a leftover instance shows at the step that caused it.
TEST(StateStore, KeepsTheLastEventOfEachInstance)
{
    using Kept = std::vector<std::pair<std::string, std::string>>;
    struct Step {
        event* ev;
        Kept after;
        // How many instances the bound pushed out in this step. A removal by a deletion event does
        // not count: those steps expect 0 too.
        size_t dropped = 0;
    };
    const struct {
        const char* description;
        // 0 stands for no bound: the first two rows keep two instances with it and expect nothing
        // dropped.
        size_t max;
        // In the bounded row, 1 arrives before 2 but changes again, which moves it behind 2. When
        // 3 comes with a bound of 2, it is therefore 2 that goes, leaving 1 and 3. The last step
        // changes 3, which is already kept, so nothing is dropped.
        std::vector<Step> steps;
    } rows[] = {
        {"a later event replaces, and its instance becomes the newest",
         0,
         {{input("1", "on"), {{"1", "on"}}},
          {input("2", "on"), {{"1", "on"}, {"2", "on"}}},
          {input("1", "off"), {{"2", "on"}, {"1", "off"}}}}},
        {"a DELETED event removes its instance, and one of an unknown instance changes nothing",
         0,
         {{input("1", "on"), {{"1", "on"}}},
          {input("2", "on"), {{"1", "on"}, {"2", "on"}}},
          {input("1", "off", true), {{"2", "on"}}},
          {input("3", "off", true), {{"2", "on"}}},
          {input("1", "on"), {{"2", "on"}, {"1", "on"}}}}},
        {"past the bound the instance changed longest ago goes",
         2,
         {{input("1", "on"), {{"1", "on"}}},
          {input("2", "on"), {{"1", "on"}, {"2", "on"}}},
          {input("1", "off"), {{"2", "on"}, {"1", "off"}}},
          {input("3", "on"), {{"1", "off"}, {"3", "on"}}, 1},
          {input("3", "off"), {{"1", "off"}, {"3", "off"}}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        StateStore store;
        uint64_t seq = 0;
        for (const Step& step : row.steps) {
            // The event passes to the NumberedEvent here, so this loop has no event_free of its
            // own. Numbers start at 1 and rise by one per step.
            auto numbered = std::make_shared<const NumberedEvent>(step.ev, ++seq);
            EXPECT_EQ(store.apply(numbered, instanceName(step.ev), isDeletion(step.ev), row.max), step.dropped);
            EXPECT_EQ(contents(store), step.after) << "after event " << seq;
        }
    }
}

// Compares instance names with each other and not with fixed text, so the format of a name is free
// to change as long as equal instances get equal names.
TEST(StateStore, AnInstanceIsItsTopicWithItsSourceItems)
{
    Event base(input("1", "on"));
    const struct {
        const char* description;
        event* other;
        // True where the difference lies outside topic and source items: a changed State, or an
        // added Channel tagged as a key next to an untagged State. False where a topic level, a
        // source value or the number of source items differs.
        bool same;
    } rows[] = {
        {"another data value", input("1", "off"), true},
        {"another source value", input("2", "on"), false},
        {"another topic level",
         makeEvent("Device", "Relay", {{"Token", "1", "onvif-source"}, {"State", "on", "onvif-data"}}), false},
        {"a key item is not a source item",
         makeEvent("Device", "Input",
                   {{"Token", "1", "onvif-source"}, {"Channel", "A", "onvif-key"}, {"State", "x", nullptr}}),
         true},
        {"a further source item",
         makeEvent("Device", "Input", {{"Token", "1", "onvif-source"}, {"Port", "2", "onvif-source"}}), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        EXPECT_EQ(instanceName(base.get()) == instanceName(row.other), row.same);
        event_free(row.other);
    }
}

// ---- filter matching ------------------------------------------------------------------------------

// The replayed state must be exactly what the connection's subscription would let through.
TEST(FilterMatcher, AgreesWithTheEventSystem)
{
    // No row says what it should match, because the event system's answer is the expected one. Odd
    // forms matter as much as plain ones: a key without a value, a second "=", an empty value, an
    // empty alternative on either side of "|", and blank text.
    const char* filters[] = {
        "topic0=Device",
        "topic0=Device topic1=Input",
        "topic0=Device topic1=*",
        "topic0=Device topic1=Input Token=1",
        "topic0=Device topic1=Input Token=2 | topic0=Device topic1=Relay",
        "topic0=Device topic1=Input Token",
        "topic0=Device topic1=Input Token=1=2",
        "topic0= topic1=Input",
        "topic0=Device |",
        "| topic0=Device",
        "",
        "   ",
        "topic0=a|topic0=Device",
        "Token=1",
    };
    // Chosen so that the filters can tell them apart: two tokens, another topic1, no topic1 at all
    // (against topic1=*), an empty topic0 (against "topic0="), and another topic0. With 14 filters
    // and 6 events that makes 84 comparisons.
    std::vector<Event> events;
    events.emplace_back(input("1", "on"));
    events.emplace_back(input("2", "on"));
    events.emplace_back(makeEvent("Device", "Relay", {{"Token", "1", "onvif-source"}}));
    events.emplace_back(makeEvent("Device", nullptr, {}));
    events.emplace_back(makeEvent("", "Input", {}));
    events.emplace_back(makeEvent("Other", "Input", {{"Token", "1", "onvif-source"}}));

    for (const char* filter : filters) {
        SCOPED_TRACE(std::string("filter '") + filter + "'");
        FilterMatcher matcher(filter);
        subscribe_expression* expression = subscribe_expression_new_full(0);
        // The parser is given a writable copy, since the filter itself is a string literal.
        qoru::GUnique<char> copy(g_strdup(filter));
        ExpressionSink sink(expression);
        // Fills the expression through the sink, so it has to run before the first match below.
        parseFilterExpression(copy.get(), sink);
        for (size_t i = 0; i < events.size(); ++i)
            EXPECT_EQ(matcher.matches(events[i].get()), bool(subscribe_expression_match(expression, events[i].get())))
                << "event " << i;
        subscribe_expression_free(expression);
    }
}

// ---- the library's consumer -------------------------------------------------------------------------

// Turns both options on for one test and everything back off afterwards.
class TrackingTest : public qoru::test::LibraryFixture {
protected:
    void SetUp() override
    {
        qoru_set_initial_state(1);
        qoru_set_event_ids(1);
        startEventTracking();
    }
    void TearDown() override { stopEventTracking(); }

    // Waits until the library's consumer has taken in every event sent so far: a consumer made
    // after it receives each event after it.
    void waitForDelivery()
    {
        // Gives each call a topic of its own (Marker1, Marker2, ...), so a marker from an earlier
        // call cannot end a later wait.
        static std::atomic<int> marker{0};
        std::string topic = "Marker" + std::to_string(++marker);
        // Atomic because the callback may set it on another thread while this one polls. It is a
        // local whose address the consumer holds, so the consumer has to go before the function
        // returns.
        std::atomic<bool> seen{false};
        event_consumer* consumer = event_consumer_new("test");
        subscribe_expression* expression = subscribe_expression_new_full(0);
        subscribe_expression_add_key_value(expression, "topic0", topic.c_str());
        event_consumer_subscribe(consumer, expression, on_marker, &seen);
        // Sent as a non-property event so that it takes no place in the store. If it did, the
        // bound test would find its limit of 3 partly used up by the marker, and token 3 would be
        // missing from the result.
        event_system_send(makeEvent(topic.c_str(), nullptr, {}, false, false));
        // EXPECT and not ASSERT: after a timeout the function must still go on to free the
        // consumer and the expression.
        EXPECT_TRUE(runUntil([&] { return seen.load(); }));
        event_consumer_free(consumer);
        subscribe_expression_free(expression);
    }

private:
    static void on_marker(event* ev, void* seen)
    {
        static_cast<std::atomic<bool>*>(seen)->store(true);
        // The callback owns the event it is given and has to free it.
        event_free(ev);
    }
};

TEST_F(TrackingTest, TheBoundDropsTheOldestAndWarnsOnce)
{
    // Capturing has to begin before the events are sent, or the warning would be missed.
    qoru::test::LogCapture log;
    qoru_set_max_state_instances(3);
    for (const char* token : {"1", "2", "3", "4", "5"})
        event_system_send(makeEvent("Bound", nullptr, {{"Token", token, "onvif-source"}}));
    // The store is filled as events are delivered, not when they are sent, so a snapshot taken
    // without this wait could miss some.
    waitForDelivery();

    StateSnapshot snapshot = takeStateSnapshot(FilterMatcher("topic0=Bound"));
    std::vector<std::string> tokens;
    for (const NumberedEventRef& kept : snapshot.events)
        tokens.emplace_back(event_get_value(kept->ev, "Token"));
    EXPECT_EQ(tokens, (std::vector<std::string>{"3", "4", "5"}));
    // Tokens 4 and 5 each push one instance out, yet the warning is expected a single time.
    EXPECT_EQ(log.countContaining("State store over max-state-instances (3)"), 1);
}

TEST_F(TrackingTest, WithInitialStateOffNothingIsKept)
{
    // Shows first that such an event is kept while the option is on; otherwise the 0 at the end
    // would prove little.
    event_system_send(makeEvent("Off", nullptr, {{"Token", "1", "onvif-source"}}));
    waitForDelivery();
    EXPECT_EQ(takeStateSnapshot(FilterMatcher("topic0=Off")).events.size(), 1u);

    qoru_set_initial_state(0);
    event_system_send(makeEvent("Off", nullptr, {{"Token", "2", "onvif-source"}}));
    waitForDelivery();
    // Counts the whole store, not just a filter's share, so the instance kept before the option
    // was turned off must be gone as well.
    EXPECT_EQ(storedInstanceCount(), 0u);
}

// The mutex covers ids while notifiers are running. The final checks read the vectors without it,
// after both notifiers are done.
struct Ids {
    std::mutex mutex;
    std::vector<std::string> ids; // "" for a notification without one
};

void onId(apireq* request, void* data)
{
    auto* ids = static_cast<Ids*>(data);
    // Looks at the first notification only, so the count of three ids relies on one event per
    // request.
    const qoru__Notification& note = static_cast<_qoru__notify*>(request->request_data)->notifications[0];
    std::lock_guard lock(ids->mutex);
    ids->ids.emplace_back(note.eventId ? note.eventId : "");
}

// A notifier made before the library's consumer sees each event before that consumer does, so the
// event the consumer saw last is the one before: it must get no id at all, not that one's, even
// when the two events say exactly the same. Notifiers made after it get every event's own id.
TEST(EventIds, ANotifierThatSeesAnEventBeforeTheLibraryGetsNoId)
{
    // Not a TrackingTest, because that fixture starts tracking in SetUp and would leave no room
    // for a notifier made earlier.
    qoru_set_event_ids(1);
    Ids early, late;
    event_notifier* before = notifications_init(nullptr, onId, &early, "topic0=Twins");
    startEventTracking();
    event_notifier* after = notifications_init(nullptr, onId, &late, "topic0=Twins");
    for (int i = 0; i < 3; ++i)
        event_system_send(makeEvent("Twins", nullptr, {{"Token", "1", "onvif-source"}}, false, false));
    // Waiting for the late notifier is enough, as the early one sees each event before it.
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(late.mutex);
        return late.ids.size() == 3;
    }));
    for (event_notifier* notifier : {before, after}) {
        notifications_done(notifier);
        g_free(notifier);
    }
    stopEventTracking();
    qoru_set_event_ids(0);

    EXPECT_EQ(early.ids, (std::vector<std::string>{"", "", ""}));
    std::vector<uint64_t> seqs;
    for (const std::string& id : late.ids) {
        // An id is 16 characters, a "-" and a decimal number from position 17 on. The size check
        // makes sure of at least one character after the dash, and stopping here keeps std::stoull
        // from throwing on other text.
        ASSERT_EQ(id.size() > 17 ? id[16] : ' ', '-') << id;
        seqs.push_back(std::stoull(id.substr(17)));
    }
    // Compares against the first number and not a fixed one, since only consecutive numbering
    // matters here.
    EXPECT_EQ(seqs, (std::vector<uint64_t>{seqs[0], seqs[0] + 1, seqs[0] + 2}));
}

// What one notifier's callback received, in call order: property and the Token and Count values.
struct Note {
    int32_t property;
    int token;
    int count;
};

// The mutex covers notes. sawLast is atomic on its own, so the wait can poll it without taking the
// lock.
struct Notes {
    std::mutex mutex;
    std::vector<Note> notes;
    std::atomic<bool> sawLast{false};
};

// Change i belongs to token i % 8, so token 3 gets the counts 3, 11, 19 and so on, 2500 for each
// token.
constexpr int kInstances = 8;
constexpr int kChanges = 20000;
constexpr int kSubscribers = 12;

// Finds the first "name","Value":" in the JSON text and reads the number behind it:
// "Count","Value":"42" gives 42. The match is exact, so a space between the parts would give -1,
// as a missing item does.
int valueAfter(const char* data, const char* name)
{
    std::string needle = std::string("\"") + name + "\",\"Value\":\"";
    const char* found = std::strstr(data, needle.c_str());
    return found ? std::atoi(found + needle.size()) : -1;
}

void onNote(apireq* request, void* data)
{
    auto* notes = static_cast<Notes*>(data);
    const qoru__Notification& note = static_cast<_qoru__notify*>(request->request_data)->notifications[0];
    Note one{note.property ? *note.property : -1, valueAfter(note.data, "Token"), valueAfter(note.data, "Count")};
    std::lock_guard lock(notes->mutex);
    notes->notes.push_back(one);
    // Count 19999 is the last change sent. It may come as a live change or inside the snapshot,
    // and either one ends the wait.
    if (one.count == kChanges - 1)
        notes->sawLast = true;
}

void on_count(event* ev, void* delivered)
{
    // Relaxed order is enough, since the number only paces the subscriptions and guards no other
    // data.
    static_cast<std::atomic<int>*>(delivered)->fetch_add(1, std::memory_order_relaxed);
    event_free(ev);
}

// Subscriptions made while another thread sends changes of a few instances as fast as it can:
// every subscriber gets each instance's state once, before anything live, and then every later
// change of it once, in order.
TEST_F(TrackingTest, EveryChangeAroundASubscribeArrivesOnceAfterTheSnapshot)
{
    // Counts what the dispatcher has delivered, so that subscriptions land while it works.
    std::atomic<int> delivered{0};
    event_consumer* counter = event_consumer_new("test");
    subscribe_expression* race = subscribe_expression_new_full(0);
    subscribe_expression_add_key_value(race, "topic0", "Race");
    event_consumer_subscribe(counter, race, on_count, &delivered);

    std::thread sender([] {
        for (int i = 0; i < kChanges; ++i) {
            // Named strings, because the keys hold plain pointers into them until makeEvent has
            // returned.
            std::string token = std::to_string(i % kInstances), count = std::to_string(i);
            event_system_send(makeEvent(
                "Race", nullptr, {{"Token", token.c_str(), "onvif-source"}, {"Count", count.c_str(), "onvif-data"}}));
        }
    });

    std::vector<std::unique_ptr<Notes>> notes;
    std::vector<event_notifier*> notifiers;
    for (int k = 0; k < kSubscribers; ++k) {
        // Spread over the stream: the first before it has begun, the others as it goes.
        int threshold = k * kChanges / kSubscribers;
        // Waits on delivered events, not sent ones. The thresholds are 0, 1666, 3333 and so on up
        // to 18333, so the last subscriber still has live changes to come.
        while (delivered.load(std::memory_order_relaxed) < threshold)
            std::this_thread::yield();
        // Each Notes is allocated on its own because the callback keeps its address, which must
        // not move when the vector grows.
        notes.push_back(std::make_unique<Notes>());
        // The notifier exists before its snapshot is asked for. Changes that fall between the two
        // calls are the critical ones: they must be neither lost nor reported twice.
        notifiers.push_back(initNotifier(nullptr, onNote, notes.back().get(), "topic0=Race", true));
        sendInitialState(notifiers.back());
    }
    sender.join();
    ASSERT_TRUE(runUntil(
        [&] {
            for (auto& one : notes) {
                if (!one->sawLast)
                    return false;
            }
            return true;
        },
        60000));
    for (event_notifier* notifier : notifiers) {
        notifications_done(notifier);
        g_free(notifier);
    }
    event_consumer_free(counter);
    subscribe_expression_free(race);

    for (size_t k = 0; k < notes.size(); ++k) {
        SCOPED_TRACE("subscriber " + std::to_string(k));
        std::lock_guard lock(notes[k]->mutex);
        const std::vector<Note>& got = notes[k]->notes;
        std::map<int, int> initial; // token -> count in its INIT
        size_t i = 0;
        // Takes only the leading run of INITs. One that came after a live change would stop this
        // loop from seeing it and fail the CHANGED check below.
        for (; i < got.size() && got[i].property == qoru__Property__INIT; ++i)
            EXPECT_TRUE(initial.emplace(got[i].token, got[i].count).second) << "two INITs of " << got[i].token;
        std::map<int, std::vector<int>> live;
        for (; i < got.size(); ++i) {
            ASSERT_EQ(got[i].property, qoru__Property__CHANGED) << "notification " << i;
            live[got[i].token].push_back(got[i].count);
        }
        for (int token = 0; token < kInstances; ++token) {
            auto found = initial.find(token);
            // -1 means the instance had no state yet at the subscribe, so all its changes are
            // expected live.
            int after = found == initial.end() ? -1 : found->second;
            std::vector<int> expected;
            // With token 3 and an INIT count of 19 this expects 27, 35 and so on up to 19995. An
            // instance whose INIT already held its last change expects an empty list, which
            // live[token] also yields when nothing arrived.
            for (int count = token; count < kChanges; count += kInstances) {
                if (count > after)
                    expected.push_back(count);
            }
            ASSERT_EQ(live[token], expected) << "instance " << token << ", INIT count " << after;
        }
    }
}

} // namespace
