// The replay store: bounds and the order of dropping, which events a resume from an id is sent and
// whether it can be, the ids themselves; and the hand-over from the replay to live events while
// another thread sends as fast as it can (runs under ThreadSanitizer).
#include <qoru/qoru.h>
#include "library_fixture.h"
#include "notifications/event_tracker.h"
#include "notifications/filter_match.h"
#include "notifications/initial_state.h"
#include "notifications/notifications_internal.h"
#include "notifications/replay_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qoru::notifications;
using qoru::test::runUntil;

// An event of topic `topic0` with key Count = `count` (and Token = `token` when given).
event* makeEvent(const char* topic0, int count, const char* token = nullptr)
{
    event* ev = event_new();
    event_add_key(ev, "topic0", "tns1", topic0, EVENT_TYPE_STRING);
    // Without a token the key is absent, not empty, so a filter on Token has nothing to match.
    if (token)
        event_add_key(ev, "Token", nullptr, token, EVENT_TYPE_STRING);
    // The temporary string lives until the call has returned, so its c_str() is valid for all of
    // it.
    event_add_key(ev, "Count", nullptr, std::to_string(count).c_str(), EVENT_TYPE_INT);
    return ev;
}

// Reduces events to their numbers, so that expected lists can be written as plain integers.
std::vector<uint64_t> seqsOf(const std::vector<NumberedEventRef>& events)
{
    std::vector<uint64_t> seqs;
    for (const NumberedEventRef& one : events)
        seqs.push_back(one->seq);
    return seqs;
}

// Both ends are included: range(5, 9) gives five numbers, and first above last gives none. last
// must be below UINT64_MAX, or the loop would not end.
std::vector<uint64_t> range(uint64_t first, uint64_t last)
{
    std::vector<uint64_t> seqs;
    for (uint64_t seq = first; seq <= last; ++seq)
        seqs.push_back(seq);
    return seqs;
}

// ---- the store ----------------------------------------------------------------------------------

TEST(ReplayStore, PastEitherBoundTheOldestEventsGo)
{
    // Every event here costs the same: its footprint is the unit of the byte bounds.
    size_t one = 0;
    {
        // Count 100 has three digits like the 101 to 110 used below, so the probe's text is as
        // long as theirs.
        auto probe = std::make_shared<const NumberedEvent>(makeEvent("Bound", 100), 1);
        one = replayFootprint(*probe);
    }
    // A unit of 0 would make the byte bounds below meaningless.
    ASSERT_GT(one, 0u);
    // With a bound of two and a half units, events 9 and 10 fit and a third does not, although the
    // count bound would allow five. With one byte less than a unit, not even the newest fits.
    const struct {
        const char* description;
        size_t maxEvents;
        size_t maxBytes;
        uint64_t firstKept; // of events 1..10; 0: none kept
    } rows[] = {
        {"room for everything keeps everything", 10, 10 * one, 1},
        {"the count bound keeps the newest", 4, SIZE_MAX, 7},
        {"the byte bound keeps the newest that fit", SIZE_MAX, 3 * one, 8},
        {"the tighter of the two acts", 5, 2 * one + one / 2, 9},
        {"an event larger than the byte bound is not kept at all", SIZE_MAX, one - 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        ReplayStore store;
        size_t dropped = 0;
        // add() returns how many events that call dropped, so the sum covers the whole run.
        for (uint64_t seq = 1; seq <= 10; ++seq)
            dropped += store.add(std::make_shared<const NumberedEvent>(makeEvent("Bound", 100 + int(seq)), seq),
                                 row.maxEvents, row.maxBytes);
        // 0 can stand for "none kept" because the numbers start at 1; oldest() uses the same 0 for
        // an empty store.
        std::vector<uint64_t> expected = row.firstKept ? range(row.firstKept, 10) : std::vector<uint64_t>{};
        EXPECT_EQ(seqsOf(store.after(0)), expected);
        EXPECT_EQ(store.oldest(), row.firstKept);
        // An event too large to be kept counts as dropped as well: in the last row all ten do.
        EXPECT_EQ(dropped, 10 - expected.size());
        EXPECT_EQ(store.bytes(), expected.size() * one);
    }
}

TEST(ReplayStore, TheEventsAfterAnId)
{
    ReplayStore store;
    // The run starts at 5, so that ids older than the oldest kept event can be asked for. The
    // bounds are too wide to drop anything.
    for (uint64_t seq = 5; seq <= 9; ++seq)
        store.add(std::make_shared<const NumberedEvent>(makeEvent("After", int(seq)), seq), SIZE_MAX, SIZE_MAX);
    // The id itself is excluded: after 5 come 6 to 9. Asking after 0 gives the same as after 4, so
    // the list does not tell whether something between was lost; that is what ReplaySnapshot's
    // complete flag is for. An id past the newest gives an empty list.
    const struct {
        uint64_t after;
        std::vector<uint64_t> expected;
    } rows[] = {
        {0, range(5, 9)}, {4, range(5, 9)}, {5, range(6, 9)}, {8, {9}}, {9, {}}, {12, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(seqsOf(store.after(row.after)), row.expected) << "after " << row.after;
}

TEST(EventIds, ReadBackAsWrittenAndRefusedOtherwise)
{
    char text[kEventIdSize];
    // UINT64_MAX has 20 digits, the longest number the buffer must hold.
    for (uint64_t seq : {uint64_t(0), uint64_t(1), uint64_t(1234567), UINT64_MAX}) {
        formatEventId(seq, text);
        // The start value 1 makes the row with number 0 meaningful: the 0 must have been written
        // by the parser.
        uint64_t epoch = 0, parsed = 1;
        ASSERT_TRUE(parseEventId(text, epoch, parsed)) << text;
        EXPECT_EQ(epoch, eventEpoch());
        EXPECT_EQ(parsed, seq);
    }
    // The accepted form is sixteen lowercase hexadecimal digits, a dash and a decimal number, with
    // no blank or sign. The last two rows are about the number: one is UINT64_MAX + 1, the other
    // has 21 digits although its value is 1.
    const char* malformed[] = {
        "",
        "0123456789abcdef",
        "0123456789abcdef-",
        "0123456789abcde-1",
        "0123456789abcdef0-1",
        "0123456789ABCDEF-1",
        "0123456789abcdeg-1",
        "0123456789abcdef_1",
        "0123456789abcdef-1 ",
        "0123456789abcdef- 1",
        "0123456789abcdef--1",
        "0123456789abcdef-18446744073709551616",
        "0123456789abcdef-000000000000000000001",
    };
    for (const char* id : malformed) {
        // The 7s must survive: a refused id leaves both outputs untouched.
        uint64_t epoch = 7, seq = 7;
        EXPECT_FALSE(parseEventId(id, epoch, seq)) << "'" << id << "'";
        EXPECT_EQ(epoch, 7u);
        EXPECT_EQ(seq, 7u);
    }
}

// ---- the library's consumer -------------------------------------------------------------------------

class ReplayTest : public qoru::test::LibraryFixture {
protected:
    void SetUp() override
    {
        // Switched on before tracking starts, since the store keeps nothing while event ids are
        // off.
        qoru_set_event_ids(1);
        startEventTracking();
    }
    // Runs after a failed ASSERT too, so tracking does not go on into the next test.
    void TearDown() override { stopEventTracking(); }

    // Sends events Count = 0..count-1 of topic `topic` and waits until the library's consumer has
    // taken them in; returns the number of the first.
    uint64_t send(const char* topic, int count)
    {
        // Read before sending, as the numbers follow on from the last one taken in. This holds as
        // long as nobody else sends meanwhile; a foreign event would also carry the count past the
        // exact value awaited below.
        uint64_t first = lastEventNumber() + 1;
        for (int i = 0; i < count; ++i)
            event_system_send(makeEvent(topic, i, i % 2 ? "odd" : "even"));
        EXPECT_TRUE(runUntil([&] { return lastEventNumber() == first + uint64_t(count) - 1; }));
        return first;
    }
};

TEST_F(ReplayTest, AResumeIsCompleteOnlyWhileEveryLaterEventIsKept)
{
    // In place before the first send, because that send already drops events and so gives the
    // warning counted at the end.
    qoru::test::LogCapture log;
    qoru_set_max_replay_events(4);
    uint64_t first = send("Resume", 6); // keeps first+2 .. first+5
    // Matches the odd counts 1, 3 and 5, that is first+1, first+3 and first+5, of which first+1 is
    // no longer kept.
    FilterMatcher odd("topic0=Resume Token=odd");
    // Complete means that the event right after the given one is still there, or that there is
    // none. From first+1 the next is first+2, the oldest kept, so it holds; from first it would be
    // first+1, which is gone. The list is then empty and not a partial one.
    const struct {
        const char* description;
        uint64_t from;
        bool complete;
        std::vector<uint64_t> expected;
    } rows[] = {
        {"from the newest: nothing to send", first + 5, true, {}},
        {"from just before the oldest kept", first + 1, true, {first + 3, first + 5}},
        {"from inside the run", first + 3, true, {first + 5}},
        {"from an event no longer kept", first, false, {}},
        {"from before everything", 0, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        ReplaySnapshot snapshot = takeReplaySnapshot(row.from, &odd);
        EXPECT_EQ(snapshot.complete, row.complete);
        EXPECT_EQ(seqsOf(snapshot.events), row.expected);
        // The newest number taken in, whatever the filter matched and even when the resume is
        // incomplete.
        EXPECT_EQ(snapshot.after, first + 5);
        size_t bytes = 0;
        for (const NumberedEventRef& one : snapshot.events) {
            // Ends the test on a missing text, which the next line would dereference.
            ASSERT_TRUE(one->text);
            bytes += one->text->length;
        }
        EXPECT_EQ(snapshot.bytes, bytes);
        // Completeness does not depend on the filter: without a matcher the answer must be the
        // same.
        EXPECT_EQ(takeReplaySnapshot(row.from, nullptr).complete, row.complete);
    }
    EXPECT_EQ(storedReplayCount(), 4u);
    // Three more events push out three more, yet the warning must still have been logged once.
    send("Resume", 3);
    EXPECT_EQ(log.countContaining("Replay store over max-replay-events (4)"), 1);
}

TEST_F(ReplayTest, TheKeptTextIsTheOneSentLive)
{
    struct Texts {
        std::mutex mutex;
        std::vector<std::string> texts;
    } live;
    // Static, so that the receiver outlives the notifier that is given its address. Lambdas
    // without captures convert to the plain function pointers it needs.
    static const qoru::TextReceiver receiver = {
        [](void* key, qoru::SharedText* text) {
            auto* texts = static_cast<Texts*>(key);
            std::lock_guard lock(texts->mutex);
            texts->texts.emplace_back(text->text, text->length);
            // Each of the two functions gives up the reference it was handed; the string above is
            // a copy and does not depend on it.
            qoru::sharedTextUnref(text);
        },
        [](void*, qoru::SharedText* text) { qoru::sharedTextUnref(text); },
    };
    // The request callback stays empty, because the text goes to the receiver, with &live as its
    // key.
    event_notifier* notifier = initNotifier(
        nullptr, [](apireq*, void*) {}, &live, "topic0=Same", false, &receiver);
    uint64_t first = send("Same", 2);
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(live.mutex);
        return live.texts.size() == 2;
    }));
    // Ends delivery first, since the loop at the end reads the live texts without their mutex.
    notifications_done(notifier);
    g_free(notifier);

    // first - 1 is the point just before the first of the two events, so both belong to the
    // replay.
    ReplaySnapshot snapshot = takeReplaySnapshot(first - 1, nullptr);
    EXPECT_TRUE(snapshot.complete);
    FilterMatcher same("topic0=Same");
    // The references keep the events and their texts alive after the temporary snapshot is gone.
    std::vector<NumberedEventRef> kept = takeReplaySnapshot(first - 1, &same).events;
    ASSERT_EQ(kept.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(std::string(kept[i]->text->text, kept[i]->text->length), live.texts[i]);
}

TEST_F(ReplayTest, WithEventIdsOffOrABoundOfZeroNothingIsKept)
{
    const struct {
        const char* description;
        void (*turnOff)();
    } rows[] = {
        {"event-ids off", [] { qoru_set_event_ids(0); }},
        {"max-replay-events 0", [] { qoru_set_max_replay_events(0); }},
        {"max-replay-bytes 0", [] { qoru_set_max_replay_bytes(0); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        // A new capture per row, so that the count of warnings starts at zero.
        qoru::test::LogCapture log;
        // Sets all three again, because the row before has left one of them off.
        qoru_set_event_ids(1);
        qoru_set_max_replay_events(100);
        qoru_set_max_replay_bytes(SIZE_MAX);
        uint64_t first = send("Off", 2);
        // Shows that the store was working before it is turned off; otherwise the zeros below
        // would prove nothing.
        EXPECT_EQ(storedReplayCount(), 2u);
        row.turnOff();
        // After this event the count must be 0, not 2: the events kept earlier have to go as well.
        send("Off", 1);
        EXPECT_EQ(storedReplayCount(), 0u);
        EXPECT_EQ(storedReplayBytes(), 0u);
        // Nothing dropped for a bound: the store is off, which is no warning.
        EXPECT_EQ(log.countContaining("Replay store over"), 0);
        // The events after first did exist and are gone, so the resume cannot be complete.
        EXPECT_FALSE(takeReplaySnapshot(first, nullptr).complete);
    }
}

// ---- the hand-over ------------------------------------------------------------------------------

struct Counts {
    std::mutex mutex;
    std::vector<int> counts; // the Count of each notification, in call order
    // Atomic, because the waiting test polls it without taking the mutex.
    std::atomic<bool> sawLast{false};
};

// Must be even: the last Count, 19999, is then odd and also passes the "odd" filter. Otherwise
// those subscriptions would not see the last event and the wait would fail.
constexpr int kChanges = 20000;
// Twelve runs through each pairing of the two filters (k % 2) with the three distances back (k %
// 3) twice.
constexpr int kResumers = 12;

void onCount(apireq* request, void* data)
{
    auto* counts = static_cast<Counts*>(data);
    const qoru__Notification& note = static_cast<_qoru__notify*>(request->request_data)->notifications[0];
    // Relies on "Count" being directly followed by its "Value" in the JSON text. atoi stops at the
    // closing quote. Without a match the count is -1, which no expected list contains, so the
    // comparison fails.
    const char* found = std::strstr(note.data, "\"Count\",\"Value\":\"");
    int count = found ? std::atoi(found + std::strlen("\"Count\",\"Value\":\"")) : -1;
    std::lock_guard lock(counts->mutex);
    counts->counts.push_back(count);
    // Set after the append and under the lock, so whoever sees it finds the last count in the
    // list.
    if (count == kChanges - 1)
        counts->sawLast = true;
}

// Subscriptions that resume from points spread over the stream while another thread sends:
// each gets every event after its point that it matches, once, in order, replayed or live.
TEST_F(ReplayTest, EveryEventAfterTheResumePointArrivesOnceInOrder)
{
    // Without bounds no event is dropped, so each resume point must still be found, however far
    // the sender has got.
    qoru_set_max_replay_events(SIZE_MAX);
    qoru_set_max_replay_bytes(SIZE_MAX);
    // Read before the sender starts; the numbers below are reckoned from it.
    uint64_t base = lastEventNumber(); // Count i is event base + 1 + i
    std::thread sender([] {
        for (int i = 0; i < kChanges; ++i)
            event_system_send(makeEvent("Race", i, i % 2 ? "odd" : "even"));
    });

    std::vector<std::unique_ptr<Counts>> counts;
    std::vector<event_notifier*> notifiers;
    std::vector<int> fromCounts;
    for (int k = 0; k < kResumers; ++k) {
        // Resume from the event just taken in, or from some way back.
        uint64_t target = base + uint64_t(k) * kChanges / kResumers;
        // Spreads the resumers over the stream: number 3 waits for event base + 5000. Yielding
        // leaves the processor to the sender and the dispatcher.
        while (lastEventNumber() < target)
            std::this_thread::yield();
        uint64_t last = lastEventNumber();
        // Goes back 0, 100 or 200 events, but not before base, where events that are not part of
        // this test would begin.
        uint64_t from = last - std::min<uint64_t>(uint64_t(k % 3) * 100, last - base);
        // Held by pointer, because the callback keeps the address while the vector grows, and a
        // mutex cannot be moved.
        counts.push_back(std::make_unique<Counts>());
        const char* filter = k % 2 ? "topic0=Race Token=odd" : "topic0=Race";
        notifiers.push_back(initNotifier(nullptr, onCount, counts.back().get(), filter, true));
        // Starts as the failing result, so that an outcome left unset does not pass.
        ResumeOutcome outcome = ResumeOutcome::Gone;
        // The sender is still running during this call and the next, so events arrive in the
        // middle of the hand-over from replay to live delivery.
        prepareCatchUp(notifiers.back(), &from, false, 0, &outcome);
        EXPECT_EQ(outcome, ResumeOutcome::Resumed) << "resumer " << k;
        sendInitialState(notifiers.back());
        // Event base + 1 + i carries Count i. Resuming from base itself gives -1, so the expected
        // list starts at Count 0.
        fromCounts.push_back(int(from - base) - 1);
    }
    sender.join();
    ASSERT_TRUE(runUntil(
        [&] {
            for (auto& one : counts) {
                if (!one->sawLast)
                    return false;
            }
            return true;
        },
        60000));
    // All notifiers end before the lists are compared, and before the Counts their callbacks write
    // to are destroyed.
    for (event_notifier* notifier : notifiers) {
        notifications_done(notifier);
        g_free(notifier);
    }

    for (size_t k = 0; k < counts.size(); ++k) {
        SCOPED_TRACE("resumer " + std::to_string(k));
        std::vector<int> expected;
        // Starts one past the resume point and filters as the subscription did: even resumers get
        // all counts, odd ones the odd counts. If resumer 3 resumed from Count 4999, it expects
        // 5001, 5003 and so on up to 19999.
        for (int count = fromCounts[k] + 1; count < kChanges; ++count) {
            if (k % 2 == 0 || count % 2)
                expected.push_back(count);
        }
        std::lock_guard lock(counts[k]->mutex);
        // One equality finds a gap, a duplicate and a swap alike, wherever replay and live events
        // meet.
        ASSERT_EQ(counts[k]->counts, expected) << "from count " << fromCounts[k];
    }
}

} // namespace
