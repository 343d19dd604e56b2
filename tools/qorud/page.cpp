#include "page.h"

#include "glib_ptr.h"
#include "json_text.h"

#include <qoru/qoru.h>

#include <cstring>
#include <string_view>

namespace qorud {

namespace {

constexpr const char* kResourcePrefix = "/org/qoru/qorud/page/";
constexpr const char* kPathPlaceholder = "@WS_PATH@";
// Who is logged in and the rights, as JSON.
constexpr const char* kSessionPath = "/session";

struct PageFile {
    const char* path;
    const char* resource;
    const char* contentType;
};
constexpr PageFile kFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/viewer.css", "viewer.css", "text/css; charset=utf-8"},
    {"/viewer.js", "viewer.js", "text/javascript; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

// The page loads nothing but its own files and talks to nothing but its own server.
constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// The index page with the WebSocket path written into its meta element.
std::string indexText(std::string_view page, const std::string& wsPath)
{
    std::string text(page);
    size_t at = text.find(kPathPlaceholder);
    if (at != std::string::npos) {
        qoru::GUnique<char> escaped(g_markup_escape_text(wsPath.c_str(), -1));
        text.replace(at, std::strlen(kPathPlaceholder), escaped.get());
    }
    return text;
}

// A JSON string of `text` (made valid UTF-8 first).
void appendJsonString(std::string& out, const char* text)
{
    qoru::GUnique<char> valid(g_utf8_make_valid(text, -1));
    qoru::appendJsonString(out, valid.get());
}

void appendJsonList(std::string& out, const qoru_principal* principal,
                    const char* (*item)(const qoru_principal*, size_t))
{
    out += '[';
    for (size_t i = 0; const char* text = item(principal, i); ++i) {
        if (i)
            out += ',';
        appendJsonString(out, text);
    }
    out += ']';
}

// Who the page's requests come from and what they may do, for its header: {"user":null} while
// qorud asks for no credentials.
std::string sessionText(const qoru_principal* principal)
{
    if (!principal)
        return "{\"user\":null}";
    std::string text = "{\"user\":";
    appendJsonString(text, qoru_principal_get_name(principal));
    text += ",\"read\":";
    appendJsonList(text, principal, qoru_principal_get_read);
    text += ",\"notify\":";
    appendJsonList(text, principal, qoru_principal_get_notify);
    text += '}';
    return text;
}

void setCommonHeaders(SoupMessage* message)
{
    SoupMessageHeaders* headers = message->response_headers;
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
    soup_message_headers_replace(headers, "Content-Security-Policy", kSecurityPolicy);
}

// A request that the access check let through (every request, while qorud asks for no credentials).
void on_page_allowed(void* wsPath, SoupServer*, SoupMessage* message, const qoru_principal* principal)
{
    const char* path = soup_message_get_uri(message)->path;
    if (g_str_equal(path, kSessionPath)) {
        std::string text = sessionText(principal);
        setCommonHeaders(message);
        soup_message_headers_replace(message->response_headers, "Cache-Control", "no-store");
        soup_message_set_response(message, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
        soup_message_set_status(message, SOUP_STATUS_OK);
        return;
    }
    const PageFile* file = nullptr;
    for (const PageFile& candidate : kFiles) {
        if (g_str_equal(candidate.path, path))
            file = &candidate;
    }
    if (!file) {
        soup_message_set_status(message, SOUP_STATUS_NOT_FOUND);
        return;
    }

    std::string name = std::string(kResourcePrefix) + file->resource;
    qoru::GUniqueOut<GError> error;
    GBytes* bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error.out());
    if (!bytes) {
        g_warning("the page's %s is missing: %s", file->resource, error->message);
        soup_message_set_status(message, SOUP_STATUS_INTERNAL_SERVER_ERROR);
        return;
    }
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string_view stored(data, size);
    // The index page is given the WebSocket path; the other files go out as they are stored (the
    // response takes its own copy).
    std::string index;
    if (g_str_equal(file->resource, "index.html")) {
        index = indexText(stored, *static_cast<const std::string*>(wsPath));
        stored = index;
    }

    setCommonHeaders(message);
    soup_message_set_response(message, file->contentType, SOUP_MEMORY_COPY, stored.data(), stored.size());
    g_bytes_unref(bytes);
    soup_message_set_status(message, SOUP_STATUS_OK);
}

void on_page_request(SoupServer* server, SoupMessage* message, const char*, GHashTable*, SoupClientContext* client,
                     gpointer wsPath)
{
    if (message->method != SOUP_METHOD_GET && message->method != SOUP_METHOD_HEAD) {
        soup_message_headers_replace(message->response_headers, "Allow", "GET, HEAD");
        soup_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED);
        return;
    }
    // The page and its files ask for the credentials that the WebSocket does, decided alike.
    qoru_check_request(server, message, client, on_page_allowed, wsPath);
}

} // namespace

void servePage(SoupServer* server, const std::string& wsPath)
{
    soup_server_add_handler(server, "/", on_page_request, const_cast<std::string*>(&wsPath), nullptr);
}

} // namespace qorud
