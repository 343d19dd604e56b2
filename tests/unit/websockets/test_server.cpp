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
        // Nothing is looked up: a name other than localhost, and a number in another form than
        // the dotted one, are refused by what they are.
        {"a host name", "ws://no-such-host.invalid:0", false, "host 'no-such-host.invalid' is not an IP address"},
        {"empty host", "ws://:0", false, "host '' is not an IP address"},
        {"a number that is not a dotted address", "ws://0:0", false, "host '0' is not a dotted IPv4 address"},
        {"a hexadecimal number", "ws://0x0:0", false, "host '0x0' is not a dotted IPv4 address"},
        {"a short dotted form", "ws://127.1:0", false, "host '127.1' is not a dotted IPv4 address"},
        {"an IPv6 literal without brackets", "ws://::1:0", false, "host '::1' is not an IP address"},
        {"brackets around no IPv6 address", "ws://[127.0.0.1]:0", false, "is not an IPv6 address"},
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

// Whether this machine can listen on the IPv6 loopback at all (a container may have no IPv6).
bool hasIPv6Loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

// IPv6 literals listen on IPv6; [::] takes IPv4 clients too unless ipv6-only is on. The address
// the library reports is the IPv6 one, which hosts print in brackets.
TEST_F(ServerTest, ListensOnIPv6)
{
    if (!hasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    struct Case {
        const char* description;
        const char* address;
        bool ipv6Only;
        const char* reported; // the host of qoru_get_listen_address
        bool ipv4Client;      // whether a client of 127.0.0.1 gets through
    };
    const Case cases[] = {
        {"the IPv6 loopback", "ws://[::1]:0/ws", false, "::1", false},
        {"every interface of both families", "ws://[::]:0", false, "::", true},
        {"every IPv6 interface alone", "ws://[::]:0", true, "::", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        qoru_set_ipv6_only(c.ipv6Only);
        start(c.address);
        ASSERT_TRUE(isListening());
        auto address = qoru::adoptGRef(qoru_get_listen_address());
        ASSERT_TRUE(G_IS_INET_SOCKET_ADDRESS(address.get()));
        GInetAddress* host = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address.get()));
        qoru::GUnique<char> text(g_inet_address_to_string(host));
        EXPECT_STREQ(text.get(), c.reported);
        std::string port = std::to_string(listeningPort());

        auto& ipv6 = newClient();
        EXPECT_TRUE(ipv6.connect("ws://[::1]:" + port + "/ws")) << ipv6.error();
        auto& ipv4 = newClient();
        EXPECT_EQ(ipv4.connect("ws://127.0.0.1:" + port + "/ws"), c.ipv4Client) << ipv4.error();
        stop();
    }
}

// Peers are named as operators read them: an IPv6 one in brackets, an IPv4 one that reached a
// server on [::] by its IPv4 address.
TEST(PeerAddressText, NamesEachFamilyAsWritten)
{
    struct Case {
        const char* address;
        unsigned port;
        const char* text;
    };
    const Case cases[] = {
        {"127.0.0.1", 40312, "127.0.0.1:40312"},
        {"::1", 40312, "[::1]:40312"},
        {"::ffff:192.0.2.7", 5000, "192.0.2.7:5000"},
        {"fe80::ffff:c000:207", 5000, "[fe80::ffff:c000:207]:5000"},
        {"0.0.0.0", 0, "unix socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto host = qoru::adoptGRef(g_inet_address_new_from_string(c.address));
        auto address = qoru::adoptGRef(g_inet_socket_address_new(host.get(), guint16(c.port)));
        EXPECT_EQ(qoru::peerAddressText(address.get()), c.text);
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
