// max-connections-per-peer in the listener: past it a new connection from the same peer is refused
// with 503 at once and logged, and a connection that ends gives its place back; set by the host,
// or a quarter of max-connections by default.
#include "raw_ws_client.h"
#include "server_fixture.h"

#include <memory>
#include <vector>

using namespace qoru::test;

namespace {

class ListenerTest : public ServerFixture {};

TEST_F(ListenerTest, ConnectionsPastMaxConnectionsPerPeerAreRefused)
{
    struct Case {
        const char* description;
        unsigned maxConnections; // 0: no bound
        unsigned perPeer;        // ~0u: the default
        size_t allowed;
    } const cases[] = {
        {"set by the host", 0, 2, 2},
        {"a quarter of max-connections", 12, ~0u, 3},
        {"at least one", 2, ~0u, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        qoru_set_max_connections(c.maxConnections);
        if (c.perPeer != ~0u)
            qoru_set_max_connections_per_peer(c.perPeer);
        qoru::limits::limitLog().flush();
        m_log.clear();
        start("ws://127.0.0.1:0");
        std::vector<std::unique_ptr<RawWsClient>> open;
        for (size_t i = 0; i < c.allowed; ++i) {
            open.push_back(std::make_unique<RawWsClient>());
            ASSERT_TRUE(open.back()->connect(listeningPort())) << i;
        }
        RawWsClient refused;
        EXPECT_FALSE(refused.connect(listeningPort()));
        EXPECT_EQ(m_log.countContaining("at max-connections-per-peer"), 1);
        // One ends: its place is free again once its socket is gone, soon after its record.
        open.pop_back();
        ASSERT_TRUE(runUntil([&] { return g_hash_table_size(ws_app_data.connections) == c.allowed - 1; }));
        EXPECT_TRUE(runUntil([&] {
            auto again = std::make_unique<RawWsClient>();
            if (!again->connect(listeningPort()))
                return false;
            open.push_back(std::move(again));
            return true;
        }));
        open.clear();
        stop();
        qoru::resetSettings();
    }
}

} // namespace
