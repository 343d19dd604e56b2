#include "activity_log.h"

#include "glib_ptr.h"

#include <string>
#include <vector>

namespace qorud {

namespace {

LogDetail logDetail = LogDetail::Service;

GLogWriterOutput on_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer)
{
    if (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) {
        const char* domain = nullptr;
        for (gsize i = 0; i < count; ++i) {
            if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
                domain = static_cast<const char*>(fields[i].value);
        }
        bool own = g_strcmp0(domain, G_LOG_DOMAIN) == 0;
        bool library = domain == nullptr;
        bool shown = logDetail == LogDetail::All || (own && (level & G_LOG_LEVEL_INFO))
            || (logDetail == LogDetail::Library && (own || library));
        if (!shown)
            return G_LOG_WRITER_HANDLED;
    }
    return g_log_writer_default(level, fields, count, nullptr);
}

// The client's address, as the library notes it on the connection.
std::string peerOf(SoupWebsocketConnection* connection)
{
    auto* peer = static_cast<const char*>(g_object_get_data(G_OBJECT(connection), "qoru-peer"));
    return peer ? peer : "unknown peer";
}

uint32_t keyOf(const apireq* request)
{
    return (request->flags & APIREQ_FLAG_CONNECTION) ? GPOINTER_TO_UINT(request->send_user_data) : 0;
}

int32_t on_subscribe(apireq* request)
{
    int32_t result = action_qoru__subscribe(request);
    auto* subscribe = static_cast<_qoru__subscribe*>(apireq_get_request_data(request));
    auto* response = static_cast<_qoru__subscribeResponse*>(apireq_get_response_data(request));
    std::string functions;
    for (int32_t i = 0; subscribe && i < subscribe->__sizefunctions; ++i)
        functions += std::string(i ? "," : "") + (subscribe->functions[i] ? subscribe->functions[i] : "");
    const char* filter = response && response->subscriptionId ? response->subscriptionId : "";
    g_info("connection %u subscribed to %s%s%s%s", keyOf(request), *filter ? "'" : "no events", filter,
         *filter ? "'" : "", functions.empty() ? "" : (", functions " + functions).c_str());
    return result;
}

int32_t on_unsubscribe(apireq* request)
{
    g_info("connection %u unsubscribed", keyOf(request));
    return action_qoru__unsubscribe(request);
}

// RFC 6455's code for a connection that ended without a close frame; it never goes on the wire.
constexpr unsigned kNoCloseFrame = 1006;

void on_closed(SoupWebsocketConnection* connection, gpointer key)
{
    // The peer's code; for a close that the server began and the peer never answered, the code the
    // library sent.
    unsigned code = soup_websocket_connection_get_close_code(connection);
    if (!code)
        code = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(connection), "qoru-close-code"));
    if (code)
        g_info("connection %u closed (code %u)", GPOINTER_TO_UINT(key), code);
    else
        g_info("connection %u closed (code %u, no close frame)", GPOINTER_TO_UINT(key), kNoCloseFrame);
}

} // namespace

void setLogDetail(LogDetail detail)
{
    logDetail = detail;
    // qorud filters by itself; GLib's writer must not drop what it lets through, and must write it
    // all to standard error: standard output carries the listening line alone.
    g_log_set_debug_enabled(TRUE);
    g_log_writer_default_set_use_stderr(TRUE);
    g_log_set_writer_func(on_log, nullptr, nullptr);
}

const api_service* loggedService()
{
    static const std::vector<api_handle_entry> table = [] {
        std::vector<api_handle_entry> rows;
        const api_service* service = qoru_get_service_description();
        for (const api_handle_entry* row = service->handle_table; row->action_name; ++row) {
            api_handle_entry copy = *row;
            if (g_str_equal(row->action_name, "subscribe"))
                copy.action_handler = on_subscribe;
            else if (g_str_equal(row->action_name, "unsubscribe"))
                copy.action_handler = on_unsubscribe;
            rows.push_back(copy);
        }
        rows.push_back({});
        return rows;
    }();
    static const api_service service = {qoru_get_service_description()->service_info, table.data()};
    return &service;
}

void logConnection(uint32_t key)
{
    auto* record = static_cast<ws_conn_data*>(
        ws_app_data.connections ? g_hash_table_lookup(ws_app_data.connections, GUINT_TO_POINTER(key)) : nullptr);
    if (!record || !record->connection) {
        g_info("connection %u opened", key);
        return;
    }
    g_info("connection %u opened from %s on %s", key, peerOf(record->connection).c_str(), record->path);
    g_signal_connect(record->connection, "closed", G_CALLBACK(on_closed), GUINT_TO_POINTER(key));
}

} // namespace qorud
