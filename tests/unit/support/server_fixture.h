// A running WebSocket server of the service, on the real main loop, with an API server that
// serves a small echo service, and helpers to find the server's address.
#pragma once

#include <qoru/qoru.h>
#include "library_fixture.h"
#include "test_support.h"
#include "websockets/websockets_internal.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qoru::test {

// The echo service: {"method":"echo","params":{"text":T}} is answered with {"text":T}.
struct EchoRecord {
    char* text;
};

inline int echoCalls = 0;

inline int32_t echoHandler(apireq* request)
{
    ++echoCalls;
    auto* in = static_cast<EchoRecord*>(apireq_get_request_data(request));
    auto* out = static_cast<EchoRecord*>(apireq_get_response_data(request));
    out->text = in->text;
    return 0;
}

inline const api_service_info echoServiceInfo = {"echo", "http://qoru.test/echo", "1.0"};
inline const api_member_info echoMembers[] = {
    {"text", offsetof(EchoRecord, text), API_KIND_STRING | API_FLAG_OPTIONAL, nullptr},
};
inline const api_type_info echoInfo = {"echo:echo", &echoServiceInfo, sizeof(EchoRecord), 1, echoMembers};
inline const api_type_info echoResponseInfo = {"echo:echoResponse", &echoServiceInfo, sizeof(EchoRecord), 1,
                                               echoMembers};
inline const api_handle_entry echoTable[] = {
    {"echo", &echoInfo, &echoResponseInfo, echoHandler},
    {nullptr, nullptr, nullptr, nullptr},
};
inline const api_service echoService = {&echoServiceInfo, echoTable};

// Host request types of their own, of one text member, for broadcasts that are not "qoru:notify".
struct TextRecord {
    char* text;
};
inline const api_member_info textMembers[] = {
    {"text", offsetof(TextRecord, text), API_KIND_STRING | API_FLAG_OPTIONAL, nullptr},
};
inline const api_type_info alarmInfo = {"host:alarm", &echoServiceInfo, sizeof(TextRecord), 1, textMembers};

// Broadcasts a request of type `info` through `broadcast`, one of the library's broadcast
// functions (holder NULL: now).
inline void broadcastText(const api_type_info& info, const char* text, apireq* holder = nullptr,
                          void (*broadcast)(apireq*, apireq*) = ws_notify_all_req)
{
    TextRecord record = {const_cast<char*>(text)};
    apireq* source = apireq_new();
    source->request_info = &info;
    source->request_data = &record;
    broadcast(holder, source);
    apireq_free(source);
}

// Broadcasts a "host:alarm" request (holder NULL: now).
inline void broadcastAlarm(const char* text, apireq* holder = nullptr)
{
    broadcastText(alarmInfo, text, holder);
}

// What a subscribed connection receives of broadcastAlarm(text).
inline std::string alarmText(const std::string& text)
{
    return R"({"jsonrpc":"2.0","method":"alarm","params":{"text":")" + text + R"("}})";
}

// Sends an event of one topic level with a "Marker" key that tells the events apart.
inline void sendEvent(const char* topic0, const std::string& marker = "")
{
    event* ev = event_new();
    event_add_key(ev, "topic0", "tns1", topic0, EVENT_TYPE_STRING);
    event_add_key(ev, "Marker", nullptr, marker.c_str(), EVENT_TYPE_STRING);
    event_system_send(ev);
}

inline std::string echoRequest(int id, const std::string& text)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"echo","params":{"text":")" + text
        + R"("}})";
}

inline std::string echoAnswer(int id, const std::string& text)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"text":")" + text + R"("}})";
}

class ServerFixture : public LibraryFixture {
protected:
    ServerFixture()
    {
        m_api = api_server_new(nullptr);
        api_server_register_service(m_api, &echoService);
        echoCalls = 0;
    }

    ~ServerFixture() override
    {
        stop();
        api_server_free(m_api);
        websocket_set_connected_callback(nullptr, nullptr);
        websocket_set_ssl_cert_file(nullptr, nullptr);
    }

    void start(const char* address, void* listenerContext = nullptr, const char* path = "/ws")
    {
        websocket_init(&m_hostContext, m_api, listenerContext, address, nullptr, nullptr, path);
    }

    // Subscribes connection `key` as the subscribe action does, through a request that came in
    // over that connection.
    static void subscribe(uint32_t key, const char* filter, std::vector<const char*> functions = {})
    {
        apireq* request = apireq_new();
        request->send_user_data = GUINT_TO_POINTER(key);
        websocket_assign_filter_to_req(request, filter, const_cast<char**>(functions.data()),
                                       int32_t(functions.size()));
        apireq_free(request);
    }

    // A client that the fixture keeps until the server is down and the client has seen the
    // connection close, so that no late signal of one test reaches the next.
    WsTestClient& newClient()
    {
        m_clients.push_back(std::make_unique<WsTestClient>());
        return *m_clients.back();
    }

    // Connects a new client to the server's ws:// URL and waits until its record exists; returns
    // the client and its connection key.
    std::pair<WsTestClient*, uint32_t> connectClient(const std::string& path = "/ws")
    {
        auto& client = newClient();
        size_t before = g_hash_table_size(ws_app_data.connections);
        EXPECT_TRUE(client.connect(wsUrl("ws", path))) << client.error();
        EXPECT_TRUE(runUntil([&] { return g_hash_table_size(ws_app_data.connections) == before + 1; }));
        return {&client, uint32_t(newestRecord()->key)};
    }

    // Shuts the server down and lets every idle callback and close it caused run.
    void stop()
    {
        websocket_close(nullptr);
        for (auto& client : m_clients) {
            if (client->connection()) {
                EXPECT_TRUE(client->waitForClosed());
            }
        }
        m_clients.clear();
        drainMainContext();
        EXPECT_EQ(ws_app_data.server, nullptr);
        EXPECT_EQ(ws_app_data.connections, nullptr);
        EXPECT_EQ(ws_app_data.send_queue, nullptr);
    }

    // The port the server listens on (the first listener), or 0.
    static int listeningPort()
    {
        auto address = qoru::adoptGRef(qoru_get_listen_address());
        if (!address || !G_IS_INET_SOCKET_ADDRESS(address.get()))
            return 0;
        return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address.get()));
    }

    static bool isListening()
    {
        auto address = qoru::adoptGRef(qoru_get_listen_address());
        return bool(address);
    }

    static std::string wsUrl(const std::string& scheme = "ws", const std::string& path = "/ws")
    {
        return scheme + "://127.0.0.1:" + std::to_string(listeningPort()) + path;
    }

    // The record of the connection with the highest key (the newest one).
    static ws_conn_data* newestRecord()
    {
        ws_conn_data* newest = nullptr;
        if (!ws_app_data.connections)
            return nullptr;
        GHashTableIter iter;
        gpointer value;
        g_hash_table_iter_init(&iter, ws_app_data.connections);
        while (g_hash_table_iter_next(&iter, nullptr, &value)) {
            auto* record = static_cast<ws_conn_data*>(value);
            if (!newest || record->key > newest->key)
                newest = record;
        }
        return newest;
    }

    static ws_conn_data* record(uint32_t key) { return qoru::findConnection(&ws_app_data, key); }

    std::vector<std::unique_ptr<WsTestClient>> m_clients;
    int m_hostContext = 0;
    api_server* m_api = nullptr;
    LogCapture m_log;
};

} // namespace qoru::test
