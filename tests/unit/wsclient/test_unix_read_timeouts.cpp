// A Unix-socket server that takes the upgrade request and never answers: with a one-second
// socket time-out every read of the response fails, and the attempt gives up after ten of them.
// It takes ten seconds, so it has an executable of its own that runs beside the others.
#include "unix_script_server.h"
#include "wsclient_fixture.h"

using namespace qoru::test;

namespace {

using UnixReadTimeoutTest = WsClientTest;

TEST_F(UnixReadTimeoutTest, TenFailedReadsEndTheAttempt)
{
    TempDir dir;
    UnixScriptServer server(dir, {{}, UnixScriptServer::Ending::Silent});
    ClientRecorder recorder("unix:" + server.path() + ":/ws", 1, 2);
    wsclient* client = recorder.client();

    EXPECT_EQ(recorder.connect(), 0);

    const std::vector<std::string>& printed = m_printed.texts();
    ASSERT_EQ(printed.size(), 14u);
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(printed[i].rfind("Failed to read headers: rlen -1 ", 0), 0u) << printed[i];
        EXPECT_EQ(printed[i].find("(Again="), std::string::npos);
    }
    EXPECT_EQ(printed[10].rfind("Failed to read headers: rlen -1 ", 0), 0u);
    EXPECT_NE(printed[10].find(" (Again=19)\n"), std::string::npos) << printed[10];
    EXPECT_EQ(printed[11].rfind("Handshake error: ", 0), 0u);
    EXPECT_EQ(printed[12], "websocket connection client fail!\n");
    EXPECT_EQ(printed[13], "Failed to create client to " + server.path() + " /ws\n");

    EXPECT_EQ(wsclient_state(client), WSCLIENT_STATE_DISCONNECTED);
    EXPECT_NE(client->reconnect_timer, 0u);
    EXPECT_TRUE(recorder.events().empty());
}

} // namespace
