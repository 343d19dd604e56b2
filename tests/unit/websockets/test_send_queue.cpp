// The send path over real connections: per-connection order of texts, answers and broadcasts in
// one batch; delivery at a fixed offered rate while a default-priority source is always ready; a
// peer that goes away in the middle of a batch; the send backlog bound for a peer that never reads
// and one that keeps up.
#include "raw_ws_client.h"
#include "server_fixture.h"
#include "websockets/send_queue.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

using namespace qoru::test;

namespace {

class SendQueueTest : public ServerFixture {
protected:
    void SetUp() override { start("ws://127.0.0.1:0"); }

    static std::string payload(size_t size, int i)
    {
        std::string text = std::to_string(i) + ":";
        text.resize(size, 'x');
        return text;
    }
};

// Texts, an answer and a broadcast queued for one connection before any drain runs arrive as one
// batch, complete and in the order they were queued.
TEST_F(SendQueueTest, BatchArrivesInOrderWithAnswersAndBroadcasts)
{
    auto [client, key] = connectClient();
    subscribe(key, nullptr, {"host:alarm"});
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        if (i == 1000) {
            EXPECT_EQ(ws_send_function(nullptr, GUINT_TO_POINTER(key), "answer", 6), 6);
            expected.push_back("answer");
        }
        if (i == 2000) {
            broadcastAlarm("between");
            expected.push_back(alarmText("between"));
        }
        std::string text = "t" + std::to_string(i);
        write_to_websocket(&ws_app_data, key, text.c_str());
        expected.push_back(text);
    }
    ASSERT_TRUE(client->waitForMessages(expected.size()));
    EXPECT_EQ(client->messages(), expected);
}

// The drain runs at the priority of sockets and timers, for a slice of time at most: a
// default-priority source that is always ready delays it by no more than a turn, and every event
// offered at a fixed rate reaches every subscriber.
TEST_F(SendQueueTest, FixedRateFanOutBesideABusySourceDeliversEverything)
{
    constexpr int kClients = 8;
    constexpr int kEvents = 1500;
    constexpr auto kInterval = std::chrono::microseconds(500); // 2,000 events a second
    std::vector<WsTestClient*> clients;
    for (int i = 0; i < kClients; ++i) {
        auto [client, key] = connectClient();
        subscribe(key, "topic0=Device");
        clients.push_back(client);
    }
    guint busy = g_idle_add_full(
        G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);

    std::thread producer([&] {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kEvents; ++i) {
            sendEvent("Device", std::to_string(i));
            next += kInterval;
            std::this_thread::sleep_until(next);
        }
    });
    bool all = runUntil(
        [&] {
            for (WsTestClient* client : clients) {
                if (client->messages().size() < size_t(kEvents))
                    return false;
            }
            return true;
        },
        15000);
    producer.join();
    g_source_remove(busy);
    ASSERT_TRUE(all);
    for (WsTestClient* client : clients) {
        ASSERT_EQ(client->messages().size(), size_t(kEvents));
        EXPECT_NE(client->messages().back().find(R"("Value":")" + std::to_string(kEvents - 1) + "\""),
                  std::string::npos);
    }
}

// A peer that resets its connection while a batch larger than the socket buffers is being sent:
// the connection is closed and removed, and writes for it afterwards are dropped with the line.
TEST_F(SendQueueTest, PeerGoneInTheMiddleOfABatch)
{
    qoru_set_max_send_backlog(0);
    RawWsClient raw;
    raw.setReceiveBuffer(4096);
    ASSERT_TRUE(raw.connect(listeningPort()));
    ASSERT_TRUE(runUntil([&] { return newestRecord() != nullptr; }));
    uint32_t key = uint32_t(newestRecord()->key);

    for (int i = 0; i < 4000; ++i)
        write_to_websocket(&ws_app_data, key, payload(2048, i).c_str());
    qoru::drainAll();
    RawWsClient::Frame frame;
    ASSERT_TRUE(raw.readFrame(frame));
    EXPECT_EQ(frame.opcode, 1);
    raw.reset();
    ASSERT_TRUE(runUntil([&] { return record(key) == nullptr; }));

    // The write is dropped when the drain hands it out, on the main loop.
    m_log.clear();
    write_to_websocket(&ws_app_data, key, "late");
    const char* line = "Connection not found in hash table. Ignore write to websocket.";
    ASSERT_TRUE(runUntil([&] { return m_log.count(line) > 0; }));
    EXPECT_EQ(m_log.count(line), 1);
}

// max-send-backlog: a peer that never reads is closed with 1008 once what waits for it passes the
// bound, with one log line; a reader that keeps up with a steady rate is never cut.
TEST_F(SendQueueTest, BacklogBoundCutsANeverReadingPeerOnly)
{
    constexpr size_t kBound = 64 * 1024;
    qoru_set_max_send_backlog(kBound);

    RawWsClient stalled;
    stalled.setReceiveBuffer(4096);
    ASSERT_TRUE(stalled.connect(listeningPort()));
    ASSERT_TRUE(runUntil([&] { return newestRecord() != nullptr; }));
    uint32_t stalledKey = uint32_t(newestRecord()->key);
    auto [reader, readerKey] = connectClient();

    // 2,000 texts of 1 KiB a second to both, for one and a half seconds.
    constexpr int kTexts = 3000;
    int written = 0;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(
        [&] {
            auto due = int(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 2000);
            for (; written < std::min(due, kTexts); ++written) {
                std::string text = payload(1024, written);
                write_to_websocket(&ws_app_data, stalledKey, text.c_str());
                write_to_websocket(&ws_app_data, readerKey, text.c_str());
            }
            return written == kTexts && reader->messages().size() == size_t(kTexts);
        },
        20000));

    EXPECT_EQ(m_log.countContaining("send backlog over max-send-backlog"), 1);
    EXPECT_EQ(m_log.countContaining("Connection " + std::to_string(stalledKey) + " (127.0.0.1:"), 1);
    EXPECT_FALSE(reader->closed());

    // The stalled peer finds, after what the socket held, the close frame.
    RawWsClient::Frame frame;
    int texts = 0;
    while (stalled.readFrame(frame) && frame.opcode == 1)
        ++texts;
    EXPECT_EQ(frame.opcode, 8);
    EXPECT_EQ(closeCode(frame.payload), 1008);
    EXPECT_LT(texts, kTexts);
}

// Connections with different subscriptions get, for each event they match, the text that a
// notifier of the host's own would be given, in order, also for equal events in a row.
TEST_F(SendQueueTest, SharedEventTextsMatchWhatEachSubscriptionAsksFor)
{
    auto [device, deviceKey] = connectClient();
    auto [both, bothKey] = connectClient();
    auto [other, otherKey] = connectClient();
    subscribe(deviceKey, "topic0=Device");
    subscribe(bothKey, "topic0=Device | topic0=Other");
    subscribe(otherKey, "topic0=Other");

    // A notifier of the host's own: its callback encodes the request as the server used to for
    // each connection.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> texts;
    } seen;
    event_notifier* reference = notifications_init(
        nullptr,
        [](apireq* request, void* data) {
            apireq* out = apireq_new();
            out->build_mode = APIREQ_BUILD_NOTIFICATION;
            api_client_build_request(out, request->request_data, request->request_info);
            auto* seen = static_cast<Seen*>(data);
            std::lock_guard lock(seen->mutex);
            seen->texts.emplace_back(out->out_text);
            apireq_free(out);
        },
        &seen, "topic0=Device | topic0=Other");

    const std::vector<std::pair<const char*, std::string>> events = {
        {"Device", "1"}, {"Other", "2"}, {"Device", "3"}, {"Device", "3"}, {"Other", "5"}};
    for (const auto& [topic, marker] : events)
        sendEvent(topic, marker);
    ASSERT_TRUE(both->waitForMessages(events.size()));
    ASSERT_TRUE(device->waitForMessages(3));
    ASSERT_TRUE(other->waitForMessages(2));
    notifications_done(reference);
    g_free(reference);

    ASSERT_EQ(seen.texts.size(), events.size());
    EXPECT_EQ(both->messages(), seen.texts);
    EXPECT_EQ(device->messages(), (std::vector<std::string>{seen.texts[0], seen.texts[2], seen.texts[3]}));
    EXPECT_EQ(other->messages(), (std::vector<std::string>{seen.texts[1], seen.texts[4]}));
}

// Broadcasts held on a request and handled with "send" while there is no API server to run
// them: nothing is scheduled, every held request is released (the sanitizers see the rest), and
// the connection's queue is not held up behind them.
TEST_F(SendQueueTest, HeldBroadcastsSentWithoutAnApiServerAreReleased)
{
    auto [client, key] = connectClient();
    subscribe(key, nullptr, {"host:alarm"});
    apireq* holder = apireq_new();
    for (const char* text : {"one", "two", "three"})
        broadcastAlarm(text, holder);

    api_server* server = std::exchange(ws_app_data.api_server, nullptr);
    ws_notify_handle_queue(holder, 1);
    ws_app_data.api_server = server;
    EXPECT_EQ(holder->pending_notifies, nullptr);
    apireq_free(holder);

    write_to_websocket(&ws_app_data, key, "after");
    ASSERT_TRUE(client->waitForMessages(1));
    EXPECT_EQ(client->messages(), std::vector<std::string>{"after"});
}

// Every way a connection ends gives back at once what it held: its entries, its bytes and its
// share of the total backlog, so that nothing stays counted against the others (a queue whose
// stream waits for a peer that is gone would otherwise never be drained again).
TEST_F(SendQueueTest, EveryEndingGivesBackWhatTheConnectionHeld)
{
    enum class Ending { CloseFrame, Reset, CutForBacklog, Keepalive, Unregistered };
    const struct {
        const char* description;
        Ending ending;
    } cases[] = {
        {"the peer's close frame", Ending::CloseFrame},
        {"a reset from the peer", Ending::Reset},
        {"cut by max-send-backlog", Ending::CutForBacklog},
        {"closed by keepalive", Ending::Keepalive},
        {"the host's unregistration_complete", Ending::Unregistered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        qoru_set_max_send_backlog(c.ending == Ending::CutForBacklog ? 256 * 1024 : 0);
        qoru_set_keepalive_interval(c.ending == Ending::Keepalive ? 1 : 0);
        auto stalled = std::make_unique<RawWsClient>();
        stalled->setReceiveBuffer(4096);
        ASSERT_TRUE(stalled->connect(listeningPort()));
        ASSERT_TRUE(runUntil([&] { return newestRecord() != nullptr; }));
        uint32_t key = uint32_t(newestRecord()->key);

        // More than its stream and socket take: the rest waits in its queue, counted.
        for (int i = 0; i < 8000; ++i) {
            write_to_websocket(&ws_app_data, key, payload(2048, i).c_str());
            if (i % 100 == 0)
                qoru::drainAll();
        }
        qoru::drainAll();
        if (c.ending != Ending::CutForBacklog) {
            EXPECT_GT(qoru::sendQueue().stats().entries, 0u);
            EXPECT_GT(qoru::sendQueue().stats().totalBacklog, 0u);
        }

        switch (c.ending) {
        case Ending::CloseFrame:
            ASSERT_TRUE(stalled->sendFrame(8, true, std::string("\x03\xe8", 2)));
            break;
        case Ending::Reset:
            stalled->reset();
            break;
        case Ending::CutForBacklog:
        case Ending::Keepalive:
            break;
        case Ending::Unregistered:
            unregistration_complete(key);
            break;
        }
        // A peer that does not read answers the server's close frame only after the close
        // time-out; a reset ends it at once, as a vanished peer's socket finally would.
        ASSERT_TRUE(runUntil([&] { return record(key) == nullptr || !qoru::isWritable(record(key)); }, 10000));
        stalled.reset();
        ASSERT_TRUE(runUntil([&] { return record(key) == nullptr; }, 10000));

        auto left = qoru::sendQueue().stats();
        EXPECT_EQ(left.entries, 0u);
        EXPECT_EQ(left.waitingEntries, 0u);
        EXPECT_EQ(left.totalBacklog, 0u);
        EXPECT_EQ(left.slowReaders, 0u);
    }
}

} // namespace
