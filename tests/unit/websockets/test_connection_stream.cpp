// A connection's own stream under real clients: pings and pongs both ways and both closes, over
// ws and wss; the whole-message limit for fragmented and single frames, with its close frame and a
// well-behaved client served beside; the keepalive check of a peer that answers no ping; the end
// of libsoup's wait for the close frame of a peer closed for a limit; the read slice per turn of
// the main loop; max-request-rate for messages and for pings; max-send-backlog for the pongs of a
// peer that reads nothing; the answer to a peer's close code.
#include "raw_ws_client.h"
#include "server_fixture.h"
#include "websockets/connection_stream.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace qoru::test;

namespace {

class StreamTest : public ServerFixture {
protected:
    static qoru::ConnectionStream* streamOf(uint32_t key)
    {
        ws_conn_data* found = record(key);
        return found ? qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(found->connection)) : nullptr;
    }

    // Pings from both sides are answered through the stream, then the client closes one
    // connection and the server another.
    void pingPongAndCloses(const std::string& scheme, const std::string& caFile)
    {
        qoru_set_keepalive_interval(1);
        auto& client = newClient();
        ASSERT_TRUE(client.connect(wsUrl(scheme), {}, caFile)) << client.error();
        ASSERT_TRUE(runUntil([&] { return newestRecord() != nullptr; }));
        uint32_t key = uint32_t(newestRecord()->key);
        qoru::ConnectionStream* stream = streamOf(key);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->key(), key);

        int clientPongs = 0;
        g_signal_connect(client.connection(), "pong",
                         G_CALLBACK(+[](SoupWebsocketConnection*, GBytes*, gpointer n) { ++*static_cast<int*>(n); }),
                         &clientPongs);
        soup_websocket_connection_set_keepalive_interval(client.connection(), 1);
        EXPECT_TRUE(runUntil([&] { return stream->lastPongTime() > 0 && clientPongs > 0; }));

        client.send(echoRequest(1, "still here"));
        ASSERT_TRUE(client.waitForMessages(1));
        EXPECT_EQ(client.messages()[0], echoAnswer(1, "still here"));

        client.close();
        EXPECT_TRUE(client.waitForClosed());
        EXPECT_TRUE(runUntil([&] { return record(key) == nullptr; }));

        auto& second = newClient();
        ASSERT_TRUE(second.connect(wsUrl(scheme), {}, caFile)) << second.error();
        ASSERT_TRUE(runUntil([&] { return newestRecord() != nullptr; }));
        uint32_t secondKey = uint32_t(newestRecord()->key);
        soup_websocket_connection_close(newestRecord()->connection, SOUP_WEBSOCKET_CLOSE_NORMAL, "bye");
        EXPECT_TRUE(second.waitForClosed());
        EXPECT_EQ(soup_websocket_connection_get_close_code(second.connection()), SOUP_WEBSOCKET_CLOSE_NORMAL);
        EXPECT_TRUE(runUntil([&] { return record(secondKey) == nullptr; }));
    }
};

TEST_F(StreamTest, PingPongAndClosesPlain)
{
    start("ws://127.0.0.1:0");
    pingPongAndCloses("ws", {});
}

TEST_F(StreamTest, PingPongAndClosesTls)
{
    TempDir dir;
    TestCertificate cert = makeCertificate(dir);
    websocket_set_ssl_cert_file(cert.certFile.c_str(), cert.keyFile.c_str());
    start("wss://127.0.0.1:0");
    pingPongAndCloses("wss", cert.certFile);
}

// max-message-size counts a message's fragments together: past it the peer gets a close frame
// with 1009 and the end of the connection, once logged; a message within it, fragmented, is served,
// and so is a well-behaved client beside.
TEST_F(StreamTest, MessageOverTheLimitIsClosedWith1009)
{
    constexpr size_t kLimit = 4096;
    qoru_set_max_message_size(kLimit);
    start("ws://127.0.0.1:0");
    auto [neighbour, neighbourKey] = connectClient();

    struct Frame {
        uint8_t opcode;
        bool fin;
        size_t size;
    };
    struct Case {
        const char* description;
        std::vector<Frame> frames;
    };
    const Case cases[] = {
        {"fragments, each under the limit", {{1, false, 3000}, {0, false, 3000}, {0, true, 10}}},
        {"one frame over the limit", {{1, true, kLimit + 1}}},
        {"a frame header of a huge frame", {{2, true, 64 * 1024 * 1024}}},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        m_log.clear();
        RawWsClient raw;
        ASSERT_TRUE(raw.connect(listeningPort()));
        // A frame over 8 KiB is only begun: its header is what counts.
        for (const Frame& frame : c.frames)
            ASSERT_TRUE(raw.sendFrame(frame.opcode, frame.fin, std::string(std::min<size_t>(frame.size, 8192), 'a'),
                                      frame.size));
        RawWsClient::Frame reply;
        ASSERT_TRUE(raw.readFrame(reply));
        EXPECT_EQ(reply.opcode, 8);
        EXPECT_EQ(closeCode(reply.payload), 1009);
        EXPECT_TRUE(raw.waitForEnd());
        EXPECT_EQ(m_log.countContaining("message over max-message-size"), 1);

        neighbour->send(echoRequest(++id, "fine"));
        ASSERT_TRUE(neighbour->waitForMessages(size_t(id)));
        EXPECT_EQ(neighbour->messages().back(), echoAnswer(id, "fine"));
    }

    // Within the limit, in two fragments.
    RawWsClient raw;
    ASSERT_TRUE(raw.connect(listeningPort()));
    std::string request = echoRequest(99, std::string(3000, 'b'));
    ASSERT_TRUE(raw.sendFrame(1, false, request.substr(0, 1000)));
    ASSERT_TRUE(raw.sendFrame(0, true, request.substr(1000)));
    RawWsClient::Frame reply;
    ASSERT_TRUE(raw.readFrame(reply));
    EXPECT_EQ(reply.opcode, 1);
    EXPECT_EQ(reply.payload, echoAnswer(99, std::string(3000, 'b')));
}

// keepalive-interval: a peer that leaves a ping unanswered for a whole interval is closed.
TEST_F(StreamTest, PeerThatAnswersNoPingIsClosed)
{
    qoru_set_keepalive_interval(1);
    start("ws://127.0.0.1:0");
    RawWsClient silent;
    ASSERT_TRUE(silent.connect(listeningPort()));
    RawWsClient::Frame frame;
    ASSERT_TRUE(silent.readFrame(frame));
    EXPECT_EQ(frame.opcode, 9);
    do {
        ASSERT_TRUE(silent.readFrame(frame, 10000));
    } while (frame.opcode == 9);
    EXPECT_EQ(frame.opcode, 8);
    EXPECT_EQ(closeCode(frame.payload), 1001);
    EXPECT_EQ(m_log.countContaining("no pong within keepalive-interval"), 1);
}

// The one keepalive sweep serves every connection on its own: peers that joined at different
// times each get their pings, one that answers them stays open through several intervals while a
// silent one beside it is closed with 1001, and one that leaves drops out of the sweep.
TEST_F(StreamTest, KeepaliveSweepServesEachConnectionOnItsOwn)
{
    qoru_set_keepalive_interval(1);
    start("ws://127.0.0.1:0");
    RawWsClient answering, silent, leaving;
    ASSERT_TRUE(leaving.connect(listeningPort()));
    ASSERT_TRUE(answering.connect(listeningPort()));
    RawWsClient::Frame frame;
    ASSERT_TRUE(answering.readFrame(frame, 10000));
    ASSERT_EQ(frame.opcode, 9);
    ASSERT_TRUE(answering.sendFrame(10, true, frame.payload));
    // Joins a ping later than the others.
    ASSERT_TRUE(silent.connect(listeningPort()));
    leaving.reset();

    bool silentClosed = false;
    for (int ping = 0; ping < 4; ++ping) {
        ASSERT_TRUE(answering.readFrame(frame, 10000)) << "ping " << ping;
        ASSERT_EQ(frame.opcode, 9) << "ping " << ping;
        ASSERT_TRUE(answering.sendFrame(10, true, frame.payload));
    }
    RawWsClient::Frame silentFrame;
    while (!silentClosed && silent.readFrame(silentFrame, 10000))
        silentClosed = silentFrame.opcode == 8 && closeCode(silentFrame.payload) == 1001;
    EXPECT_TRUE(silentClosed);
    EXPECT_EQ(m_log.countContaining("no pong within keepalive-interval"), 1);
}

// A peer closed for a limit that does not answer the close frame (it answers no ping, or reads
// nothing) is closed when libsoup's wait for the answer runs out, through the end of the input:
// libsoup's own callback for that wait (which logs a debug line) never frees the wait's timer, so
// every such peer would cost the process a GSource for good.
TEST_F(StreamTest, CloseWaitThatRunsOutLeavesNoTimerBehind)
{
    struct Case {
        const char* description;
        bool readsFrames; // false: reads nothing, with a small receive buffer
        int closeCode;
    };
    const Case cases[] = {
        {"keepalive-interval, a peer that reads but answers no ping", true, 1001},
        {"max-send-backlog, a peer that reads nothing", false, 1008},
    };
    int waitsRunOut = 0;
    guint handler = g_log_set_handler(
        "libsoup", G_LOG_LEVEL_DEBUG,
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer count) {
            if (g_str_has_prefix(message, "peer did not close io when expected"))
                ++*static_cast<int*>(count);
        },
        &waitsRunOut);
    qoru_set_keepalive_interval(1);
    qoru_set_max_send_backlog(64 * 1024);
    start("ws://127.0.0.1:0");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        waitsRunOut = 0;
        m_log.clear();
        RawWsClient peer;
        if (!c.readsFrames)
            peer.setReceiveBuffer(4096);
        ASSERT_TRUE(peer.connect(listeningPort()));
        ASSERT_TRUE(runUntil([&] { return newestRecord() != nullptr; }));
        uint32_t key = uint32_t(newestRecord()->key);

        RawWsClient::Frame frame;
        if (c.readsFrames) {
            do {
                ASSERT_TRUE(peer.readFrame(frame, 10000));
            } while (frame.opcode == 9);
            EXPECT_EQ(frame.opcode, 8);
            EXPECT_EQ(closeCode(frame.payload), c.closeCode);
        } else {
            std::string text(1024, 't');
            ASSERT_TRUE(runUntil(
                [&] {
                    for (int i = 0; i < 64 && record(key); ++i)
                        write_to_websocket(&ws_app_data, key, text.c_str());
                    return m_log.countContaining("send backlog over max-send-backlog") == 1;
                },
                10000));
        }
        // libsoup waits 5 s for an answer, then the stream up to 5 s for the socket to take the frame.
        EXPECT_TRUE(runUntil([&] { return record(key) == nullptr; }, 20000));
        EXPECT_EQ(waitsRunOut, 0);
    }
    g_log_remove_handler("libsoup", handler);
}

// One connection's input is read a slice per turn of the main loop: a burst of tiny frames that
// arrives at once is handed to libsoup over many turns, never more than a slice's frames (and what
// one read of libsoup's holds) in one, and all of it in the end.
TEST_F(StreamTest, InputIsReadASlicePerTurn)
{
    constexpr int kFrames = 2000;
    qoru_set_max_request_rate(0);
    start("ws://127.0.0.1:0");
    RawWsClient flooder;
    ASSERT_TRUE(flooder.connect(listeningPort()));
    ASSERT_TRUE(runUntil([&] { return newestRecord() != nullptr; }));
    int messages = 0;
    g_signal_connect(newestRecord()->connection, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes*, gpointer n) { ++*static_cast<int*>(n); }),
                     &messages);
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(flooder.sendFrame(1, true, "x"));

    int most = 0;
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (messages < kFrames && g_get_monotonic_time() < deadline) {
        int before = messages;
        g_main_context_iteration(nullptr, FALSE);
        most = std::max(most, messages - before);
    }
    EXPECT_EQ(messages, kFrames);
    EXPECT_GT(most, 0);
    // A frame of "x" takes 7 bytes; libsoup reads 1 KiB at a time.
    EXPECT_LE(most, int(qoru::kReadSliceFrames + 1024 / 7));
}

// Past max-request-rate (5 a second, bursts of 10) a request is answered with -32000 and its id
// and context, one without id gets nothing, and as many refusals in a row as the burst close the
// connection with 1008, logged once; a neighbour is served throughout.
TEST_F(StreamTest, RequestsOverTheRateAreRefusedThenClosed)
{
    qoru_set_max_request_rate(5);
    start("ws://127.0.0.1:0");
    auto [neighbour, neighbourKey] = connectClient();
    RawWsClient raw;
    ASSERT_TRUE(raw.connect(listeningPort()));
    for (int id = 1; id <= 10; ++id)
        ASSERT_TRUE(raw.sendFrame(1, true, echoRequest(id, "in")));
    ASSERT_TRUE(raw.sendFrame(1, true, R"({"jsonrpc":"2.0","method":"echo","params":{"text":"no id"}})"));
    ASSERT_TRUE(raw.sendFrame(1, true, R"({"jsonrpc":"2.0","id":12,"method":"echo","context":"c"})"));
    for (int id = 13; id <= 20; ++id)
        ASSERT_TRUE(raw.sendFrame(1, true, echoRequest(id, "over")));

    auto refusal = [](const std::string& id, const std::string& rest = "") {
        return R"({"jsonrpc":"2.0","id":)" + id
            + R"x(,"error":{"code":-32000,"message":"too many requests (max-request-rate)"})x" + rest + "}";
    };
    std::vector<std::string> expected;
    for (int id = 1; id <= 10; ++id)
        expected.push_back(echoAnswer(id, "in"));
    expected.push_back(refusal("12", R"(,"context":"c")"));
    for (int id = 13; id <= 19; ++id)
        expected.push_back(refusal(std::to_string(id)));
    for (const std::string& text : expected) {
        RawWsClient::Frame frame;
        ASSERT_TRUE(raw.readFrame(frame));
        EXPECT_EQ(frame.opcode, 1);
        EXPECT_EQ(frame.payload, text);
    }
    RawWsClient::Frame close;
    ASSERT_TRUE(raw.readFrame(close));
    EXPECT_EQ(close.opcode, 8);
    EXPECT_EQ(closeCode(close.payload), 1008);
    EXPECT_EQ(m_log.countContaining("requests over max-request-rate, closing with 1008"), 1);

    neighbour->send(echoRequest(1, "fine"));
    ASSERT_TRUE(neighbour->waitForMessages(1));
    EXPECT_EQ(neighbour->messages().back(), echoAnswer(1, "fine"));
}

// Pings count as requests, since each costs a pong: a flood of them is closed with 1008 after the
// burst and as many refused, and the rest of it is not read (what libsoup had read, up to 1 KiB,
// is answered still).
TEST_F(StreamTest, PingFloodIsClosedAtTheRate)
{
    qoru_set_max_request_rate(5);
    start("ws://127.0.0.1:0");
    RawWsClient raw;
    ASSERT_TRUE(raw.connect(listeningPort()));
    constexpr int kPings = 1000;
    for (int i = 0; i < kPings; ++i)
        ASSERT_TRUE(raw.sendFrame(9, true, ""));
    int pongs = 0;
    RawWsClient::Frame frame;
    do {
        ASSERT_TRUE(raw.readFrame(frame));
        pongs += frame.opcode == 10;
    } while (frame.opcode == 10);
    EXPECT_EQ(frame.opcode, 8);
    EXPECT_EQ(closeCode(frame.payload), 1008);
    // An empty masked ping takes 6 bytes.
    EXPECT_GE(pongs, 10);
    EXPECT_LE(pongs, 20 + 1024 / 6 + 1);
    EXPECT_EQ(m_log.countContaining("requests over max-request-rate, closing with 1008"), 1);
}

// libsoup answers every ping with a pong past the send queue: with max-request-rate off, a peer
// that pings and reads nothing is bounded by max-send-backlog all the same, cut with 1008 with
// what waits unsent never far over the bound.
TEST_F(StreamTest, PongsToAPeerThatReadsNothingCountAgainstTheSendBacklog)
{
    constexpr size_t kBacklog = 64 * 1024;
    qoru_set_max_request_rate(0);
    qoru_set_max_send_backlog(kBacklog);
    start("ws://127.0.0.1:0");
    RawWsClient raw;
    raw.setReceiveBuffer(4096);
    ASSERT_TRUE(raw.connect(listeningPort()));
    ASSERT_TRUE(runUntil([&] { return newestRecord() != nullptr; }));
    qoru::ConnectionStream* stream = streamOf(uint32_t(newestRecord()->key));
    ASSERT_NE(stream, nullptr);

    // The largest control frame: each pong carries the ping's 125 bytes back. 40,000 of them (5 MB)
    // are far more than the socket buffers and the bound hold together.
    const std::string payload(125, 'p');
    const char* cutLine = "send backlog over max-send-backlog, closing with 1008";
    size_t mostUnsent = 0;
    for (int i = 0; i < 40000 && !m_log.countContaining(cutLine); ++i) {
        if (!raw.sendFrame(9, true, payload))
            break;
        if (ws_conn_data* found = newestRecord(); found && streamOf(uint32_t(found->key)) == stream)
            mostUnsent = std::max(mostUnsent, stream->unsentBytes());
    }
    ASSERT_TRUE(runUntil([&] { return m_log.countContaining(cutLine) > 0; }));
    EXPECT_LE(mostUnsent, kBacklog + payload.size() + 2);

    RawWsClient::Frame frame;
    do {
        ASSERT_TRUE(raw.readFrame(frame));
    } while (frame.opcode == 10);
    EXPECT_EQ(frame.opcode, 8);
    EXPECT_EQ(closeCode(frame.payload), 1008);
    EXPECT_EQ(m_log.countContaining(cutLine), 1);
}

// A peer's close is answered with its own code when a peer may send it, with 1002 (a protocol
// error) when it may not: libsoup would echo 5000 and answer 1005 without a code. The connection
// ends either way.
TEST_F(StreamTest, CloseCodesThatMayNotBeSentGetAProtocolError)
{
    start("ws://127.0.0.1:0");
    struct Case {
        int code; // -1: an empty close frame
        int answer;
    };
    const Case cases[] = {
        {1000, 1000}, {1001, 1001}, {3000, 3000}, {4999, 4999}, {-1, 1000},   {999, 1002},
        {1004, 1002}, {1005, 1002}, {1006, 1002}, {1015, 1002}, {2999, 1002}, {5000, 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        RawWsClient raw;
        ASSERT_TRUE(raw.connect(listeningPort()));
        std::string payload;
        if (c.code >= 0)
            payload = std::string(1, char(c.code >> 8)) + char(c.code & 0xff) + "bye";
        ASSERT_TRUE(raw.sendFrame(8, true, payload));
        RawWsClient::Frame reply;
        ASSERT_TRUE(raw.readFrame(reply));
        EXPECT_EQ(reply.opcode, 8);
        EXPECT_EQ(closeCode(reply.payload), c.answer);
        EXPECT_TRUE(raw.waitForEnd());
    }
    EXPECT_TRUE(runUntil([] { return g_hash_table_size(ws_app_data.connections) == 0; }));
}

} // namespace
