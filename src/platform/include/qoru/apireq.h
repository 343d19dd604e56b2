/* The device's API request library: request objects with memory pools, JSON-RPC 2.0 coding driven
 * by type descriptors, the API server that decodes a request and runs its action's handler, and a
 * Unix-domain listener.
 *
 * This header is C11 as well as C++. Every function is safe to call with the documented arguments
 * only; a NULL where a value is required is a programming error reported with g_return_if_fail. */
#ifndef QORU_PLATFORM_APIREQ_H
#define QORU_PLATFORM_APIREQ_H

#include <gio/gio.h>
#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef PLATFORM_BUILDING
#define APIREQ_API __attribute__((visibility("default")))
#else
#define APIREQ_API
#endif

/* ---- type descriptors ---------------------------------------------------------------------- */

/* Kind codes, the low byte of api_member_info.member_kind. */
enum api_member_kind {
    API_KIND_COUNT = 3,        /* int32_t: element count of the array member right after it */
    API_KIND_ENUM = 4,         /* int32_t *: value named by the api_enum_map in member_type */
    API_KIND_STRING = 5,       /* char *: NUL-terminated UTF-8 text */
    API_KIND_STRING_ARRAY = 6, /* char **: as many texts as the preceding count says */
    API_KIND_BOOL = 7,         /* int32_t *: 1 true, 0 false */
    API_KIND_RECORD = 9,       /* one record of member_type, or an array of them after a count */
    API_KIND_JSON = 12         /* char *: text that holds one complete JSON value */
};

#define API_KIND_MASK 0xffu
#define API_FLAG_ATTRIBUTE 0x100u  /* an attribute in the message schema; plain member in JSON */
#define API_FLAG_OPTIONAL 0x200u   /* may be absent (NULL, or a count of 0) */
#define API_FLAG_DATETIME 0x10000u /* a string holding an RFC 3339 date-time */

/* Enum maps end with an entry whose name is NULL. */
typedef struct api_enum_map {
    int32_t enum_value;
    const char *enum_name;
} api_enum_map;

typedef struct api_service_info {
    const char *service_name;
    const char *service_namespace;
    const char *service_version;
} api_service_info;

typedef struct api_member_info {
    const char *member_name;
    size_t member_offset;
    uint32_t member_kind;
    const void *member_type; /* const api_type_info * for records, const api_enum_map * for enums */
} api_member_info;

typedef struct api_type_info {
    const char *type_name; /* "prefix:Name"; the JSON-RPC method of a request is the part after ':' */
    const api_service_info *type_service;
    size_t record_size;
    int32_t member_count;
    const api_member_info *members;
} api_type_info;

typedef struct apireq apireq;

/* An action handler returns 0 when the library is to build and send the response from the
 * response record, 1 when the handler has answered itself (or chose not to answer). Any other
 * value is a failure, answered with JSON-RPC error -32603. */
typedef int32_t (*api_action_handler)(apireq *request);

/* A service's action table ends with a row whose members are all NULL. */
typedef struct api_handle_entry {
    const char *action_name;
    const api_type_info *request_type;
    const api_type_info *response_type;
    api_action_handler action_handler;
} api_handle_entry;

typedef struct api_service {
    const api_service_info *service_info;
    const api_handle_entry *handle_table;
} api_service;

/* ---- memory pools -------------------------------------------------------------------------- */

/* An arena: memory handed out by it is released all at once with the pool. Blocks are aligned
 * for any scalar type. Allocation failure aborts, as with g_malloc. */
typedef struct nb_pool nb_pool;

APIREQ_API nb_pool *nb_pool_new(void);
APIREQ_API void nb_pool_free(nb_pool *pool); /* NULL is accepted */
APIREQ_API void *nb_malloc(nb_pool *pool, size_t size);
APIREQ_API void *nb_malloc0(nb_pool *pool, size_t size);
/* Grows or shrinks a block of this pool; the last block handed out grows in place when its chunk
 * has room. ptr NULL behaves like nb_malloc. The old contents are kept up to the smaller size. */
APIREQ_API void *nb_realloc(nb_pool *pool, void *ptr, size_t size);
APIREQ_API char *nb_strdup(nb_pool *pool, const char *text); /* NULL gives NULL */
APIREQ_API char *nb_strndup(nb_pool *pool, const char *text, size_t length);

/* ---- request objects ----------------------------------------------------------------------- */

/* Flag that apireq_set_sendfunction callers pass: the request came in over a connection whose
 * send function answers it. */
#define APIREQ_FLAG_CONNECTION 0x100u

/* build_mode for api_client_build_request: a JSON-RPC notification (no "id") to a client, or a
 * request that asks for an answer (its "id" is envelope->id, or 1 without an envelope). */
#define APIREQ_BUILD_NOTIFICATION 7
#define APIREQ_BUILD_REQUEST 8

/* Result of an action run by ws-style runners: the action has released the request itself. */
#define APIREQ_ACTION_RELEASED 2

/* A send function: called with the request, the user data given to apireq_set_sendfunction, the
 * NUL-terminated text and its length in bytes. Returns the number of bytes taken (the length, or
 * a negative number on failure). */
typedef int (*apireq_send_fn)(void *request, void *user_data, const char *text, int length);

/* A function run for a request, e.g. on the main loop (see api_action_runner_run). */
typedef int32_t (*apireq_action_fn)(apireq *request);

/* What a decoded request said about itself beside its method and params. Both fields are NULL
 * when absent; a request whose two fields are both NULL needs no answer. Pool memory. */
typedef struct apireq_envelope {
    char *id;      /* the "id" member as JSON text (a number or a quoted string) */
    char *context; /* the "context" string, echoed in the answer */
} apireq_envelope;

/* The fields above the private part may be read and written by callers. */
struct apireq {
    nb_pool *pool; /* holds everything made for this request; released with it */

    /* Output text: out_text is NUL-terminated pool memory, out_end points at its NUL, out_limit
     * at the end of the room reserved for it. Setting all three to NULL detaches the text: it
     * then stays valid until the pool is released. */
    char *out_text;
    char *out_end;
    char *out_limit;

    int32_t build_mode;        /* APIREQ_BUILD_NOTIFICATION for requests sent to clients */
    uint32_t flags;            /* APIREQ_FLAG_* */
    apireq_envelope *envelope; /* NULL until a request text has been decoded */
    void *user_data;
    const api_type_info *request_info; /* type of request_data */
    void *request_data;                /* the decoded (or to be encoded) request record */
    apireq_action_fn action;
    apireq_send_fn send_fn;
    void *send_user_data;
    GPtrArray *pending_notifies; /* requests held on this one (owned), or NULL */

    /* private */
    const api_type_info *response_info;
    void *response_data;
    char *path;
    const char *request_buf;
    size_t request_len;
};

/* A new empty request with its own pool. Allocated with malloc, so that apireq_done followed by
 * free() releases it as apireq_free does. */
APIREQ_API apireq *apireq_new(void);
/* Releases the request's contents (held requests in pending_notifies included, dropped unsent)
 * and the pool, then the object. NULL is accepted. */
APIREQ_API void apireq_free(apireq *request);
/* Releases the contents only; the caller then frees the object with free(). */
APIREQ_API void apireq_done(apireq *request);
APIREQ_API nb_pool *apireq_mem(apireq *request);

APIREQ_API void apireq_set_user_data(apireq *request, void *user_data);
APIREQ_API void apireq_set_request_data(apireq *request, void *data);
APIREQ_API void apireq_set_request_info(apireq *request, const api_type_info *type);
APIREQ_API void apireq_set_path(apireq *request, const char *path); /* keeps the pointer */
APIREQ_API const char *apireq_get_path(const apireq *request);
/* Installs the send function; `flags` is or-ed into request->flags. */
APIREQ_API void apireq_set_sendfunction(apireq *request, apireq_send_fn fn, void *user_data, uint32_t flags);
/* The request text: `buffer` (kept, not copied; normally pool memory) holds `length` bytes
 * followed by a NUL byte. */
APIREQ_API void apireq_set_request_buf(apireq *request, const char *buffer, size_t length);

APIREQ_API void *apireq_get_request_data(apireq *request);
/* The response record: zero-filled pool memory of the action's response type, made on the first
 * call; NULL when the request has no decoded action. */
APIREQ_API void *apireq_get_response_data(apireq *request);

/* Encodes the JSON-RPC answer from the response record into the output text (no trailing
 * newline). A response record that cannot be encoded (see JSON_encode) gives the error answer
 * -32603 instead. Returns 0, or -1 when the request has no decoded action. */
APIREQ_API int apireq_build_response(apireq *request);
/* Hands the output text to the send function: send_fn(request, send_user_data, out_text,
 * length). Returns what the send function returned, or -1 without a send function or text. */
APIREQ_API int apireq_send_response(apireq *request);

/* ---- JSON coding --------------------------------------------------------------------------- */

/* Error domain of decoding failures; the codes are the JSON-RPC error codes. */
#define API_JSONRPC_ERROR (api_jsonrpc_error_quark())
APIREQ_API GQuark api_jsonrpc_error_quark(void);

enum api_jsonrpc_code {
    API_JSONRPC_PARSE_ERROR = -32700,
    API_JSONRPC_INVALID_REQUEST = -32600,
    API_JSONRPC_METHOD_NOT_FOUND = -32601,
    API_JSONRPC_INVALID_PARAMS = -32602,
    API_JSONRPC_INTERNAL_ERROR = -32603
};

/* Flags of JSON_encode. */
#define API_JSON_APPEND 1u /* append to the output text instead of replacing it */

/* Encodes `record` of `type` as a JSON object into the request's output text, followed by one
 * newline. When `member_name` is not empty the object is written as the member
 * "member_name":{...} (no braces around it, no newline), for building larger texts.
 * Returns the number of bytes written, or -1 on a descriptor error or when the record holds what
 * cannot be sent: a JSON-text member that is not one complete JSON value, a string that is not
 * valid UTF-8, an enumeration value that its map does not name (a warning names the member).
 * On failure the output text is left as it was with API_JSON_APPEND, and detached (all three
 * fields NULL) without it. */
APIREQ_API int JSON_encode(apireq *request, const void *record, const api_type_info *type, unsigned flags,
                           const char *member_name);

/* Decodes the JSON object `text` (`length` bytes, or -1 for NUL-terminated) into a new record of
 * `type` in the request's pool. Returns the record, or NULL with `error` set (domain
 * API_JSONRPC_ERROR, code -32700 or -32602, the message naming the member path; -32603 for a
 * fault of the type descriptor). Strings of the record point into pool memory. */
APIREQ_API void *JSON_decode(apireq *request, const char *text, gssize length, const api_type_info *type,
                             GError **error);

/* Builds a request from `data` of `type` into the output text, as request->build_mode says.
 * APIREQ_BUILD_NOTIFICATION: {"jsonrpc":"2.0","method":M,"params":{...}}, where M is the type
 * name after its prefix ("qoru:notify" gives "notify"); APIREQ_BUILD_REQUEST adds "id" after
 * "jsonrpc". No trailing newline. Returns 0, or -1 for an unknown build mode or a record that
 * cannot be encoded (see JSON_encode; the output text is then NULL, so nothing half-built is
 * sent). */
APIREQ_API int api_client_build_request(apireq *request, const void *data, const api_type_info *type);

/* The parts of a JSON-RPC 2.0 message a client reads, each as compact JSON text (g_malloc'd) or
 * NULL when absent; `method` is the plain method name. */
typedef struct api_jsonrpc_message {
    char *id;
    char *method;
    char *params;
    char *result;
    char *error;
} api_jsonrpc_message;

/* Splits a JSON-RPC message; FALSE with `error` set (domain API_JSONRPC_ERROR: -32700 when `text`
 * is not JSON or a string in it is not valid UTF-8 without NUL characters, -32600 when it is not
 * an object or its "method" is not a string) and `message` untouched. Clear the message with
 * api_jsonrpc_message_clear. */
APIREQ_API gboolean api_jsonrpc_parse(const char *text, gssize length, api_jsonrpc_message *message, GError **error);
APIREQ_API void api_jsonrpc_message_clear(api_jsonrpc_message *message);

/* Writes `time` as RFC 3339 text into `buffer` (32 bytes) and returns `buffer`: in UTC ("Z") when
 * `utc` is non-zero, else with the time's own offset; with milliseconds when `msec` is non-zero.
 * Example: 2026-12-22T15:17:58.123Z. At most 31 characters. */
APIREQ_API char *GDateTime_to_dateTimestr(GDateTime *time, int utc, int msec, char *buffer);

/* ---- API server ---------------------------------------------------------------------------- */

typedef struct api_server api_server;
typedef struct api_action_runner api_action_runner;

/* A server whose action runner works on `context` (NULL: the default main context). */
APIREQ_API api_server *api_server_new(GMainContext *context);
APIREQ_API void api_server_free(api_server *server); /* NULL is accepted */
/* Registers a service; its actions become JSON-RPC methods. The descriptor is not copied.
 * Returns 0, or -1 when a method of it is already registered. */
APIREQ_API int api_server_register_service(api_server *server, const api_service *service);

/* Decodes the request text, runs the action's handler on the calling thread and answers through
 * the send function: the response for a handler result of 0, nothing for 1, error -32603 for any
 * other result, and the JSON-RPC error of a bad request. Requests without "id" and "context" get
 * no answer at all; a text that cannot be parsed, is not an object or has an "id" that is neither
 * a number nor a string nor null is answered with id null. The server takes the request and
 * releases it. Returns 0 when the handler ran, else the JSON-RPC error code. */
APIREQ_API int api_server_push_request(apireq *request, api_server *server);

/* Sets *runner and returns non-zero when the server has an action runner. */
APIREQ_API int api_server_get_action_runner(api_server *server, api_action_runner **runner);

/* Runs request->action on the runner's main context, later; a result other than
 * APIREQ_ACTION_RELEASED releases the request with apireq_free. Safe from any thread. */
APIREQ_API void api_action_runner_run(api_action_runner *runner, apireq *request);

/* ---- Unix-domain listener ------------------------------------------------------------------ */

/* Binds a Unix-domain stream socket to `path` and listens on it; returns the descriptor
 * (non-blocking, close-on-exec), or -1 with `error` set.
 *   context  the API server that will serve the socket; required (NULL is an error). It is not
 *            used otherwise.
 *   arg1     permission bits for the socket file, as GUINT_TO_POINTER(mode); NULL keeps what the
 *            process umask gives.
 *   arg2     listen backlog, as GINT_TO_POINTER(n); NULL gives 128.
 * A socket file left by a process that is gone (nothing accepts on it) is replaced. Any other
 * existing file, or a socket that is in use, is refused with an error. */
APIREQ_API int api_listener_create_unixsocket(void *context, const char *path, void *arg1, void *arg2, GError **error);

#ifdef __cplusplus
}
#endif

#endif /* QORU_PLATFORM_APIREQ_H */
