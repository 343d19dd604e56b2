/* qoru: device events over WebSocket.
 *
 * The public interface of libqoru.so.0. A host service that owns a GLib main loop and an API
 * server registers the service descriptor (qoru_get_service_description) with its API server,
 * sets what it needs (TLS files, callbacks, function names) and calls qoru_init; clients then
 * connect over WebSocket, subscribe to device events and receive them as JSON-RPC notifications.
 * The library also carries a WebSocket client (wsclient_*).
 *
 * Every function is called on the thread that runs the GLib default main context unless its
 * comment says otherwise. This header compiles as C11 as well as C++. */
#ifndef QORU_H
#define QORU_H

#include <glib.h>
#include <libsoup/soup.h>
#include <stddef.h>
#include <stdint.h>

#include <qoru/apireq.h>
#include <qoru/eventsys.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef QORU_BUILDING
#define QORU_API __attribute__((visibility("default")))
#else
#define QORU_API
#endif

/* ==== message records ====================================================================== */
/* Laid out as their type descriptors (below) describe them: every member is a 32-bit count or a
 * pointer; an array is a count "__size<name>" followed by a pointer to its elements; optional
 * enumerations and booleans point to a 32-bit integer; absent members are NULL (count 0). */

enum qoru__Property { qoru__Property__INIT = 0, qoru__Property__CHANGED = 1, qoru__Property__DELETED = 2 };
enum qoru__Style { qoru__Style__keyvalue = 0, qoru__Style__ttMessage = 1 };

struct qoru__ValueWithName {
    char *value;
    char *name;
};

struct qoru__KeyValues {
    char *key;
    char *name;
    char *type;
    int32_t *isPropertyState;
    int32_t __sizevalues;
    struct qoru__ValueWithName *values;
    int32_t __sizetags;
    char **tags;
};

struct qoru__NotificationInfo {
    char *topic;
    char *name;
    int32_t *isProperty;
    int32_t __sizekeyvalues;
    struct qoru__KeyValues *keyvalues;
    int32_t __sizetags;
    char **tags;
};

struct qoru__Notification {
    char *topic;
    int32_t *property; /* enum qoru__Property */
    char *timestamp;
    char *deviceId;
    char *resourceType;
    char *resourceId;
    char *eventId;
    char *correlationId;
    char *data; /* one JSON value */
    char *meta; /* one JSON value */
};

struct qoru__KeyValue {
    char *key;
    char *value;
};

struct qoru__ttSimpleItem {
    char *Name;
    char *Value;
};

struct qoru__ttItemList {
    int32_t __sizeSimpleItem;
    struct qoru__ttSimpleItem *SimpleItem;
    int32_t __sizeElementItem;
    char **ElementItem;
    char *Extension;
};

struct qoru__ttMessage {
    struct qoru__ttItemList *Source;
    struct qoru__ttItemList *Key;
    struct qoru__ttItemList *Data;
    char *Extension;
};

/* Records without members carry one unused byte, so that C and C++ agree on their size. */
struct _qoru__getSupported {
    char dummy;
};

struct _qoru__getSupportedResponse {
    int32_t __sizestyles;
    char **styles;
    int32_t __sizetopics;
    char **topics;
    int32_t __sizeinfos;
    struct qoru__NotificationInfo *infos;
    int32_t __sizefunctions;
    char **functions;
};

struct _qoru__subscribe {
    char *style;
    int32_t __sizetopics;
    char **topics;
    int32_t __sizefilters;
    struct qoru__NotificationInfo *filters;
    int32_t __sizefunctions;
    char **functions;
};

struct _qoru__subscribeResponse {
    char *subscriptionId;
    char *currentTime;
};

struct _qoru__unsubscribe {
    char *subscriptionId;
};

struct _qoru__unsubscribeResponse {
    char dummy;
};

struct _qoru__notify {
    struct qoru__Notification *notification;
    int32_t __sizenotifications;
    struct qoru__Notification *notifications;
};

struct _qoru__notifyResponse {
    char dummy;
};

/* ==== service descriptor (constant data) ==================================================== */

QORU_API extern const api_service api_service__qoru__qoru;
QORU_API extern const api_service_info api_service_info__qoru__qoru;
QORU_API extern const api_handle_entry api_handle_table_qoru[];

QORU_API extern const api_type_info _qoru__getSupported_info;
QORU_API extern const api_type_info _qoru__getSupportedResponse_info;
QORU_API extern const api_type_info _qoru__subscribe_info;
QORU_API extern const api_type_info _qoru__subscribeResponse_info;
QORU_API extern const api_type_info _qoru__unsubscribe_info;
QORU_API extern const api_type_info _qoru__unsubscribeResponse_info;
QORU_API extern const api_type_info _qoru__notify_info;
QORU_API extern const api_type_info _qoru__notifyResponse_info;
QORU_API extern const api_type_info qoru__Notification_info;
QORU_API extern const api_type_info qoru__NotificationInfo_info;
QORU_API extern const api_type_info qoru__KeyValues_info;
QORU_API extern const api_type_info qoru__ValueWithName_info;
QORU_API extern const api_type_info qoru__KeyValue_info;
QORU_API extern const api_type_info qoru__ttMessage_info;
QORU_API extern const api_type_info qoru__ttItemList_info;
QORU_API extern const api_type_info qoru__ttSimpleItem_info;

QORU_API extern const api_enum_map qoru__Property_map[];
QORU_API extern const api_enum_map qoru__Style_map[];

/* ==== facade ================================================================================ */

/* Fills the getSupported response of `request` (its "styles", "topics", "infos"); the result is
 * the action's result (0: the library answers from the response record). */
typedef int32_t (*qoru_getsupported_callback)(void *user_data, apireq *request);

/* Told of each new connection, with its connection key (the first connection gets 1). */
typedef void (*ws_connected_callback)(void *user_data, uint32_t key);

/* What the host registered; zero at load. The function list is the host's, not copied: it must
 * stay valid while getSupported may be answered. */
struct qoru_data {
    char **function_list; /* ended by NULL, or NULL */
    int32_t function_count;
    void *getsupported_user_data;
    qoru_getsupported_callback getsupported_callback;
};
QORU_API extern struct qoru_data qoru_data;

QORU_API const api_service *qoru_get_service_description(void);
QORU_API void qoru_init(void *host_context, api_server *api_server, void *listener_context,
                        const char *address, void *listener_arg1, void *listener_arg2,
                        const char *ws_path);
QORU_API void qoru_done(void);
QORU_API void qoru_set_ssl_cert_file(const char *ssl_cert_file, const char *ssl_key_file);
QORU_API void qoru_set_connected_callback(void *user_data, ws_connected_callback callback);
QORU_API void qoru_reg_functions(char **function_list);
QORU_API void qoru_set_default_subscription(char **function_list);
QORU_API void qoru_set_getSupported_callback(void *user_data, qoru_getsupported_callback callback);
/* Sends `request` (serialised once) to every open connection subscribed to its type name: now
 * (holder NULL) or when qoru_notify_handle_queue(holder, 1) is called. `request` stays the
 * caller's. */
QORU_API void qoru_notify_all_func_req(apireq *holder, apireq *request);
QORU_API void qoru_notify_all_resource_req(apireq *holder, apireq *request);
/* Sends (send non-zero) or drops (send zero) every broadcast held on `holder`. */
QORU_API void qoru_notify_handle_queue(apireq *holder, int send);

/* ==== action handlers ======================================================================= */

QORU_API int32_t action_qoru__getSupported(apireq *request);
QORU_API int32_t action_qoru__subscribe(apireq *request);
QORU_API int32_t action_qoru__unsubscribe(apireq *request);
QORU_API int32_t action_qoru__notify(apireq *request);

/* ==== event notifications =================================================================== */

/* Called once per event that matched, on the event system's thread, with a notify request that
 * is valid only during the call. */
typedef void (*event_notifier_callback)(apireq *request, void *user_data);

/* One connection's event subscription. */
typedef struct event_notifier {
    event_consumer *consumer;              /* owned; NULL once finished */
    subscribe_expression **subscriptions; /* owned holder of one slot; NULL once finished */
    void *host_context;                   /* user data of every notify request made */
    event_notifier_callback callback;
    void *user_data;
} event_notifier;

/* A new notifier subscribed with the filter expression `filter` (not NULL). The caller frees the
 * record with g_free after notifications_done. */
QORU_API event_notifier *notifications_init(void *host_context, event_notifier_callback callback,
                                            void *user_data, const char *filter);
/* Ends the subscription: once it returns, no callback runs for this notifier. */
QORU_API void notifications_done(event_notifier *notifier);
/* The topic path of an event ("tns1:Device/Trigger/Relay"); free it with g_free. The event must
 * have a "topic0" key. */
QORU_API char *wse_event_get_topic(const event *ev);
/* Appends a NotificationInfo per catalogue topic to *infos (pool memory of `request`). */
QORU_API void qoru_get_event2_infos(apireq *request, struct qoru__NotificationInfo **infos,
                                    int32_t *count);

/* ==== WebSocket server ====================================================================== */

enum ws_conn_state { WS_CONN_CLOSED = 0, WS_CONN_OPEN = 1, WS_CONN_CLOSING = 2 };

/* The server's state; zero before websocket_init. */
struct ws_app_data {
    void *host_context;
    struct api_server *api_server;
    const char *ws_path;
    SoupServer *server;
    GHashTable *connections; /* connection key -> ws_conn_data */
    const char *ssl_cert_file;
    const char *ssl_key_file;
    void *connected_cb_data;
    ws_connected_callback connected_cb;
    GAsyncQueue *send_queue; /* non-NULL while the server runs; always empty (texts wait in the
                              * library's own queues) */
};
QORU_API extern struct ws_app_data ws_app_data;

/* The SoupWebsocketConnection of a record carries its peer's address as object data "qoru-peer"
 * ("127.0.0.1:40312", or "unix socket"), for the host's log lines. */
typedef struct ws_conn_data {
    uintptr_t key;
    SoupWebsocketConnection *connection;
    char *path;
    int32_t state; /* enum ws_conn_state */
    void *host_context;
    event_notifier *notifier;
    int32_t subscribed_count;
    GHashTable *subscribed_functions;
} ws_conn_data;

/* The library no longer queues these; the type stays for hosts that name it. */
typedef struct ws_send_entry {
    struct ws_app_data *app;
    uintptr_t key;
    char *text;
} ws_send_entry;

/* Starts the server. `address`: a Unix-domain socket path (starting with "/" or ".", used only
 * with a non-NULL listener_context, which with listener_arg1 and listener_arg2 is handed to
 * api_listener_create_unixsocket), or an http://, https://, ws:// or wss:// URL. */
QORU_API void websocket_init(void *host_context, api_server *api_server, void *listener_context,
                             const char *address, void *listener_arg1, void *listener_arg2,
                             const char *ws_path);
/* Shuts the server down when host_context is NULL or the one given to websocket_init. */
QORU_API void websocket_close(void *host_context);
QORU_API void websocket_set_ssl_cert_file(const char *ssl_cert_file, const char *ssl_key_file);
QORU_API void websocket_set_connected_callback(void *user_data, ws_connected_callback callback);
/* Removes the connection's record later, on the main loop. Safe from any thread. */
QORU_API void unregistration_complete(uint32_t key);
/* Queues a copy of `text` for connection `key`. Safe from any thread. */
QORU_API void write_to_websocket(struct ws_app_data *app, uint32_t key, const char *text);
QORU_API gboolean actual_write_to_websocket(gpointer data);
QORU_API void websocket_assign_filter_to_req(apireq *request, const char *filter_expression,
                                             char **function_names, int32_t name_count);
QORU_API void ws_notify_all_req(apireq *holder, apireq *source);
QORU_API void ws_notify_handle_queue(apireq *holder, int send);
QORU_API gboolean ws_idle_main_action_run_req(gpointer request);

/* ==== limits =============================================================================== */

/* The server's limits. Each is set on the main-loop thread, before qoru_init or while running
 * (it applies to what happens from then on); 0 turns a limit off. Each limit that acts is logged
 * once per connection, with the connection's key and peer address. */

/* max-send-backlog: bytes that may wait to be sent to one connection (its queued texts and what
 * its socket has not taken yet). Past it the connection is closed with 1008 (policy violation)
 * and what waits is freed. Default 1 MiB. */
QORU_API void qoru_set_max_send_backlog(size_t bytes);
/* max-message-size: bytes of one incoming message, its fragments together. Past it the connection
 * is closed with 1009 (message too big) and the partial message is freed. Default 1 MiB. */
QORU_API void qoru_set_max_message_size(size_t bytes);
/* keepalive-interval: seconds between pings on an upgraded connection; a peer that answers none
 * within a further interval is closed. Default 30. */
QORU_API void qoru_set_keepalive_interval(unsigned seconds);
/* max-filter-alternatives: alternatives that the values of one subscribe filter may make. A key
 * with several values matches any of them, so a filter is written out once for each combination
 * of its values; a filter that would make more is refused with -32602 and nothing changes.
 * Default 32. */
QORU_API void qoru_set_max_filter_alternatives(unsigned alternatives);
/* allowed-origins: which browser pages may open a connection. NULL (the default): any, no check.
 * A list ended by NULL turns the check on: an upgrade request whose Origin header names the
 * request's own Host (same host and port) or one of the listed origins ("https://host:port", "*"
 * for any) goes on, every other one with an Origin is refused with 403 and logged with its peer.
 * Requests without an Origin (clients that are not browsers) are never refused. The list is
 * copied. */
QORU_API void qoru_set_allowed_origins(const char *const *origins);
/* max-connections: connections open at once, from accept until closed (in the TLS handshake,
 * reading the upgrade request, or upgraded). Past it a new connection is refused at once: a plain
 * one with "503 Service Unavailable", a TLS one by closing it. Default: the process's descriptor
 * limit (RLIMIT_NOFILE) when the server starts, less an eighth of it and at least 64, which stay
 * for the host. */
QORU_API void qoru_set_max_connections(unsigned connections);
/* handshake-timeout: seconds from accept within which the TLS handshake and the HTTP request head
 * of the upgrade must be complete; a connection that is not is closed. Default 10. */
QORU_API void qoru_set_handshake_timeout(unsigned seconds);
/* max-request-body: bytes of the body of one HTTP request on the server (the upgrade has none;
 * libsoup holds a body whole in memory). A request that announces more, or a body of unknown
 * length (chunked), is closed once its head is read. Default 64 KiB. */
QORU_API void qoru_set_max_request_body(size_t bytes);
/* socket-mode: permission bits (1 to 0777) of the Unix-domain socket file, whatever the process
 * umask; a host that gives websocket_init a listener_arg1 of its own sets them that way instead.
 * Default 0660. */
QORU_API void qoru_set_socket_mode(unsigned mode);
/* The address the server listens on (a GInetSocketAddress, with the port the system chose, or a
 * GUnixSocketAddress), as a new reference; NULL when nothing listens. */
QORU_API GSocketAddress *qoru_get_listen_address(void);

/* ==== notification options ================================================================= */

/* Both options are off by default, and then notifications are exactly those described above.
 * Set them on the main-loop thread, before qoru_init or while running. */

/* initial-state (on: non-zero): the answer to a successful subscribe is followed by one
 * notification per property instance that the new subscription matches, with property INIT and
 * the data and timestamp of the instance's last event, before any further event reaches the
 * connection. A property instance is a property event's topic with its source items; the library
 * keeps the last event of each while this is on (a DELETED event removes the instance). The
 * subscribe answer then carries "currentTime". */
QORU_API void qoru_set_initial_state(int on);
/* event-ids (on: non-zero): every notification made from an event carries "eventId", the text
 * EPOCH-SEQ: EPOCH is 16 lower-case hex digits drawn at random when the process starts, SEQ counts
 * the events with a topic that passed through the event system, from 1. The same event has the
 * same id on every connection; an INIT notification carries the id of the event it replays. The
 * subscribe answer then carries "currentTime". */
QORU_API void qoru_set_event_ids(int on);
/* The "deviceId" of every notification made from an event (copied); NULL or "" for none. */
QORU_API void qoru_set_device_id(const char *device_id);
/* max-state-instances: property instances kept for initial-state; past it the instance changed
 * longest ago is dropped, and a warning says so once. Default 10000; 0: no bound. */
QORU_API void qoru_set_max_state_instances(size_t count);

/* ==== WebSocket client ====================================================================== */

enum wsclient_state_value {
    WSCLIENT_STATE_DISCONNECTED = 0,
    WSCLIENT_STATE_CONNECTING = 1,
    WSCLIENT_STATE_CONNECTED = 2,
    WSCLIENT_STATE_CLOSING = 3
};

typedef struct wsclient wsclient;

/* State changes come with data NULL and size 0; text messages with their bytes, valid only
 * during the call. */
typedef void (*wsclient_callback)(wsclient *client, void *user_data, const char *data, size_t size);

struct wsclient {
    int32_t state; /* enum wsclient_state_value */
    volatile gint refcount;
    volatile gint close_requests;
    char *url;
    int32_t ssl_strict;
    char *ca_file;
    SoupSession *session;
    SoupMessage *msg;
    SoupWebsocketConnection *connection;
    GIOStream *stream;
    GError *error;
    wsclient_callback callback;
    char *user;
    char *password;
    void *user_data;
    uint32_t idle_timeout;
    uint32_t reconnect_delay;
    guint idle_timer;
    guint reconnect_timer;
    char *origin;
    char **protocols;
    char *handshake;
    int32_t handshake_len;
};

/* Number of live client objects. */
QORU_API extern volatile gint _wsclient_cnt;

/* A new client for `url` ("ws://...", "wss://..." or "unix:SOCKET:PATH"); it does not connect. */
QORU_API wsclient *wsclient_setup(const char *url, const char *user, const char *password,
                                  wsclient_callback callback, void *user_data,
                                  uint32_t idle_timeout, uint32_t reconnect_delay);
QORU_API void wsclient_set_cert_validation(wsclient *client, int strict, const char *ca_file);
/* handshake-timeout: how long a connect attempt may take, from its start to the answer of the
 * upgrade request, in seconds (0: no limit; default 10). It holds on both paths and also when
 * idle_timeout is 0; a shorter idle_timeout bounds the attempt instead. An attempt that takes
 * longer ends as a failed one (an error of code G_IO_ERROR_TIMED_OUT, and a retry after
 * reconnect_delay). Takes effect at the next connect attempt. */
QORU_API void wsclient_set_handshake_timeout(wsclient *client, uint32_t seconds);
/* max-incoming-payload: the largest incoming message, in bytes, that a connection takes (0: no
 * limit; default 131072, libsoup's own). A larger message closes the connection with code 1009.
 * Applies to the current connection and to every later one. */
QORU_API void wsclient_set_max_incoming_payload(wsclient *client, uint64_t bytes);
/* Starts a connect attempt; 1 when the client is not disconnected afterwards. On both paths the
 * outcome comes later, from the main loop, through the callback (connected, or disconnected
 * with the error to take); 0 means the attempt failed at once (nothing listens on a Unix socket,
 * an address with a CR, LF or NUL) and makes no callback. wsclient_close or wsclient_free during
 * a pending attempt cancels it. */
QORU_API int wsclient_connect(wsclient *client);
QORU_API int ws_client_connect(wsclient *client, const char *origin, char **protocols,
                               GAsyncReadyCallback callback, gpointer user_data);
QORU_API void wsc_on_connected_client(GObject *source, GAsyncResult *result, gpointer client);
QORU_API int wsclient_state(wsclient *client);
QORU_API int wsclient_is_connected(wsclient *client);
/* The error of the last failed connect, or NULL; the caller owns it (g_error_free). */
QORU_API GError *wsclient_get_connection_error(wsclient *client);
QORU_API void wsclient_send(wsclient *client, const char *text);
QORU_API void wsclient_close(wsclient *client);
QORU_API void wsclient_free(wsclient *client);
QORU_API const char *soup_connection_state_str(int state);

#ifdef __cplusplus
}
#endif

#endif /* QORU_H */
