#include "activity_log.h"

#include "glib_ptr.h"
#include "line_rate_limit.h"
#include "log_output.h"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

namespace qorud {

namespace {

// Read by whichever thread logs; SIGHUP may change it.
std::atomic<LogDetail> logDetail{LogDetail::Service};

// How long the exit, or a fatal message, waits for standard error to take what is buffered.
constexpr int kExitFlushMs = 250;

// Where standard error goes: the journal's stream takes a syslog priority before each line.
bool toJournal = false;
bool inColour = false;

// The lines about single connections, rate-limited together.
LineRateLimit& connectionLines()
{
    static LineRateLimit* lines = new LineRateLimit([](const std::string& line) { g_info("%s", line.c_str()); });
    return *lines;
}

GLogWriterOutput on_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer)
{
    const char* domain = nullptr;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = static_cast<const char*>(fields[i].value);
        else if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
            message = fields[i].length < 0
                ? std::string_view(static_cast<const char*>(fields[i].value))
                : std::string_view(static_cast<const char*>(fields[i].value), size_t(fields[i].length));
    }
    if (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) {
        bool own = g_strcmp0(domain, G_LOG_DOMAIN) == 0;
        bool library = domain == nullptr;
        LogDetail detail = logDetail.load(std::memory_order_relaxed);
        bool shown = detail == LogDetail::All || (own && (level & G_LOG_LEVEL_INFO))
            || (detail == LogDetail::Library && (own || library));
        if (!shown)
            return G_LOG_WRITER_HANDLED;
    }
    if (level & G_LOG_FLAG_FATAL) {
        // GLib's writer writes it, blocking, and ends the process: what is buffered goes first.
        logOutput().flush(kExitFlushMs);
        return g_log_writer_default(level, fields, count, nullptr);
    }
    // The journal stamps its own time.
    qoru::GUnique<GDateTime> now(toJournal ? nullptr : g_date_time_new_now_local());
    logOutput().write(formatLogLine(level, domain, message, now.get(), {toJournal, inColour}));
    return G_LOG_WRITER_HANDLED;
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
    if (result != 0) {
        // Refused with an error answer (a filter that cannot be read, a limit): nothing changed.
        connectionLines().write("subscribe refused",
                                "connection " + std::to_string(keyOf(request))
                                    + " subscribe refused, its subscription stays as it was");
        return result;
    }
    auto* subscribe = static_cast<_qoru__subscribe*>(apireq_get_request_data(request));
    auto* response = static_cast<_qoru__subscribeResponse*>(apireq_get_response_data(request));
    std::string functions;
    for (int32_t i = 0; subscribe && i < subscribe->__sizefunctions; ++i)
        functions += std::string(i ? "," : "") + (subscribe->functions[i] ? subscribe->functions[i] : "");
    const char* filter = response && response->subscriptionId ? response->subscriptionId : "";
    qoru::GUnique<char> line(g_strdup_printf("connection %u subscribed to %s%s%s%s", keyOf(request),
                                             *filter ? "'" : "no events", filter, *filter ? "'" : "",
                                             functions.empty() ? "" : (", functions " + functions).c_str()));
    connectionLines().write("subscribed", line.get());
    return result;
}

int32_t on_unsubscribe(apireq* request)
{
    auto* unsubscribe = static_cast<_qoru__unsubscribe*>(apireq_get_request_data(request));
    std::string connection = "connection " + std::to_string(keyOf(request));
    // Without a subscriptionId the action changes nothing.
    if (!unsubscribe || !unsubscribe->subscriptionId)
        connectionLines().write("unsubscribe without effect",
                                connection + " unsubscribe without a subscriptionId, nothing changed");
    else
        connectionLines().write("unsubscribed", connection + " unsubscribed");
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
    std::string line = "connection " + std::to_string(GPOINTER_TO_UINT(key)) + " closed (code ";
    line += code ? std::to_string(code) + ")" : std::to_string(kNoCloseFrame) + ", no close frame)";
    connectionLines().write("closed", line);
}

} // namespace

void setLogDetail(LogDetail detail)
{
    logDetail = detail;
    // The writer once, before any thread is started; a reload only changes the detail.
    static bool installed = false;
    if (std::exchange(installed, true))
        return;
    // qorud filters by itself; GLib's writer must not drop what it lets through, and must write it
    // all to standard error: standard output carries the listening line alone.
    g_log_set_debug_enabled(TRUE);
    g_log_writer_default_set_use_stderr(TRUE);
    toJournal = g_log_writer_is_journald(STDERR_FILENO);
    inColour = !toJournal && g_log_writer_supports_color(STDERR_FILENO);
    logOutput();
    g_log_set_writer_func(on_log, nullptr, nullptr);
}

void finishLog()
{
    connectionLines().flush();
    logOutput().flush(kExitFlushMs);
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
    std::string line = "connection " + std::to_string(key) + " opened";
    if (!record || !record->connection) {
        connectionLines().write("opened", line);
        return;
    }
    connectionLines().write("opened", line + " from " + peerOf(record->connection) + " on " + record->path);
    g_signal_connect(record->connection, "closed", G_CALLBACK(on_closed), GUINT_TO_POINTER(key));
}

} // namespace qorud
