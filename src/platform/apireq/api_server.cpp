// The API server: the registered services' actions by method name, the decoding of a pushed
// JSON-RPC request, the synchronous run of its handler and the answer through the request's send
// function; and the action runner, which runs a request's action later on the server's main
// context.
#include "codec.h"
#include "glib_ptr.h"

#include <cstring>

struct api_action_runner {
    GMainContext* context; // NULL: the default main context
};

struct api_server {
    GHashTable* methods; // action name -> const api_handle_entry *, names owned by the descriptors
    api_action_runner runner;
};

namespace {

using namespace qoru::codec;

// A request whose envelope has neither an id nor a context is a notification: it never gets an
// answer, not even an error.
bool needsAnswer(const apireq* request)
{
    return request->envelope && (request->envelope->id || request->envelope->context);
}

// Answers with an error when an answer is due (always when `always`, for requests whose id could
// not be read) and returns the code.
int answerError(apireq* request, int code, const char* message, bool always = false)
{
    if (always || needsAnswer(request)) {
        buildErrorAnswer(request, code, message);
        apireq_send_response(request);
    }
    return code;
}

bool isVersion2(const Value* version)
{
    return version && version->IsString() && version->GetStringLength() == 3
        && std::memcmp(version->GetString(), "2.0", 3) == 0;
}

// Reads "id" and "context" into a new envelope of the request. False when "id" is of a type
// that JSON-RPC does not allow or holds unusable text (it then stays NULL).
bool readEnvelope(apireq* request, const Value& root, bool* contextOk)
{
    auto* envelope = static_cast<apireq_envelope*>(nb_malloc0(request->pool, sizeof(apireq_envelope)));
    request->envelope = envelope;

    *contextOk = true;
    if (const Value* context = findMember(root, "context")) {
        if (context->IsString() && isCleanText(*context))
            envelope->context = const_cast<char*>(context->GetString());
        else
            *contextOk = false;
    }

    const Value* id = findMember(root, "id");
    if (!id)
        return true;
    if (!id->IsString() && !id->IsNumber() && !id->IsNull())
        return false;
    TextBuffer text(request->pool);
    if (writeCompact(text, request->pool, *id, 0) != CompactResult::Written)
        return false;
    envelope->id = text.text();
    return true;
}

// Decodes the request and runs its handler; returns 0 when the handler ran, else the error code.
int serve(api_server* server, apireq* request)
{
    ParsedText parsed(request->pool);
    qoru::GUniqueOut<GError> error;
    if (!parsed.parse(request->request_buf, request->request_len, &error.out()))
        return answerError(request, API_JSONRPC_PARSE_ERROR, error->message, true);
    const Value& root = parsed.root();
    if (!root.IsObject())
        return answerError(request, API_JSONRPC_INVALID_REQUEST, text::kNotAnObject, true);

    bool contextOk = true;
    if (!readEnvelope(request, root, &contextOk))
        return answerError(request, API_JSONRPC_INVALID_REQUEST, text::kBadId, true);
    if (!contextOk)
        return answerError(request, API_JSONRPC_INVALID_REQUEST, text::kBadContext);
    if (!isVersion2(findMember(root, "jsonrpc")))
        return answerError(request, API_JSONRPC_INVALID_REQUEST, text::kBadVersion);
    const Value* method = findMember(root, "method");
    if (!method || !method->IsString() || !isCleanText(*method))
        return answerError(request, API_JSONRPC_INVALID_REQUEST, text::kBadMethod);
    const Value* params = findMember(root, "params");
    if (params && !params->IsObject())
        return answerError(request, API_JSONRPC_INVALID_REQUEST, text::kBadParams);

    auto* entry = static_cast<const api_handle_entry*>(g_hash_table_lookup(server->methods, method->GetString()));
    if (!entry)
        return answerError(request, API_JSONRPC_METHOD_NOT_FOUND, text::kMethodNotFound);

    // Absent params are an empty record.
    void* data = params ? decodeRecord(request->pool, *params, entry->request_type, "params", &error.out())
                        : nb_malloc0(request->pool, entry->request_type->record_size);
    if (!data)
        return answerError(request, error->code, error->message);
    request->request_info = entry->request_type;
    request->request_data = data;
    request->response_info = entry->response_type;

    int32_t result = entry->action_handler(request);
    if (result == 1)
        return 0;
    if (result != 0) {
        answerError(request, API_JSONRPC_INTERNAL_ERROR, text::kInternalError);
        return 0;
    }
    if (needsAnswer(request) && apireq_build_response(request) == 0)
        apireq_send_response(request);
    return 0;
}

gboolean onRunAction(gpointer data)
{
    auto* request = static_cast<apireq*>(data);
    int32_t result = request->action ? request->action(request) : 0;
    if (result != APIREQ_ACTION_RELEASED)
        apireq_free(request);
    return G_SOURCE_REMOVE;
}

} // namespace

extern "C" {

api_server* api_server_new(GMainContext* context)
{
    auto* server = g_new0(api_server, 1);
    server->methods = g_hash_table_new(g_str_hash, g_str_equal);
    server->runner.context = context ? g_main_context_ref(context) : nullptr;
    return server;
}

void api_server_free(api_server* server)
{
    if (!server)
        return;
    g_hash_table_unref(server->methods);
    if (server->runner.context)
        g_main_context_unref(server->runner.context);
    g_free(server);
}

int api_server_register_service(api_server* server, const api_service* service)
{
    g_return_val_if_fail(server, -1);
    g_return_val_if_fail(service && service->handle_table, -1);

    // All or nothing: first check every row, then add them.
    for (const api_handle_entry* entry = service->handle_table; entry->action_name; ++entry) {
        g_return_val_if_fail(entry->request_type && entry->response_type && entry->action_handler, -1);
        if (g_hash_table_contains(server->methods, entry->action_name))
            return -1;
        for (const api_handle_entry* other = service->handle_table; other != entry; ++other) {
            if (std::strcmp(other->action_name, entry->action_name) == 0)
                return -1;
        }
    }
    for (const api_handle_entry* entry = service->handle_table; entry->action_name; ++entry)
        g_hash_table_insert(server->methods, const_cast<char*>(entry->action_name),
                            const_cast<api_handle_entry*>(entry));
    return 0;
}

int api_server_push_request(apireq* request, api_server* server)
{
    g_return_val_if_fail(request, API_JSONRPC_INTERNAL_ERROR);
    g_return_val_if_fail(server, API_JSONRPC_INTERNAL_ERROR);

    int code = serve(server, request);
    apireq_free(request);
    return code;
}

int api_server_get_action_runner(api_server* server, api_action_runner** runner)
{
    g_return_val_if_fail(server, 0);
    g_return_val_if_fail(runner, 0);
    *runner = &server->runner;
    return 1;
}

void api_action_runner_run(api_action_runner* runner, apireq* request)
{
    g_return_if_fail(runner);
    g_return_if_fail(request);

    GSource* source = g_idle_source_new();
    g_source_set_callback(source, onRunAction, request, nullptr);
    g_source_attach(source, runner->context);
    g_source_unref(source);
}

} // extern "C"
