// The host-facing facade: registration of function names and of the getSupported callback, and
// the functions that hand their arguments on to the WebSocket server, checked where swapped or
// dropped arguments would show.
#include "server_fixture.h"

#include <sys/stat.h>

using namespace qoru::test;

namespace {

// Both functions write the same two fields of qoru_data, so the rows build on each other and their
// order matters: the later ones show that a new list replaces the old one, count included.
TEST(FacadeRegistration, StoresTheListAndTheNumberOfEntriesBeforeItsNull)
{
    // Writable arrays rather than literals, because the lists are of type char*, which a string
    // literal does not convert to in C++.
    char a[] = "a:x";
    char b[] = "b:y";
    char c[] = "c:z";
    // The entry after the null shows that counting stops at the first null: the count is 0,
    // although a second text follows.
    char* empty[] = {nullptr, a};
    char* three[] = {a, b, c, nullptr};
    char* two[] = {b, c, nullptr};

    struct Case {
        const char* description;
        void (*registration)(char**);
        char** list;
        int32_t count;
    };
    const Case cases[] = {
        {"a null list", qoru_reg_functions, nullptr, 0},
        {"a list whose first entry is null", qoru_reg_functions, empty, 0},
        {"three texts and a null", qoru_reg_functions, three, 3},
        {"the default subscription replaces the registered list", qoru_set_default_subscription, two, 2},
        {"and is replaced in turn", qoru_reg_functions, three, 3},
    };
    for (const Case& row : cases) {
        row.registration(row.list);
        // Compares the pointer, not the texts: the list is kept by reference, so a host must keep
        // its array alive for as long as it is registered.
        EXPECT_EQ(qoru_data.function_list, row.list) << row.description;
        EXPECT_EQ(qoru_data.function_count, row.count) << row.description;
    }
    // The lists are local to this test while qoru_data is global, so the registration is withdrawn
    // before they go out of scope.
    qoru_reg_functions(nullptr);
}

int32_t noCallback(void*, apireq*)
{
    return 0;
}

TEST(FacadeRegistration, TheGetSupportedCallbackTakesItsUserDataFirst)
{
    int data = 0;
    qoru_set_getSupported_callback(&data, noCallback);
    EXPECT_EQ(qoru_data.getsupported_user_data, &data);
    EXPECT_EQ(qoru_data.getsupported_callback, noCallback);
    // Clears the global registration, which would otherwise keep pointing at the local variable
    // data.
    qoru_set_getSupported_callback(nullptr, nullptr);
    EXPECT_EQ(qoru_data.getsupported_callback, nullptr);
}

TEST(FacadeRegistration, TheServiceDescriptionIsTheServicesDescriptor)
{
    EXPECT_EQ(qoru_get_service_description(), &api_service__qoru__qoru);
}

class FacadeTest : public ServerFixture {
protected:
    // Tests register a Connected from their own stack. The destructor runs even after a failed
    // ASSERT and before the base class's, so the callback is gone before the fixture's own
    // cleanup.
    ~FacadeTest() override { qoru_set_connected_callback(nullptr, nullptr); }
};

struct Connected {
    std::vector<uint32_t> keys;
};

// The data pointer must be the Connected that was registered with the callback; the cast does not
// check it.
void onConnected(void* data, uint32_t key)
{
    static_cast<Connected*>(data)->keys.push_back(key);
}

TEST_F(FacadeTest, StartsAndStopsTheServerWithTheHostsArguments)
{
    Connected connected;
    qoru_set_connected_callback(&connected, onConnected);
    // A local context instead of the fixture's m_hostContext, so that finding its address in
    // ws_app_data proves this argument was handed on.
    int hostContext = 0;
    // Port 0 lets the system choose a free port. The path differs from the "/ws" of the other
    // tests, so connecting through "/facade" shows that it reached the server.
    qoru_init(&hostContext, m_api, nullptr, "ws://127.0.0.1:0", nullptr, nullptr, "/facade");
    EXPECT_EQ(ws_app_data.host_context, &hostContext);
    EXPECT_EQ(ws_app_data.api_server, m_api);
    ASSERT_TRUE(isListening());

    auto& client = newClient();
    ASSERT_TRUE(client.connect(wsUrl("ws", "/facade"))) << client.error();
    ASSERT_TRUE(runUntil([&] { return connected.keys.size() == 1; }));
    EXPECT_EQ(connected.keys[0], uint32_t(newestRecord()->key));

    // qoru_done stops the server whoever started it.
    qoru_done();
    EXPECT_EQ(ws_app_data.server, nullptr);
    EXPECT_TRUE(client.waitForClosed());
}

TEST_F(FacadeTest, HandsTheListenerArgumentsToTheUnixListener)
{
    TempDir dir;
    std::string path = dir.file("facade.sock");
    // The argument after the path carries the socket's file mode, packed into a pointer. The check
    // below expects exactly 0600.
    qoru_init(&m_hostContext, m_api, m_api, path.c_str(), GUINT_TO_POINTER(0600), nullptr, "/ws");
    ASSERT_TRUE(isListening());

    struct stat status = {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask removes the file type bits that st_mode holds beside the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    qoru_done();
}

TEST_F(FacadeTest, TlsFilesSetBeforeStartServeWss)
{
    TempDir dir;
    TestCertificate certificate = makeCertificate(dir);
    // Has to come before qoru_init, which starts the server with these files. The checks below
    // compare addresses, so the strings in certificate must stay alive while the server uses them.
    qoru_set_ssl_cert_file(certificate.certFile.c_str(), certificate.keyFile.c_str());
    EXPECT_EQ(ws_app_data.ssl_cert_file, certificate.certFile.c_str());
    EXPECT_EQ(ws_app_data.ssl_key_file, certificate.keyFile.c_str());
    qoru_init(&m_hostContext, m_api, nullptr, "wss://127.0.0.1:0", nullptr, nullptr, "/ws");
    ASSERT_TRUE(isListening());

    auto& client = newClient();
    EXPECT_TRUE(client.connect(wsUrl("wss"), {}, certificate.certFile)) << client.error();
    qoru_done();
}

// A host request of its own type, broadcast through the facade.
const api_type_info statusInfo = {"host:status", &echoServiceInfo, sizeof(TextRecord), 1, textMembers};

// The message a client receives for statusInfo: the method is "status", without the "host:" prefix
// of the type name. The text is pasted in unescaped, so it must not contain quotes or backslashes.
std::string statusText(const std::string& text)
{
    return R"({"jsonrpc":"2.0","method":"status","params":{"text":")" + text + R"("}})";
}

TEST_F(FacadeTest, BroadcastsNowOrWhenTheHoldersQueueIsHandled)
{
    start("ws://127.0.0.1:0");
    auto [client, key] = connectClient();
    apireq* subscribe = apireq_new();
    // The connection's key travels in send_user_data and tells the server which client the filter
    // belongs to.
    subscribe->send_user_data = GUINT_TO_POINTER(key);
    char name[] = "host:status";
    char* names[] = {name};
    websocket_assign_filter_to_req(subscribe, nullptr, names, 1);
    apireq_free(subscribe);

    // Without a holder the broadcast goes out at once, so it arrives before anything is queued.
    broadcastText(statusInfo, "now", nullptr, qoru_notify_all_func_req);
    ASSERT_TRUE(client->waitForMessages(1));

    apireq* holder = apireq_new();
    broadcastText(statusInfo, "dropped", holder, qoru_notify_all_resource_req);
    // With 0 the queued broadcasts are discarded, with 1 they are sent. The queue is empty after
    // the call, so the same holder can collect again.
    qoru_notify_handle_queue(holder, 0);
    EXPECT_EQ(holder->pending_notifies, nullptr);
    broadcastText(statusInfo, "held 1", holder, qoru_notify_all_func_req);
    broadcastText(statusInfo, "held 2", holder, qoru_notify_all_resource_req);
    qoru_notify_handle_queue(holder, 1);
    // The holder is freed before the client has received anything, so delivery must not depend on
    // it once its queue is handled.
    apireq_free(holder);

    // Had the dropped one been sent, it would have come before the held ones.
    ASSERT_TRUE(client->waitForMessages(3));
    EXPECT_EQ(client->messages(),
              (std::vector<std::string>{statusText("now"), statusText("held 1"), statusText("held 2")}));
}

} // namespace
