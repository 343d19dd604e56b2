/*
 * Builds JSON-RPC error answers as text and sends them through the request's output fields.
 * refuseParams prefixes its reason and goes through refuseRequest, which sends nothing unless
 * answerDue agrees. The peer lookup is separate: it goes from key to connection record to stream.
 */
#include "refusal.h"

#include "json_text.h"
#include "websockets/connection_stream.h"
#include "websockets/websockets_internal.h"

#include <cstring>
#include <string>

namespace qoru::service {

namespace {

constexpr std::string_view kInvalidParams = "Invalid params: ";

} // namespace

bool answerDue(const apireq* request)
{
    return request->envelope && (request->envelope->id || request->envelope->context);
}

void refuseParams(apireq* request, std::string_view reason)
{
    refuseRequest(request, API_JSONRPC_INVALID_PARAMS, std::string(kInvalidParams).append(reason));
}

void refuseRequest(apireq* request, int code, std::string_view message)
{
    // Also guards the envelope: past this check it is not null.
    if (!answerDue(request))
        return;
    const apireq_envelope* envelope = request->envelope;

    // The answer that the API server gives for params it cannot decode, written into the
    // request's output text and handed to its send function.
    std::string answer = R"({"jsonrpc":"2.0","id":)";
    // The id goes in unescaped, so it must already be JSON text: 7 stays a number, a string id
    // brings its own quotes.
    answer += envelope->id ? envelope->id : "null";
    answer += R"(,"error":{"code":)";
    answer += std::to_string(code);
    answer += R"(,"message":)";
    appendJsonString(answer, message);
    answer += '}';
    if (envelope->context) {
        answer += R"(,"context":)";
        appendJsonString(answer, envelope->context);
    }
    answer += '}';

    // The extra byte takes the terminating NUL, which out_end leaves out: a 60-byte answer
    // allocates 61 and ends at text + 60.
    auto* text = static_cast<char*>(nb_malloc(apireq_mem(request), answer.size() + 1));
    std::memcpy(text, answer.data(), answer.size() + 1);
    request->out_text = text;
    request->out_end = text + answer.size();
    request->out_limit = request->out_end;
    apireq_send_response(request);
}

std::string peerOfConnection(uint32_t key)
{
    const ws_conn_data* record = qoru::findConnection(&ws_app_data, key);
    if (!record || !record->connection)
        return "unknown";
    const ConnectionStream* stream = connectionStreamOf(soup_websocket_connection_get_io_stream(record->connection));
    return stream ? stream->peer() : "unknown";
}

} // namespace qoru::service
