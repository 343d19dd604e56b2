// Starting and stopping the WebSocket server: listening over TCP, TLS and a Unix socket, the
// address forms that listen on nothing, listening failures, and shutdown. The parsing of the
// address forms is tested in tests/unit/common/test_listen_address.cpp.
#include "raw_ws_client.h"
#include "server_fixture.h"
#include "websockets/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qoru::test;

namespace {

// max-connections by default: what the descriptor limit leaves after the host's room (an eighth,
// at least 64), never none at all.
TEST(ConnectionsForDescriptors, LeaveRoomForTheHost)
{
    struct Case {
        unsigned long descriptors;
        unsigned connections;
    };
    const Case cases[] = {
        {1024, 896}, {65536, 57344}, {4096, 3584}, {256, 192}, {128, 64}, {100, 50}, {64, 32}, {1, 1}, {0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptors);
        EXPECT_EQ(qoru::connectionsForDescriptors(c.descriptors), c.connections);
    }
}

using ServerTest = ServerFixture;

TEST_F(ServerTest, AnswersOverPlainTcp)
{
    start("ws://127.0.0.1:0");
    ASSERT_TRUE(isListening());
    auto& client = newClient();
    ASSERT_TRUE(client.connect(wsUrl())) << client.error();
    client.send(echoRequest(1, "hello"));
    ASSERT_TRUE(client.waitForMessages(1));
    EXPECT_EQ(client.messages()[0], echoAnswer(1, "hello"));
}

TEST_F(ServerTest, LocalhostListensOnLoopback)
{
    start("ws://localhost:0/ws");
    ASSERT_TRUE(isListening());
    auto address = qoru::adoptGRef(qoru_get_listen_address());
    ASSERT_TRUE(address && G_IS_INET_SOCKET_ADDRESS(address.get()));
    qoru::GUnique<char> host(
        g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address.get()))));
    EXPECT_STREQ(host.get(), "127.0.0.1");
    auto& client = newClient();
    EXPECT_TRUE(client.connect(wsUrl())) << client.error();
}

// The library reads a port as it always has (like strtol, low 16 bits): each of these is port 0,
// so the system chooses one. qorud refuses them before they reach the library.
TEST_F(ServerTest, ReadsPortsLikeStrtol)
{
    for (const char* address : {"ws://127.0.0.1:abc", "ws://127.0.0.1:0PORT", "ws://127.0.0.1:65536",
                                "ws://127.0.0.1:", "ws://127.0.0.1:+0/ws"}) {
        SCOPED_TRACE(address);
        start(address);
        ASSERT_NE(listeningPort(), 0);
        auto& client = newClient();
        EXPECT_TRUE(client.connect(wsUrl())) << client.error();
        stop();
    }
}

TEST_F(ServerTest, AnswersOverTls)
{
    TempDir dir;
    TestCertificate cert = makeCertificate(dir);
    websocket_set_ssl_cert_file(cert.certFile.c_str(), cert.keyFile.c_str());
    start("wss://127.0.0.1:0/ws");
    ASSERT_TRUE(isListening());
    auto& client = newClient();
    ASSERT_TRUE(client.connect(wsUrl("wss"), {}, cert.certFile)) << client.error();
    client.send(echoRequest(2, "secret"));
    ASSERT_TRUE(client.waitForMessages(1));
    EXPECT_EQ(client.messages()[0], echoAnswer(2, "secret"));
}

TEST_F(ServerTest, AnswersOverUnixSocket)
{
    TempDir dir;
    std::string socketPath = dir.file("qoru.sock");
    start(socketPath.c_str(), m_api);
    ASSERT_TRUE(isListening());
    auto& client = newClient();
    ASSERT_TRUE(client.connect("/ws", socketPath)) << client.error();
    client.send(echoRequest(3, "local"));
    ASSERT_TRUE(client.waitForMessages(1));
    EXPECT_EQ(client.messages()[0], echoAnswer(3, "local"));
    EXPECT_STREQ(newestRecord()->path, "/ws");
}

// Addresses that listen on nothing, with the warning that says so (or, for forms that are not
// addresses at all, silently). The handler is registered in every case.
TEST_F(ServerTest, ListensOnNothingForBadAddresses)
{
    struct Case {
        const char* description;
        const char* address;
        bool unixContext;
        const char* warning; // fragment of the expected warning, or nullptr for silence
    };
    const Case cases[] = {
        {"null address", nullptr, false, nullptr},
        {"empty address", "", false, nullptr},
        {"other scheme", "ftp://10.0.0.1", false, nullptr},
        {"path without listener context", "/tmp/qoru-never.sock", false, nullptr},
        {"host without IPv4 address", "ws://no-such-host.invalid:0", false, "no-such-host.invalid"},
        {"empty host", "ws://:0", false, "has no IPv4 address"},
        {"a number that is not a dotted address", "ws://0:0", false, "'0' has no IPv4 address: not a dotted IPv4"},
        {"a hexadecimal number", "ws://0x0:0", false, "'0x0' has no IPv4 address: not a dotted IPv4"},
        {"a short dotted form", "ws://127.1:0", false, "'127.1' has no IPv4 address: not a dotted IPv4"},
        // Listening is on IPv4 only: an IPv6 literal is refused by name, and one without brackets is
        // no IPv4 host.
        {"an IPv6 literal", "ws://[::1]:0", false, "'::1' is an IPv6 address, and the server listens on IPv4"},
        {"the IPv6 any address", "ws://[::]", false, "'::' is an IPv6 address"},
        {"an IPv6 literal without brackets", "ws://::1:0", false, "host '::1' has no IPv4 address"},
        {"brackets not closed", "ws://[::1:0", false, "Cannot listen on ws://[::1:0: '[' without its ']'"},
        {"secure without certificate", "wss://127.0.0.1:0", false, "wss://127.0.0.1:0"},
        {"unix socket in a missing directory", "/nonexistent-dir/qoru.sock", true, "/nonexistent-dir/qoru.sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        m_log.clear();
        start(c.address, c.unixContext ? m_api : nullptr);
        EXPECT_NE(ws_app_data.server, nullptr);
        EXPECT_FALSE(isListening());
        if (c.warning) {
            EXPECT_EQ(m_log.countContaining(c.warning), 1);
        } else {
            EXPECT_TRUE(m_log.lines().empty());
        }
        stop();
    }
}

TEST_F(ServerTest, PortInUseIsReported)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    start(url.c_str());
    EXPECT_FALSE(isListening());
    EXPECT_EQ(m_log.countContaining("Cannot listen on " + url), 1);
    close(fd);
}

TEST_F(ServerTest, CloseWithForeignContextDoesNothing)
{
    start("ws://127.0.0.1:0");
    int other = 0;
    websocket_close(&other);
    EXPECT_TRUE(isListening());
    auto& client = newClient();
    EXPECT_TRUE(client.connect(wsUrl())) << client.error();

    websocket_close(&m_hostContext);
    EXPECT_EQ(ws_app_data.server, nullptr);
    EXPECT_TRUE(client.waitForClosed());
}

// Every peer is told the server goes away (1001): those that answer while websocket_close waits
// for them, and one that answers nothing, which still finds the frame once it reads.
TEST_F(ServerTest, ShutdownClosesEveryConnectionGoingAway)
{
    start("ws://127.0.0.1:0");
    WsTestClient* clients[3];
    for (auto*& client : clients) {
        client = &newClient();
        ASSERT_TRUE(client->connect(wsUrl())) << client->error();
    }
    RawWsClient silent;
    ASSERT_TRUE(silent.connect(listeningPort()));
    ASSERT_TRUE(runUntil([] { return g_hash_table_size(ws_app_data.connections) == 4; }));

    websocket_close(nullptr);
    EXPECT_EQ(ws_app_data.connections, nullptr);
    for (auto* client : clients) {
        ASSERT_TRUE(client->waitForClosed());
        EXPECT_EQ(soup_websocket_connection_get_close_code(client->connection()), SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
    }
    RawWsClient::Frame frame;
    ASSERT_TRUE(silent.readFrame(frame));
    EXPECT_EQ(frame.opcode, 0x8);
    EXPECT_EQ(closeCode(frame.payload), SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
    EXPECT_TRUE(silent.waitForEnd());
    EXPECT_EQ(m_log.countContaining("Ignore closing procedure."), 0);
}

} // namespace
