// The JSON-RPC 2.0 envelope around records: answers of the API server (result or error, with the
// request's id and context), requests and notifications built for clients, and the splitting of a
// message that a client reads.
#include "codec.h"

#include <cstring>
#include <memory>

// The macro's first argument is the error domain's name, dashes and all; clang-format would space
// the dashes out as minus signs.
// clang-format off
G_DEFINE_QUARK(api-jsonrpc-error-quark, api_jsonrpc_error)
// clang-format on

namespace qoru::codec {

namespace {

constexpr const char* kVersionMember = "{\"jsonrpc\":\"2.0\",";

// `{"jsonrpc":"2.0","id":ID,` with the id of the request, null when it has none.
void beginAnswer(TextBuffer& out, const apireq_envelope* envelope)
{
    out.append(kVersionMember);
    out.append("\"id\":");
    out.append(envelope && envelope->id ? envelope->id : "null");
    out.put(',');
}

// The context of the request, if it had one, and the closing brace.
void endAnswer(TextBuffer& out, const apireq_envelope* envelope)
{
    if (envelope && envelope->context && isCleanText(envelope->context, std::strlen(envelope->context))) {
        out.append(",\"context\":");
        writeString(out, envelope->context);
    }
    out.put('}');
}

// The method of a request of `type`: its type name after the name-space prefix.
const char* methodOf(const api_type_info* type)
{
    const char* colon = std::strchr(type->type_name, ':');
    return colon ? colon + 1 : type->type_name;
}

} // namespace

void buildErrorAnswer(apireq* request, int code, const char* message)
{
    TextBuffer out = TextBuffer::ofRequest(request);
    out.truncate(0);
    beginAnswer(out, request->envelope);
    out.append("\"error\":{\"code\":");
    char number[16];
    g_snprintf(number, sizeof number, "%d", code);
    out.append(number);
    out.append(",\"message\":");
    writeString(out, message);
    out.put('}');
    endAnswer(out, request->envelope);
    out.storeInto(request);
}

} // namespace qoru::codec

using namespace qoru::codec;

extern "C" {

int apireq_build_response(apireq* request)
{
    g_return_val_if_fail(request, -1);
    if (!request->response_info)
        return -1;

    const void* response = apireq_get_response_data(request);
    TextBuffer out = TextBuffer::ofRequest(request);
    out.truncate(0);
    beginAnswer(out, request->envelope);
    out.append("\"result\":");
    if (!encodeRecord(out, request->pool, response, request->response_info)) {
        // The client still learns that its request failed.
        buildErrorAnswer(request, API_JSONRPC_INTERNAL_ERROR, text::kInternalError);
        return 0;
    }
    endAnswer(out, request->envelope);
    out.storeInto(request);
    return 0;
}

int api_client_build_request(apireq* request, const void* data, const api_type_info* type)
{
    g_return_val_if_fail(request, -1);
    g_return_val_if_fail(type && type->type_name, -1);

    int mode = request->build_mode;
    if (mode != APIREQ_BUILD_NOTIFICATION && mode != APIREQ_BUILD_REQUEST) {
        g_warning("api_client_build_request: unknown build mode %d", mode);
        return -1;
    }

    TextBuffer out = TextBuffer::ofRequest(request);
    out.truncate(0);
    out.append(kVersionMember);
    if (mode == APIREQ_BUILD_REQUEST) {
        out.append("\"id\":");
        out.append(request->envelope && request->envelope->id ? request->envelope->id : "1");
        out.put(',');
    }
    out.append("\"method\":");
    writeString(out, methodOf(type));
    out.append(",\"params\":");
    if (!encodeRecord(out, request->pool, data, type)) {
        // No half-built text: callers send out_text whenever it is set.
        request->out_text = request->out_end = request->out_limit = nullptr;
        return -1;
    }
    out.put('}');
    out.storeInto(request);
    return 0;
}

gboolean api_jsonrpc_parse(const char* text, gssize length, api_jsonrpc_message* message, GError** error)
{
    g_return_val_if_fail(text, FALSE);
    g_return_val_if_fail(message, FALSE);

    std::unique_ptr<nb_pool, decltype(&nb_pool_free)> pool(nb_pool_new(), nb_pool_free);
    ParsedText parsed(pool.get());
    if (!parsed.parse(text, length < 0 ? std::strlen(text) : size_t(length), error))
        return FALSE;
    const Value& root = parsed.root();
    if (!root.IsObject()) {
        g_set_error_literal(error, API_JSONRPC_ERROR, API_JSONRPC_INVALID_REQUEST, text::kNotAnObject);
        return FALSE;
    }

    api_jsonrpc_message parts = {};
    struct Part {
        const char* name;
        char** slot;
    };
    const Part compactParts[] = {
        {"id", &parts.id},
        {"params", &parts.params},
        {"result", &parts.result},
        {"error", &parts.error},
    };
    for (const Part& part : compactParts) {
        const Value* value = findMember(root, part.name);
        if (!value)
            continue;
        TextBuffer compact(pool.get());
        if (writeCompact(compact, pool.get(), *value, kMaxDocumentDepth) != CompactResult::Written) {
            api_jsonrpc_message_clear(&parts);
            g_set_error(error, API_JSONRPC_ERROR, API_JSONRPC_PARSE_ERROR, "%s: \"%s\" %s", text::kParseError,
                        part.name, text::kBadText);
            return FALSE;
        }
        *part.slot = g_strndup(compact.text(), compact.size());
    }
    if (const Value* method = findMember(root, "method")) {
        if (!method->IsString() || !isCleanText(*method)) {
            api_jsonrpc_message_clear(&parts);
            g_set_error_literal(error, API_JSONRPC_ERROR, API_JSONRPC_INVALID_REQUEST, text::kBadMethod);
            return FALSE;
        }
        parts.method = g_strndup(method->GetString(), method->GetStringLength());
    }
    *message = parts;
    return TRUE;
}

void api_jsonrpc_message_clear(api_jsonrpc_message* message)
{
    if (!message)
        return;
    g_free(message->id);
    g_free(message->method);
    g_free(message->params);
    g_free(message->result);
    g_free(message->error);
    *message = api_jsonrpc_message{};
}

} // extern "C"
