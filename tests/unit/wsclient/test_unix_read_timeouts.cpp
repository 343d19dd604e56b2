// A Unix-socket server that takes the upgrade request and never answers: the attempt ends with
// the handshake time-out, also with idle_timeout 0, and the main loop runs on meanwhile. It waits
// for the time-out, so it has an executable of its own that runs beside the others.
#include "unix_script_server.h"
#include "wsclient_fixture.h"

using namespace qoru::test;

namespace {

using UnixReadTimeoutTest = WsClientTest;

gboolean countTick(gpointer ticks)
{
    ++*static_cast<int*>(ticks);
    return G_SOURCE_CONTINUE;
}

TEST_F(UnixReadTimeoutTest, ASilentServerEndsTheAttemptAtTheHandshakeTimeout)
{
    TempDir dir;
    UnixScriptServer server(dir, {{}, UnixScriptServer::Ending::Silent});
    ClientRecorder recorder("unix:" + server.path() + ":/ws", 0, 0);
    wsclient* client = recorder.client();
    wsclient_set_handshake_timeout(client, 1);

    int ticks = 0;
    guint ticker = g_timeout_add(50, countTick, &ticks);
    gint64 start = g_get_monotonic_time();
    ASSERT_EQ(recorder.connect(), 1);
    EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_CONNECTING);
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED, 1, 8000));
    double elapsed = double(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    g_source_remove(ticker);

    // The 1 s set, not the default of 10 s; the upper bound leaves room for a loaded machine and
    // for an emulator (the cross build's tests run under qemu-user).
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 5.0);
    EXPECT_GE(ticks, 10); // timers kept running while the client waited
    EXPECT_FALSE(server.request().empty());
    ASSERT_EQ(recorder.events().size(), 1u);
    EXPECT_EQ(recorder.events()[0].error, "The WebSocket handshake took longer than 1 s");
    EXPECT_EQ(m_log.countContaining("took longer than handshake-timeout (1 s)"), 1);
    EXPECT_EQ(m_printed.count("websocket connection client fail!\n"), 1);
    EXPECT_EQ(client->connection, nullptr);
}

// A close or a free while the silent server holds the attempt ends it at once: no wait for the
// time-out, no call after a free, and the object goes.
TEST_F(UnixReadTimeoutTest, CloseOrFreeEndsTheWaitForASilentServer)
{
    for (bool freeIt : {false, true}) {
        SCOPED_TRACE(freeIt ? "wsclient_free" : "wsclient_close");
        TempDir dir;
        UnixScriptServer server(dir, {{}, UnixScriptServer::Ending::Silent});
        ClientRecorder recorder("unix:" + server.path() + ":/ws", 0, 1);
        wsclient* client = recorder.client();
        ASSERT_EQ(recorder.connect(), 1);
        ASSERT_TRUE(runUntil([&] { return !server.request().empty(); }));
        gint64 start = g_get_monotonic_time();
        if (freeIt) {
            recorder.free();
            ASSERT_TRUE(runUntil([&] { return liveClients() == 0; }, 1000));
            EXPECT_TRUE(recorder.events().empty());
        } else {
            wsclient_close(client);
            ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED, 1, 1000));
            ASSERT_EQ(recorder.events().size(), 1u);
            EXPECT_EQ(recorder.events()[0].error, ""); // the host asked for it
            EXPECT_EQ(client->reconnect_timer, 0u);
            EXPECT_TRUE(runUntil([&] { return client->refcount == 1; }));
        }
        EXPECT_LT(g_get_monotonic_time() - start, G_USEC_PER_SEC / 2);
        EXPECT_EQ(m_printed.count("websocket connection client fail!\n"), 0);
    }
}

} // namespace
