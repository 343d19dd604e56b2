// The client against python3-websockets servers: plain and TLS connections, HTTP Basic
// authentication, and the hand-built handshake over a Unix socket.
#include "wsclient_fixture.h"

using namespace qoru::test;

namespace {

using PythonPeerTest = WsClientTest;

// Connects, sends one text and waits for its echo; then closes and waits for the peer to see it.
void expectEchoAndNormalClose(ClientRecorder& recorder, PythonPeer& peer)
{
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED)) << (recorder.events().empty() ? "" : recorder.events()[0].error);
    wsclient_send(recorder.client(), "héllo wörld");
    ASSERT_TRUE(recorder.waitForMessages(1));
    EXPECT_EQ(recorder.messages()[0], "héllo wörld");
    wsclient_close(recorder.client());
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    EXPECT_TRUE(peer.waitForLine("closed 1000"));
}

TEST_F(PythonPeerTest, PlainConnection)
{
    PythonPeer peer({});
    ASSERT_FALSE(peer.url().empty());
    ClientRecorder recorder(peer.url() + "/events?x=1");
    ASSERT_EQ(recorder.connect(), 1);
    expectEchoAndNormalClose(recorder, peer);
    EXPECT_EQ(peer.count("open /events?x=1"), 1);
}

// Each case has a server of its own: the TLS backend resumes sessions with a server it met
// before in this process, which would carry one case's outcome over to the next.
TEST_F(PythonPeerTest, TlsTrustsTheGivenCaFileOnly)
{
    TempDir dir;
    TestCertificate cert = makeCertificate(dir);
    std::string bogus = dir.file("bogus.pem");
    g_file_set_contents(bogus.c_str(), "not a certificate\n", -1, nullptr);
    struct Case {
        const char* description;
        bool strict;
        std::optional<std::string> caFile; // nothing: the client's default
        bool connects;
    };
    const Case cases[] = {
        {"the test's CA file", true, cert.certFile, true},
        {"the system bundle does not know the test's certificate", true, std::nullopt, false},
        {"no checking at all", false, std::string(), true},
        {"a CA file that is no certificate leaves the session's own trust", true, bogus, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        m_log.clear();
        PythonPeer peer({"--cert", cert.certFile, "--key", cert.keyFile});
        ASSERT_EQ(peer.url().rfind("wss://", 0), 0u) << peer.url();
        ClientRecorder recorder(peer.url() + "/ws");
        if (c.caFile)
            wsclient_set_cert_validation(recorder.client(), c.strict, c.caFile->empty() ? nullptr : c.caFile->c_str());
        recorder.connect();
        EXPECT_EQ(m_log.countContaining("Failed to build cert database from " + bogus + ": "), c.caFile == bogus);
        if (c.connects) {
            expectEchoAndNormalClose(recorder, peer);
            continue;
        }
        ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
        EXPECT_NE(recorder.events()[0].error, "");
        EXPECT_EQ(recorder.events().size(), 1u);
        EXPECT_EQ(peer.count("open /ws"), 0);
    }
}

// Right credentials connect; wrong or missing ones end the attempt once, with the refusal as the
// connect error, after at most the request without and the one with credentials.
TEST_F(PythonPeerTest, BasicAuthentication)
{
    struct Case {
        const char* description;
        const char* user;
        const char* password;
        bool connects;
    };
    const Case cases[] = {
        {"right credentials", "operator", "s3cret:x", true},
        {"wrong password", "operator", "guess", false},
        {"wrong user", "intruder", "s3cret:x", false},
        {"no credentials", nullptr, nullptr, false},
    };
    PythonPeer peer({"--auth", "operator:s3cret:x"});
    ASSERT_FALSE(peer.url().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        size_t requestsBefore = peer.lines().size();
        ClientRecorder recorder(peer.url() + "/ws", 0, 0, c.user, c.password);
        recorder.connect();
        ASSERT_TRUE(recorder.waitForState(c.connects ? WSCLIENT_STATE_CONNECTED : WSCLIENT_STATE_DISCONNECTED));
        if (c.connects) {
            expectEchoAndNormalClose(recorder, peer);
            continue;
        }
        ASSERT_EQ(recorder.events().size(), 1u);
        EXPECT_NE(recorder.events()[0].error, "");
        int requests = 0;
        for (size_t i = requestsBefore; i < peer.lines().size(); ++i)
            requests += peer.lines()[i] == "request /ws";
        EXPECT_LE(requests, 2);
        EXPECT_GE(requests, 1);
    }
}

TEST_F(PythonPeerTest, UnixSocket)
{
    TempDir dir;
    std::string socketPath = dir.file("peer.sock");
    PythonPeer peer({"--unix", socketPath});
    ASSERT_EQ(peer.url(), "unix:" + socketPath);

    ClientRecorder recorder("unix:" + socketPath + ":/ws");
    // The Unix-socket path connects within the call and reports before it returns.
    ASSERT_EQ(recorder.connect(), 1);
    ASSERT_EQ(recorder.events().size(), 1u);
    EXPECT_EQ(recorder.events()[0].state, WSCLIENT_STATE_CONNECTED);
    expectEchoAndNormalClose(recorder, peer);
    EXPECT_EQ(peer.count("open /ws"), 1);
}

// A Unix-socket server that goes away is reconnected to when the delay is set.
TEST_F(PythonPeerTest, UnixSocketReconnectsAfterALostConnection)
{
    TempDir dir;
    std::string socketPath = dir.file("peer.sock");
    PythonPeer peer({"--unix", socketPath});
    ClientRecorder recorder("unix:" + socketPath + ":/ws", 0, 1);
    ASSERT_EQ(recorder.connect(), 1);
    wsclient_send(recorder.client(), "drop");
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED, 2));
    EXPECT_TRUE(peer.waitForLine("open /ws"));
    EXPECT_TRUE(runUntil([&] { return peer.count("open /ws") == 2; }));
}

} // namespace
