// The client against python3-websockets servers: plain and TLS connections, HTTP Basic
// authentication, and the hand-built handshake over a Unix socket.
#include "wsclient_fixture.h"

#include <unistd.h>

using namespace qoru::test;

namespace {

using PythonPeerTest = WsClientTest;

// Connects, sends one text and waits for its echo; then closes and waits for the peer to see it.
void expectEchoAndNormalClose(ClientRecorder& recorder, PythonPeer& peer)
{
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED))
        << (recorder.events().empty() ? "" : recorder.events()[0].error);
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
    const std::string untrusted =
        "The server's TLS certificate is not trusted: it is not signed by a trusted authority";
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
        EXPECT_EQ(recorder.events()[0].error, untrusted);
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

// The credentials reach the server on every path: a bearer token with the first request, Basic
// ones on the Unix-socket path, which cannot answer a challenge, with its one request.
TEST_F(PythonPeerTest, CredentialsGoWithTheUpgradeRequest)
{
    TempDir dir;
    struct Case {
        const char* description;
        bool unixSocket;
        const char* user;
        const char* password;
        const char* token;
        const char* authorization; // as the server saw it
    };
    const Case cases[] = {
        {"a bearer token over ws://", false, nullptr, nullptr, "tok.en-1", "Bearer tok.en-1"},
        {"a bearer token over the Unix socket", true, nullptr, nullptr, "abc", "Bearer abc"},
        {"a token wins over a user", true, "operator", "pw", "abc", "Bearer abc"},
        {"Basic over the Unix socket", true, "operator", "s3cret:x", nullptr, "Basic b3BlcmF0b3I6czNjcmV0Ong="},
        {"nothing", true, nullptr, nullptr, nullptr, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string socketPath = dir.file(std::string("peer-") + std::to_string(&c - cases) + ".sock");
        std::vector<std::string> args = {"--show-authorization"};
        if (c.unixSocket)
            args.insert(args.end(), {"--unix", socketPath});
        PythonPeer peer(args);
        ASSERT_FALSE(peer.url().empty());
        ClientRecorder recorder(peer.url() + (c.unixSocket ? ":/ws" : "/ws"), 0, 0, c.user, c.password);
        ASSERT_EQ(wsclient_set_bearer_token(recorder.client(), c.token), 1);
        ASSERT_EQ(recorder.connect(), 1);
        expectEchoAndNormalClose(recorder, peer);
        EXPECT_EQ(peer.count(std::string("authorization ") + c.authorization), 1);
    }
}

TEST_F(PythonPeerTest, ATokenThatWouldSplitTheHeaderIsRefused)
{
    ClientRecorder recorder("ws://127.0.0.1:1/ws");
    ASSERT_EQ(wsclient_set_bearer_token(recorder.client(), "good"), 1);
    for (const char* token : {"a\r\nX-Injected: 1", "two words", "tab\there"}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(wsclient_set_bearer_token(recorder.client(), token), 0);
        EXPECT_EQ(qoru::wsc::objectOf(recorder.client())->bearerToken, "good");
    }
}

// A server that asks for a client certificate gets the one set, and without one refuses.
TEST_F(PythonPeerTest, ClientCertificate)
{
    TempDir dir;
    TestCertificate server = makeCertificate(dir);
    TestCertificate client = makeCertificate(dir, "client");
    for (bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "offered" : "none");
        PythonPeer peer({"--cert", server.certFile, "--key", server.keyFile, "--client-ca", client.certFile});
        ASSERT_EQ(peer.url().rfind("wss://", 0), 0u) << peer.url();
        ClientRecorder recorder(peer.url() + "/ws");
        wsclient_set_cert_validation(recorder.client(), 1, server.certFile.c_str());
        if (offered) {
            qoru::GUniqueOut<GError> error;
            ASSERT_EQ(wsclient_set_client_certificate(recorder.client(), client.certFile.c_str(),
                                                      client.keyFile.c_str(), &error.out()),
                      1);
        }
        ASSERT_EQ(recorder.connect(), 1);
        if (offered) {
            expectEchoAndNormalClose(recorder, peer);
            EXPECT_EQ(peer.count("client-cert 127.0.0.1"), 1);
            continue;
        }
        ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
        EXPECT_EQ(peer.count("open /ws"), 0);
    }
    ClientRecorder recorder("wss://127.0.0.1:1/ws");
    qoru::GUniqueOut<GError> error;
    EXPECT_EQ(wsclient_set_client_certificate(recorder.client(), dir.file("none.crt").c_str(), nullptr, &error.out()),
              0);
    EXPECT_TRUE(error);
}

TEST_F(PythonPeerTest, UnixSocket)
{
    TempDir dir;
    std::string socketPath = dir.file("peer.sock");
    PythonPeer peer({"--unix", socketPath});
    ASSERT_EQ(peer.url(), "unix:" + socketPath);

    ClientRecorder recorder("unix:" + socketPath + ":/ws");
    // As on the session path, the outcome comes from the main loop, after the call.
    ASSERT_EQ(recorder.connect(), 1);
    EXPECT_EQ(wsclient_state(recorder.client()), WSCLIENT_STATE_CONNECTING);
    EXPECT_TRUE(recorder.events().empty());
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
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
    wsclient_send(recorder.client(), "drop");
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
    ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED, 2));
    EXPECT_TRUE(peer.waitForLine("open /ws"));
    EXPECT_TRUE(runUntil([&] { return peer.count("open /ws") == 2; }));
}

// A TLS 1.3 server (here python's, on OpenSSL) hands out session tickets, and the TLS backend
// resumes such a session on the next connection to the same address in this process. A session
// made under other trust settings must not carry its outcome over: the second connection is
// judged by its own settings alone.
TEST_F(PythonPeerTest, TlsSessionOfOtherTrustSettingsIsNotTrusted)
{
    TempDir dir;
    TestCertificate cert = makeCertificate(dir);
    struct Trust {
        bool strict;
        std::optional<std::string> caFile; // nothing: the client's default, the system bundle
    };
    const Trust insecure = {false, std::string()};
    const Trust testCa = {true, cert.certFile};
    const Trust systemBundle = {true, std::nullopt};
    struct Case {
        const char* description;
        Trust first;
        Trust second;
        bool secondConnects;
    };
    const Case cases[] = {
        {"insecure, then strict with a bundle that does not know the server", insecure, systemBundle, false},
        {"insecure, then strict with the server's CA", insecure, testCa, true},
        {"the server's CA, then a bundle that does not know it", testCa, systemBundle, false},
    };
    auto start = [](ClientRecorder& recorder, const Trust& trust) {
        if (trust.caFile)
            wsclient_set_cert_validation(recorder.client(), trust.strict,
                                         trust.caFile->empty() ? nullptr : trust.caFile->c_str());
        return recorder.connect();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        PythonPeer peer({"--cert", cert.certFile, "--key", cert.keyFile});
        ASSERT_EQ(peer.url().rfind("wss://", 0), 0u) << peer.url();

        ClientRecorder first(peer.url() + "/ws");
        ASSERT_EQ(start(first, c.first), 1);
        expectEchoAndNormalClose(first, peer);

        m_log.clear();
        ClientRecorder second(peer.url() + "/ws");
        ASSERT_EQ(start(second, c.second), 1);
        if (c.secondConnects) {
            expectEchoAndNormalClose(second, peer);
            continue;
        }
        ASSERT_TRUE(second.waitForState(WSCLIENT_STATE_DISCONNECTED));
        ASSERT_EQ(second.events().size(), 1u);
        EXPECT_EQ(second.events()[0].error,
                  "The server's TLS certificate is not trusted: it is not signed by a trusted authority");
        EXPECT_EQ(m_log.countContaining("the server's certificate is not trusted"), 1);
        // Refused before the upgrade request went out.
        EXPECT_EQ(peer.count("request /ws"), 1);
        EXPECT_EQ(peer.count("open /ws"), 1);
    }
}

// An answer larger than the incoming limit ends the connection (1009, message too big); a
// host that raised the limit receives it whole. Both paths.
TEST_F(PythonPeerTest, IncomingMessageLimit)
{
    TempDir dir;
    const std::string big(200 * 1024, 'b');
    struct Case {
        const char* description;
        bool unixSocket;
        uint64_t limit; // 0: the default
        bool received;
    };
    const Case cases[] = {
        {"session path, default limit", false, 0, false},
        {"session path, raised limit", false, 1024 * 1024, true},
        {"Unix-socket path, default limit", true, 0, false},
        {"Unix-socket path, raised limit", true, 1024 * 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        m_log.clear();
        std::string socketPath = dir.file("big.sock");
        std::unique_ptr<PythonPeer> peer = c.unixSocket
            ? std::make_unique<PythonPeer>(std::vector<std::string>{"--unix", socketPath})
            : std::make_unique<PythonPeer>(std::vector<std::string>{});
        ASSERT_FALSE(peer->url().empty());
        ClientRecorder recorder(c.unixSocket ? peer->url() + ":/ws" : peer->url() + "/ws");
        if (c.limit)
            wsclient_set_max_incoming_payload(recorder.client(), c.limit);
        ASSERT_EQ(recorder.connect(), 1);
        ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_CONNECTED));
        wsclient_send(recorder.client(), big.c_str());
        if (c.received) {
            ASSERT_TRUE(recorder.waitForMessages(1));
            EXPECT_EQ(recorder.messages()[0].size(), big.size());
            wsclient_close(recorder.client());
            ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
        } else {
            ASSERT_TRUE(recorder.waitForState(WSCLIENT_STATE_DISCONNECTED));
            EXPECT_TRUE(recorder.messages().empty());
            EXPECT_EQ(m_log.countContaining("incoming message over max-incoming-payload (131072 bytes), closed"), 1);
            // libsoup sends 1009 and drops the connection; the peer may see either.
            EXPECT_TRUE(runUntil([&] { return peer->count("closed 1009") + peer->count("closed 1006") == 1; }));
        }
        recorder.free();
        peer.reset();
        unlink(socketPath.c_str());
    }
}

} // namespace
