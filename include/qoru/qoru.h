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
    /* The id of the last event the client handled ("EPOCH-SEQ"), to be sent what came after it. */
    char *resumeFrom;
    /* Whether the kept states are sent first; NULL: as the host's initial-state says. */
    int32_t *initialState;
};

struct _qoru__subscribeResponse {
    char *subscriptionId;
    char *currentTime;
    /* With "resumeFrom": whether every event after it is sent; if not, "reason" says why:
     * "epoch" (the id is of another run of the service) or "gone" (events after it are no
     * longer kept). */
    int32_t *resumed;
    char *reason;
    /* With "initialState" in the request: whether the kept states are sent. */
    int32_t *initialState;
    /* With event-ids on: the id of the newest event at the answer; every later one matching the
     * subscription is sent. */
    char *lastEventId;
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

/* Told of each new connection, with its connection key (the first connection gets 1), on the main
 * loop's thread. */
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

/* The service to register with the host's API server (api_server_register_service): constant
 * data of the library, never freed. Safe from any thread. */
QORU_API const api_service *qoru_get_service_description(void);
/* The same as websocket_init (below), which says what it keeps. */
QORU_API void qoru_init(void *host_context, api_server *api_server, void *listener_context, const char *address,
                        void *listener_arg1, void *listener_arg2, const char *ws_path);
/* The same as websocket_close(NULL): stops the server whatever host_context started it. */
QORU_API void qoru_done(void);
/* The same as websocket_set_ssl_cert_file (below): it keeps both pointers, not copies. */
QORU_API void qoru_set_ssl_cert_file(const char *ssl_cert_file, const char *ssl_key_file);
/* The same as websocket_set_connected_callback (below). */
QORU_API void qoru_set_connected_callback(void *user_data, ws_connected_callback callback);
/* The function names that getSupported reports ("functions"): `function_list` (ended by NULL, or
 * NULL for none) is stored itself, not copied, in qoru_data with the number of names before its
 * NULL. The library never frees or changes it; it must stay valid and unchanged while getSupported
 * may be answered. Each call replaces what the last one stored. */
QORU_API void qoru_reg_functions(char **function_list);
/* Does exactly what qoru_reg_functions does (the name is kept for hosts that call it): the list
 * sets no subscription of any connection. */
QORU_API void qoru_set_default_subscription(char **function_list);
/* The callback that getSupported calls after it has set "functions", with `user_data` (stored,
 * never freed) as its first argument; NULL: the answer carries the function names only. It runs
 * on the thread of the api_server_push_request that runs the action. Each call replaces the
 * last. */
QORU_API void qoru_set_getSupported_callback(void *user_data, qoru_getsupported_callback callback);
/* Both send `request` (request_info and request_data set, e.g. a _qoru__notify) to every open
 * connection whose subscribed function names hold its type name (request_info->type_name). The
 * request is serialised once, during the call: it stays the caller's and may go as soon as the
 * call returns. With `holder` NULL the text goes out from the main loop soon after; otherwise it
 * is held on `holder` (in its pending_notifies, which own it) until qoru_notify_handle_queue or
 * apireq_free(holder), which drops it. Nothing is sent while the server does not run or has no
 * API server. Safe from any thread once qoru_init has returned; one holder is used by one thread
 * at a time. */
QORU_API void qoru_notify_all_func_req(apireq *holder, apireq *request);
QORU_API void qoru_notify_all_resource_req(apireq *holder, apireq *request);
/* Sends (send non-zero), in the order they were held, or drops (send zero) every broadcast held
 * on `holder`, which keeps no list afterwards and stays the caller's. Threads: as
 * qoru_notify_all_func_req. */
QORU_API void qoru_notify_handle_queue(apireq *holder, int send);

/* ==== action handlers ======================================================================= */

/* The handlers of api_handle_table_qoru, which the API server runs with a decoded request; each
 * returns as api_action_handler says, and the request stays the API server's. They run on the
 * thread of the api_server_push_request that runs them. For a request that came in over one of the
 * library's connections (request->send_user_data holds its key) that is the main loop's thread,
 * which subscribe and unsubscribe (they change the connection's record) and every answer sent
 * through a connection rely on.
 *   getSupported: "functions" as qoru_reg_functions stored them, then the getSupported callback,
 *                 whose result is returned (0 without one).
 *   subscribe:    replaces the connection's subscription as websocket_assign_filter_to_req does;
 *                 a filter it cannot use is refused with -32602, the subscription staying as it was.
 *   unsubscribe:  with any subscriptionId, leaves the connection without filter and names.
 *   notify:       answers (unless the request is a JSON-RPC notification from a connection), then
 *                 broadcasts the request as qoru_notify_all_func_req(NULL, request); returns 1. */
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
    event_consumer *consumer;             /* owned; NULL once finished */
    subscribe_expression **subscriptions; /* owned holder of one slot; NULL once finished */
    void *host_context;                   /* user data of every notify request made */
    event_notifier_callback callback;
    void *user_data;
} event_notifier;

/* A new notifier subscribed with the filter expression `filter` (not NULL; read during the call
 * only). `callback` gets `user_data` (stored, never freed) on the event system's dispatcher
 * thread; `host_context` becomes the user data of each notify request. The caller owns the
 * record: after notifications_done it frees it with g_free. Safe from any thread. */
QORU_API event_notifier *notifications_init(void *host_context, event_notifier_callback callback, void *user_data,
                                            const char *filter);
/* Ends the subscription, once per notifier: once it returns, no callback runs for this notifier
 * (called from inside its own callback: none after that one). It frees what the record owns
 * (consumer and subscriptions, NULL afterwards), not the record. Safe from any thread. */
QORU_API void notifications_done(event_notifier *notifier);
/* The topic path of an event ("tns1:Device/Trigger/Relay"); free it with g_free. The event must
 * have a "topic0" key and stays the caller's. Safe from any thread. */
QORU_API char *wse_event_get_topic(const event *ev);
/* Appends a NotificationInfo per catalogue topic with a nice name, templates or tags to *infos and
 * adds their number to *count. *infos is NULL or pool memory of `request` (it is grown with
 * nb_realloc); all that is added is pool memory of `request`, released with it. Safe from any
 * thread (the catalogue is copied under its lock); one request is used by one thread at a time. */
QORU_API void qoru_get_event2_infos(apireq *request, struct qoru__NotificationInfo **infos, int32_t *count);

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
 * ("127.0.0.1:40312", or "unix socket"), for the host's log lines; once the server has closed it
 * (on shutting down, or for a limit), also "qoru-close-code" (the code it sent, e.g.
 * GUINT_TO_POINTER(1001)), which tells the real code of a close that the peer never answered. */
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

/* Starts the server; once, and again only after websocket_close. `address`: a Unix-domain socket
 * path (starting with "/" or ".", used only with a non-NULL listener_context, which with
 * listener_arg1 and listener_arg2 is handed to api_listener_create_unixsocket), or an http://,
 * https://, ws:// or wss:// URL; NULL or any other text: nothing listens. A TLS URL loads the files
 * of websocket_set_ssl_cert_file now. A failure to listen is logged as a warning; the server then
 * runs without a socket. `address` and the listener arguments are used during the call only.
 * Stored in ws_app_data, not copied, and never freed: `host_context`, handed to each connection's
 * notifier and otherwise only compared; `api_server`, to which each incoming message is pushed
 * (NULL drops messages and broadcasts); `ws_path`, the handler's path, which websocket_close reads
 * again. The last two must stay valid until websocket_close. */
QORU_API void websocket_init(void *host_context, api_server *api_server, void *listener_context, const char *address,
                             void *listener_arg1, void *listener_arg2, const char *ws_path);
/* Shuts the server down when host_context is NULL or the one given to websocket_init (any other:
 * nothing happens): no further connection is accepted, texts still queued are dropped, every open
 * connection is sent a close frame with 1001 (going away), and its record removed (its notifier
 * ended). To let the frames out and the peers answer, it runs the default main context (when the
 * calling thread may) for a quarter of a second at most, less once every peer has answered; a connection
 * whose socket takes nothing more is dropped without its frame. What websocket_init stored may go
 * once it returns. */
QORU_API void websocket_close(void *host_context);
/* The PEM certificate and key files for a TLS address (https://, wss://). Both pointers are stored,
 * not copied, in ws_app_data.ssl_cert_file and .ssl_key_file and never freed. The library reads the
 * strings, and loads the files, only inside a websocket_init (or qoru_init) with a TLS address:
 * they must stay valid until every such call made later has returned (ws_app_data goes on
 * pointing at them), and a running server keeps what it loaded. Without both, a TLS address does
 * not listen (a warning says so). */
QORU_API void websocket_set_ssl_cert_file(const char *ssl_cert_file, const char *ssl_key_file);
/* `callback` (NULL: none) is told of each connection upgraded from then on, once the connection's
 * record is in ws_app_data.connections; `user_data` (stored, never freed) is its first argument. */
QORU_API void websocket_set_connected_callback(void *user_data, ws_connected_callback callback);
/* Removes the record of connection `key` later, on the main loop: the connection ends with it, its
 * notifier is ended and what it has queued is dropped; an unknown key only logs a line. Safe from
 * any thread. */
QORU_API void unregistration_complete(uint32_t key);
/* Queues a copy of `text` (valid UTF-8, else a critical and nothing is queued) for connection
 * `key`; the main loop writes a connection's texts in the order they were queued. A text for a
 * connection that is gone or closing, or while the server does not run, is dropped. `app` is
 * &ws_app_data (only checked for NULL); the caller keeps `text`. Safe from any thread, also while
 * websocket_close runs. */
QORU_API void write_to_websocket(struct ws_app_data *app, uint32_t key, const char *text);
/* A GSourceFunc that writes what the connections have queued now, without waiting for the
 * library's own drain; `data` is not used. Returns G_SOURCE_REMOVE. */
QORU_API gboolean actual_write_to_websocket(gpointer data);
/* Replaces the subscription of the connection that `request` came in on (its key in
 * request->send_user_data): its notifier is ended and, for a non-empty `filter_expression`, a new
 * one made from it; its function names become copies of the first `name_count` of
 * `function_names` (NULL entries skipped). Nothing of the arguments is kept. Without such a
 * connection nothing happens. */
QORU_API void websocket_assign_filter_to_req(apireq *request, const char *filter_expression, char **function_names,
                                             int32_t name_count);
/* The same as qoru_notify_all_func_req(holder, source) and qoru_notify_handle_queue, threads
 * included. */
QORU_API void ws_notify_all_req(apireq *holder, apireq *source);
QORU_API void ws_notify_handle_queue(apireq *holder, int send);
/* A GSourceFunc that takes over `request` (made with apireq_new): it runs request->action, then
 * releases the request unless the action returned APIREQ_ACTION_RELEASED. Returns
 * G_SOURCE_REMOVE. The library schedules its broadcasts with it, on the default main context. */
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
/* max-subscription-alternatives: alternatives of one subscribe request, its topics and its
 * filters (each written out once per combination of its values) together; a request that would
 * make more is refused with -32602 naming the member and nothing changes. It bounds what client
 * requests cost, not the expressions that a host passes to websocket_assign_filter_to_req or
 * notifications_init itself. 0: no bound. Default 256. Main-loop thread. */
QORU_API void qoru_set_max_subscription_alternatives(unsigned alternatives);
/* allowed-origins: which browser pages may open a connection. NULL (the default): any, no check.
 * A list ended by NULL turns the check on: an upgrade request with one Origin header that is the
 * origin of one of the server's own pages or one of the listed origins ("https://host:port",
 * compared exactly, a default port may be left out; "*" for any) goes on, every other one with an
 * Origin is refused with 403 and logged with its peer. The server's own pages are those of its
 * listening address: "http://ADDRESS:PORT" ("https://" with TLS), also "http://localhost:PORT"
 * for 127.0.0.1, every local IPv4 address and localhost for 0.0.0.0, and each of server-names; a
 * Unix-domain socket has none. Requests without an Origin (clients that are not browsers) are
 * never refused. The list is copied. Main-loop thread. */
QORU_API void qoru_set_allowed_origins(const char *const *origins);
/* server-names: the Host check against DNS rebinding, for every request on the server (the
 * WebSocket upgrade and whatever else the host serves on it). NULL (the default): no check. A
 * list ended by NULL turns it on: a request whose Host header is an IP address of the device (any
 * of its interfaces, 127.0.0.0/8, an IPv6 literal in brackets), "localhost" or one of the listed
 * names (compared without case) goes on; any other Host, or a port written other than as plain
 * digits ("+80", "080"), is refused with 421 and logged; a request without a Host header, or with
 * two, with 400. The list is copied. Main-loop thread. */
QORU_API void qoru_set_server_names(const char *const *names);
/* max-header-bytes: bytes of an HTTP request head on the server (request line, header lines and
 * the blank line). A head that grows past it is answered at once with "431 Request Header Fields
 * Too Large" and the connection closes. 0: only libsoup's own bound of 64 KiB, answered the same
 * way. Default 16 KiB. Main-loop thread. */
QORU_API void qoru_set_max_header_bytes(size_t bytes);
/* max-header-count: header lines of an HTTP request head; one more is answered at once with 431
 * and the connection closes. 0: no bound. Default 100. Main-loop thread. */
QORU_API void qoru_set_max_header_count(unsigned lines);
/* max-url-length: bytes of an HTTP request's target (path and query); a longer one is answered at
 * once with "414 URI Too Long" and the connection closes. 0: no bound. Default 8 KiB. Main-loop
 * thread. */
QORU_API void qoru_set_max_url_length(size_t bytes);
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
 * length (chunked), is answered with "413 Request Entity Too Large" once its head is read, and
 * the connection closes. Default 64 KiB; 0: no bound. Main-loop thread. */
QORU_API void qoru_set_max_request_body(size_t bytes);
/* socket-mode: permission bits (1 to 0777) of the Unix-domain socket file, whatever the process
 * umask; a host that gives websocket_init a listener_arg1 of its own sets them that way instead.
 * Default 0660. */
QORU_API void qoru_set_socket_mode(unsigned mode);
/* max-total-backlog: bytes that may wait to be sent to all connections together (what each one's
 * max-send-backlog counts, added up). Past it the connection with the largest backlog is closed
 * with 1008, one after the other until the total is under it, so that peers that do not read
 * cannot take what the others need. 0: no bound. Default 32 MiB. Main-loop thread. */
QORU_API void qoru_set_max_total_backlog(size_t bytes);
/* slow-reader-backlog and slow-reader-timeout: a connection whose backlog stays over
 * slow-reader-backlog bytes for slow-reader-timeout seconds is closed with 1008, also when it
 * never reaches max-send-backlog. Either 0: no such policy. Defaults 256 KiB and 10 s. Main-loop
 * thread. */
QORU_API void qoru_set_slow_reader_backlog(size_t bytes);
QORU_API void qoru_set_slow_reader_timeout(unsigned seconds);
/* max-request-rate: requests a second that one connection may send, in bursts of twice the rate;
 * pings count as requests. A request past the rate is answered with JSON-RPC error -32000 "too
 * many requests (max-request-rate)" (one without id and context gets no answer), and a connection
 * refused as many times in a row as its burst is closed with 1008. 0: no bound. Default 100.
 * Main-loop thread. */
QORU_API void qoru_set_max_request_rate(unsigned per_second);
/* max-connections-per-peer: connections open at once from one IP address (IPv4 or IPv6), or on a
 * Unix-domain socket from one user id (SO_PEERCRED), counted as max-connections counts them. Past
 * it a new connection from that peer is refused at once, a plain one with "503 Service
 * Unavailable", a TLS one by closing it. 0: no bound. Default: a quarter of max-connections as
 * the server works it out when it starts (at least 1). Main-loop thread. */
QORU_API void qoru_set_max_connections_per_peer(unsigned connections);
/* ipv6-only (on: non-zero): a server listening on an IPv6 address ("ws://[::]:8080") takes IPv6
 * clients alone. Off (the default), an IPv6 address takes IPv4 clients too, as IPv4-mapped
 * addresses ("[::]" is then every interface of both families). Read by qoru_init when it starts
 * listening; main-loop thread. */
QORU_API void qoru_set_ipv6_only(int on);
/* The address the server listens on (a GInetSocketAddress, with the port the system chose, or a
 * GUnixSocketAddress), as a new reference; NULL when nothing listens. */
QORU_API GSocketAddress *qoru_get_listen_address(void);

/* ==== access: who may connect, and what each may do ========================================= */

/* Without an access callback (the default) anyone who reaches the server connects, subscribes to
 * anything and sends notify, as always. With one, each WebSocket upgrade request is decided by
 * it before the handshake is answered, and each connection may do only what its principal's
 * rights allow. */

/* What an upgrade request presents. Every pointer is valid only during the callback; secrets
 * (password, token) must not be logged or kept. */
typedef struct qoru_credentials {
    const char *peer;             /* "127.0.0.1:40312", or "unix socket" */
    const char *user;             /* HTTP Basic user, or NULL */
    const char *password;         /* HTTP Basic password (with user), or NULL */
    const char *token;            /* HTTP Bearer token, or NULL */
    const char *cert_subject;     /* subject DN of the TLS client certificate that the client CA
                                   * verified (qoru_set_client_ca_file), or NULL */
    const char *cert_common_name; /* its CN, or NULL */
    int32_t secure;               /* non-zero: the connection is TLS */
    int32_t loopback;             /* non-zero: the peer is on a loopback address or the Unix socket */
    int32_t unix_peer;            /* non-zero: uid and gid are the Unix-domain peer's (SO_PEERCRED) */
    uint32_t uid;
    uint32_t gid;
} qoru_credentials;

/* Who a connection belongs to, and its rights; opaque. */
typedef struct qoru_principal qoru_principal;

/* A new principal named `name` (copied; for log lines) with no right at all. Any thread. */
QORU_API qoru_principal *qoru_principal_new(const char *name);
/* Lets `principal` subscribe to `topic` (copied), written as subscribe's "topics" are, where a
 * level "*" stands for any name (a topic "*" is every topic). A request is allowed when every event that it
 * can match is matched by one of these. Broadcasts reach the connection only when it may read
 * the topic of each of their notifications (one without a topic: never). */
QORU_API void qoru_principal_add_read(qoru_principal *principal, const char *topic);
/* Lets `principal` send notify requests of function `function` (copied; "qoru:notify", or "*"
 * for any). */
QORU_API void qoru_principal_add_notify(qoru_principal *principal, const char *function);
/* Frees a principal that was not returned to the library. NULL is accepted. */
QORU_API void qoru_principal_free(qoru_principal *principal);
/* The principal's name, and its read topics and notify functions by index from 0 (NULL past the
 * last), as they were added; owned by the principal. */
QORU_API const char *qoru_principal_get_name(const qoru_principal *principal);
QORU_API const char *qoru_principal_get_read(const qoru_principal *principal, size_t index);
QORU_API const char *qoru_principal_get_notify(const qoru_principal *principal, size_t index);

/* Decides an upgrade request: a new principal (qoru_principal_new), which the library takes over
 * and frees with the connection, or NULL to refuse it: with 401 and a challenge
 * (WWW-Authenticate: Basic realm="qoru", and Bearer) or, for a peer that presented a client
 * certificate or a Unix-domain peer and no Authorization header, 403. Refusals are logged once per peer, rate-limited,
 * with the kind of credential only. From a peer's third failure in a row, its further answers wait (see
 * auth-failure-delay) on a timer; other peers are not held. Runs on the main-loop thread and must not block; compare
 * secrets in constant time. */
typedef qoru_principal *(*qoru_access_callback)(void *user_data, const qoru_credentials *credentials);
/* Sets the access callback (NULL: none) and its `user_data` (stored, never freed); it decides
 * upgrade requests from then on, and connections open before keep no right while it is set.
 * Main-loop thread. */
QORU_API void qoru_set_access_callback(void *user_data, qoru_access_callback callback);
/* Called for a request that qoru_check_request let through; `principal` (NULL while no access
 * callback is set) is borrowed for the call. The handler answers `message` here. */
typedef void (*qoru_request_allowed)(void *user_data, SoupServer *server, SoupMessage *message,
                                     const qoru_principal *principal);
/* Decides a request that a host's own handler on the library's server (ws_app_data.server)
 * received, such as a page, exactly as a WebSocket upgrade request is decided: the same access
 * callback and credentials, the same refusals (401 with the challenges, or 403) left on `message`
 * with the same log line, and the same growing wait of a failing peer, during which `message` is
 * paused. Let through, `allowed` is called once, at once or after the wait (never when the peer
 * goes away meanwhile); without an access callback it is called at once. `user_data` must stay
 * valid until then. Main-loop thread, from the handler. */
QORU_API void qoru_check_request(SoupServer *server, SoupMessage *message, SoupClientContext *client,
                                 qoru_request_allowed allowed, void *user_data);
/* A PEM file of the CAs that verify TLS client certificates (copied; NULL or "": none, the
 * default). With it, a TLS listener asks each client for a certificate; one the CAs do not vouch
 * for fails the handshake, and a client may also send none. Read when a TLS address starts
 * listening (qoru_init); a file that cannot be read keeps the address from listening. Main-loop
 * thread. */
QORU_API void qoru_set_client_ca_file(const char *ca_file);
/* auth-failure-delay: the longest wait, in seconds, before the next answer to a peer (an IP
 * address, or a Unix user id) whose upgrades failed authentication three or more times in a row:
 * 250 ms from the third failure, doubling with each further one up to this. A success ends the
 * run. 0: no wait. Default 8. Main-loop thread. */
QORU_API void qoru_set_auth_failure_delay(unsigned seconds);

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
 * subscribe answer then carries "currentTime" and "lastEventId", and a subscribe may carry
 * "resumeFrom" (see max-replay-events). */
QORU_API void qoru_set_event_ids(int on);
/* The "deviceId" of every notification made from an event (copied); NULL or "" for none. */
QORU_API void qoru_set_device_id(const char *device_id);
/* max-state-instances: property instances kept for initial-state; past it the instance changed
 * longest ago is dropped, and a warning says so once. Default 10000; 0: no bound. */
QORU_API void qoru_set_max_state_instances(size_t count);
/* max-replay-events, max-replay-bytes: while event-ids is on, the library keeps the last events
 * with a topic (their texts and copies, what max-replay-bytes counts), so that a subscribe with
 * "resumeFrom" is sent the events its client missed; past either bound the oldest are dropped.
 * Defaults 10000 events and 4194304 bytes; either 0: nothing is kept (every resume that misses
 * an event is answered "gone"). Main-loop thread, before qoru_init or while running. */
QORU_API void qoru_set_max_replay_events(size_t count);
QORU_API void qoru_set_max_replay_bytes(size_t bytes);

/* ==== metrics =============================================================================== */

/* The library's counters and gauges in the Prometheus text format (version 0.0.4), for a host to
 * serve (qorud does at /metrics); g_free the text. Counters: qoru_events_total (events with a
 * topic taken from the event system), qoru_notifications_sent_total (texts handed to connections:
 * notifications, answers, broadcasts), qoru_bytes_sent_total, qoru_limit_actions_total{limit}
 * (each limit by its name, "max-send-backlog", ...), qoru_refusals_total{reason}. Gauges:
 * qoru_connections{transport} ("ws", "wss", "unix"), qoru_subscriptions, qoru_queued_bytes,
 * qoru_queued_texts, qoru_state_instances, qoru_event_lag_seconds. Main-loop thread. */
QORU_API char *qoru_metrics_text(void);
/* The value of metric `name` (as in qoru_metrics_text) with label value `label` (NULL or "" for a
 * metric without a label) in *value: 1, or 0 for an unknown name or label value (a labelled
 * counter reads 0 for a value not counted yet). Main-loop thread. */
QORU_API int qoru_get_metric(const char *name, const char *label, double *value);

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

/* Number of live client objects; changed atomically (read it with g_atomic_int_get). */
QORU_API extern volatile gint _wsclient_cnt;

/* A new client for `url` ("ws://...", "wss://..." or "unix:SOCKET:PATH"); it does not connect.
 * `url`, `user` and `password` are copied; with a user, the session path answers the server's
 * Basic (or Digest) challenge with them, and the Unix-socket path, which cannot answer one, sends
 * Basic credentials with its upgrade request. `callback` (NULL: none) gets `user_data` (stored,
 * never freed) with every state change and message, on the main loop's thread, until
 * wsclient_free. The caller owns the client and ends it with wsclient_free. NULL when `url` is
 * NULL. Until wsclient_set_cert_validation says otherwise, servers are checked strictly against
 * the CA file /etc/ssl/certs/ca-certificates.crt; an untrusted server's certificate ends the
 * attempt with a G_TLS_ERROR_BAD_CERTIFICATE error whose message names what the check found. */
QORU_API wsclient *wsclient_setup(const char *url, const char *user, const char *password, wsclient_callback callback,
                                  void *user_data, uint32_t idle_timeout, uint32_t reconnect_delay);
/* `strict` non-zero: a wss:// connection takes only a server whose certificate `ca_file` (copied;
 * NULL: the system's CA database, libsoup's default) vouches for; zero: any certificate. Takes
 * effect at the next connect attempt. */
QORU_API void wsclient_set_cert_validation(wsclient *client, int strict, const char *ca_file);
/* A bearer token (copied; NULL or "": none) sent as "Authorization: Bearer TOKEN" with the upgrade
 * request of every later attempt, on both paths, in place of the user and password. Returns 1, or
 * 0 (the token kept as it was) for a token with a space or a control character, which could end
 * or split the header line. The client never prints or logs it. */
QORU_API int wsclient_set_bearer_token(wsclient *client, const char *token);
/* The certificate the client offers to a wss:// server that asks for one, read from the PEM file
 * `cert_file` with its private key from `key_file` (NULL: the key is in `cert_file`); NULL
 * `cert_file` offers none. Takes effect at the next connect attempt; plain ws:// and Unix-socket
 * connections have no TLS and offer nothing. Returns 1, or 0 with `error` set when the files do not
 * hold a certificate and its key (the previous certificate stays). */
QORU_API int wsclient_set_client_certificate(wsclient *client, const char *cert_file, const char *key_file,
                                             GError **error);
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
/* The connect step of wsclient_connect, asking for `origin` and the sub-protocols `protocols`
 * (ended by NULL; either NULL for none; used during the call only, and the Unix-socket path sends
 * no origin). Returns 1 at once when the client is connecting or connected; otherwise it starts an
 * attempt as wsclient_connect does, with the same results, but a failure at once arms no
 * reconnection. `callback` with `user_data` completes the session path's
 * soup_session_websocket_connect_async (the session is its source) in place of
 * wsc_on_connected_client. The step holds a reference on the client for it that only
 * wsc_on_connected_client gives back, so a completion of the host's own hands its source and its
 * result, unfinished, to wsc_on_connected_client(source, result, client), or the client is never
 * freed. The Unix-socket path does not use either. */
QORU_API int ws_client_connect(wsclient *client, const char *origin, char **protocols, GAsyncReadyCallback callback,
                               gpointer user_data);
/* The session path's completion (`client` is its data): finishes `result`, keeps the connection
 * (or the error, for wsclient_get_connection_error), arms the client's timers and handlers and
 * gives back the connect step's reference; the callback is told of the outcome from the main loop
 * afterwards. A client that holds a connection already keeps that one. */
QORU_API void wsc_on_connected_client(GObject *source, GAsyncResult *result, gpointer client);
/* The client's state, an enum wsclient_state_value. */
QORU_API int wsclient_state(wsclient *client);
/* 1 when the state is WSCLIENT_STATE_CONNECTED or the client's connection is open, else 0. */
QORU_API int wsclient_is_connected(wsclient *client);
/* The error of the last failed connect (also of one that failed at once, such as a Unix socket
 * that nothing listens on), or of the fault that ended the last connection (SOUP_WEBSOCKET_ERROR:
 * a text that is not valid UTF-8, a message over the incoming limit, a protocol error), to be
 * taken during the callback that tells of the disconnected state; NULL when there is none, or when
 * the connection ended with a close. The caller owns it (g_error_free). */
QORU_API GError *wsclient_get_connection_error(wsclient *client);
/* Sends `text` (copied; the caller keeps it) as one text message. While a connect attempt is
 * pending (WSCLIENT_STATE_CONNECTING, on the Unix-socket path and the session path alike) the text
 * is queued and sent, in the order of the calls, once the connection is up, before the callback is
 * told of the connected state; an attempt that fails or is closed drops what it queued, and a
 * queue over 1 MiB drops further texts with a warning. In any other state without an open
 * connection the text is dropped without a word. */
QORU_API void wsclient_send(wsclient *client, const char *text);
/* Queues a close and returns before anything is closed: from the main loop the timers are stopped
 * and the connection closed or the pending attempt cancelled, whose end tells the callback of the
 * disconnected state; no reconnection follows. The client stays the caller's; the call may be made
 * from the client's callback. */
QORU_API void wsclient_close(wsclient *client);
/* Gives up the caller's client: no callback runs after this call, no reconnection is tried, and
 * the client closes as with wsclient_close. The library frees it once its own references are gone
 * (from the main loop); the caller must not use `client` afterwards. NULL is accepted. */
QORU_API void wsclient_free(wsclient *client);
/* The name of a SoupWebsocketState: "OPEN", "CLOSING", "CLOSED", or "?" for any other value;
 * static text. Safe from any thread. */
QORU_API const char *soup_connection_state_str(int state);

#ifdef __cplusplus
}
#endif

#endif /* QORU_H */
