// The poller over real connections: GLib walks every source attached to the main loop's context in
// every turn, so however many connections are open that context holds the same sources; and each
// of them still reads (a ping) and writes (libsoup's pong, and texts of ours) through it.
#include "raw_ws_client.h"
#include "server_fixture.h"

#include <memory>
#include <vector>

using namespace qoru::test;

namespace {

// Sources attached to the default context now; ids are handed out in order, so the next one's id
// bounds them all.
unsigned attachedSources()
{
    GMainContext* context = g_main_context_default();
    GSource* marker = g_idle_source_new();
    guint next = g_source_attach(marker, context);
    g_source_destroy(marker);
    g_source_unref(marker);
    unsigned count = 0;
    for (guint id = 1; id < next; ++id) {
        GSource* source = g_main_context_find_source_by_id(context, id);
        if (source && !g_source_is_destroyed(source))
            ++count;
    }
    return count;
}

class PollerTest : public ServerFixture {
protected:
    void SetUp() override { start("ws://127.0.0.1:0"); }

    bool connectOne(std::vector<std::unique_ptr<RawWsClient>>& clients)
    {
        guint before = g_hash_table_size(ws_app_data.connections);
        clients.push_back(std::make_unique<RawWsClient>());
        return clients.back()->connect(listeningPort())
            && runUntil([&] { return g_hash_table_size(ws_app_data.connections) == before + 1; });
    }
};

TEST_F(PollerTest, MoreConnectionsAttachNothingToTheMainLoop)
{
    std::vector<std::unique_ptr<RawWsClient>> clients;
    ASSERT_TRUE(connectOne(clients));
    drainMainContext();
    unsigned withOne = attachedSources();
    while (clients.size() < 30)
        ASSERT_TRUE(connectOne(clients));
    drainMainContext();
    EXPECT_EQ(attachedSources(), withOne);

    for (auto& client : clients) {
        ASSERT_TRUE(client->sendFrame(9, true, "are you there"));
        RawWsClient::Frame frame;
        ASSERT_TRUE(client->readFrame(frame));
        EXPECT_EQ(frame.opcode, 10);
        EXPECT_EQ(frame.payload, "are you there");
    }
    // The newest connection's texts go out through the same stream.
    uint32_t key = uint32_t(newestRecord()->key);
    for (int i = 0; i < 3; ++i)
        write_to_websocket(&ws_app_data, key, ("text " + std::to_string(i)).c_str());
    for (int i = 0; i < 3; ++i) {
        RawWsClient::Frame frame;
        ASSERT_TRUE(clients.back()->readFrame(frame));
        EXPECT_EQ(frame.payload, "text " + std::to_string(i));
    }
}

} // namespace
