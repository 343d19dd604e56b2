#include "metrics_endpoint.h"

#include <qoru/qoru.h>

#include <cstring>

namespace qorud {

namespace {

// The content type that Prometheus asks for with the text format.
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every principal that logged in may read the counters: they name limits, refusal reasons and
// transports, never a topic, a user or a peer, so no right is needed beyond being known.
void on_metrics_allowed(void*, SoupServer*, SoupMessage* message, const qoru_principal*)
{
    char* text = qoru_metrics_text();
    soup_message_headers_replace(message->response_headers, "Cache-Control", "no-store");
    soup_message_set_response(message, kContentType, SOUP_MEMORY_TAKE, text, std::strlen(text));
    soup_message_set_status(message, SOUP_STATUS_OK);
}

void on_metrics_request(SoupServer* server, SoupMessage* message, const char*, GHashTable*, SoupClientContext* client,
                        gpointer)
{
    if (message->method != SOUP_METHOD_GET && message->method != SOUP_METHOD_HEAD) {
        soup_message_headers_replace(message->response_headers, "Allow", "GET, HEAD");
        soup_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED);
        return;
    }
    qoru_check_request(server, message, client, on_metrics_allowed, nullptr);
}

} // namespace

void serveMetrics(SoupServer* server)
{
    soup_server_add_handler(server, "/metrics", on_metrics_request, nullptr, nullptr);
}

} // namespace qorud
