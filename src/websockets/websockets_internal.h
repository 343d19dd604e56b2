// Functions of the WebSocket server that other files of the server and the unit tests call, but
// that the library does not export.
#pragma once

#include <qoru/qoru.h>

#include <sys/socket.h>

#include <cstdint>
#include <string>

extern "C" {

// Connection registry.
void ws_on_connection(SoupServer* server, SoupWebsocketConnection* connection, const char* path,
                      SoupClientContext* client, gpointer user_data);
void ws_on_message(SoupWebsocketConnection* connection, gint type, GBytes* message, gpointer key);
void ws_on_closing(SoupWebsocketConnection* connection, gpointer key);
void ws_on_closed(SoupWebsocketConnection* connection, gpointer key);
int ws_send_function(void* first, void* key, const char* text, int length);
gboolean ws_remove_connection(gpointer key);
void ws_conn_data_free(gpointer record);

// Fan-out.
void ws_on_notify_event(apireq* event_request, void* key);
int32_t ws_notify_all_action(apireq* request);
void ws_notify_match(gpointer key, gpointer record, gpointer context);

} // extern "C"

namespace qoru {

struct ListenAddress;

// A socket address that bind takes.
struct ListenSocketAddress {
    sockaddr_storage storage = {};
    socklen_t length = 0;
};

// Where a URL form listens: an IPv4 or IPv6 literal as it stands, "localhost" on 127.0.0.1, and
// no other name (nothing is looked up). On failure `problem` says why and `resolved` is left as
// it was.
bool resolveListenAddress(const ListenAddress& address, ListenSocketAddress& resolved, std::string& problem);

// The connection counter's next key; never 0, which stands for no connection.
uint32_t nextConnectionKey();

// The record of connection `key` in the table of `app`, or null (also for key 0 and when the
// table is gone).
ws_conn_data* findConnection(const struct ws_app_data* app, uint32_t key);

// Whether a record's connection may be written: the record is open, and so is the connection as
// libsoup sees it (libsoup may see the socket closed before its signal has reached the record,
// and sending then would only raise a critical warning).
bool isWritable(const ws_conn_data* record);

// Replaces the subscription of the connection that `request` came in on, as
// websocket_assign_filter_to_req does. With `holdForInitialState` the new notifier holds back its
// events until sendInitialState (notifications/initial_state.h) runs for it. Returns the new
// notifier, or null (no connection, or no filter).
event_notifier* assignSubscription(apireq* request, const char* filter_expression, char** function_names,
                                   int32_t name_count, bool holdForInitialState);

// The event notifier of the connection that `request` came in on, or null.
event_notifier* requestNotifier(const apireq* request);

// Ends a record's event notifier, if it has one, and frees it.
void endNotifier(ws_conn_data* record);

struct SharedText;

// Queues an event's text for the connection whose key is a notifier's user data, taking over the
// caller's reference (null: nothing to send). On the event system's thread.
void deliverEventText(void* key, SharedText* text);

// The server's informational log line: `format` starts with "%s", filled with the empty prefix.
void logInfo(const char* format);

} // namespace qoru
