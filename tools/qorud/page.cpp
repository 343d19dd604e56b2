#include "page.h"

#include "glib_ptr.h"

#include <cstring>
#include <string_view>

namespace qorud {

namespace {

constexpr const char* kResourcePrefix = "/org/qoru/qorud/page/";
constexpr const char* kPathPlaceholder = "@WS_PATH@";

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

void on_page_request(SoupServer*, SoupMessage* message, const char* path, GHashTable*, SoupClientContext*,
                     gpointer wsPath)
{
    if (message->method != SOUP_METHOD_GET && message->method != SOUP_METHOD_HEAD) {
        soup_message_headers_replace(message->response_headers, "Allow", "GET, HEAD");
        soup_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED);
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

    SoupMessageHeaders* headers = message->response_headers;
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
    soup_message_headers_replace(headers, "Content-Security-Policy", kSecurityPolicy);
    soup_message_set_response(message, file->contentType, SOUP_MEMORY_COPY, stored.data(), stored.size());
    g_bytes_unref(bytes);
    soup_message_set_status(message, SOUP_STATUS_OK);
}

} // namespace

void servePage(SoupServer* server, const std::string& wsPath)
{
    soup_server_add_handler(server, "/", on_page_request, const_cast<std::string*>(&wsPath), nullptr);
}

} // namespace qorud
