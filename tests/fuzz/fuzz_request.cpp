// Fuzz target: any bytes a client may send as one WebSocket message, pushed to an API server that
// serves the qoru service, as the connection registry does. Nothing may crash, hang or leak, and
// every answer must be valid UTF-8 (libsoup drops text messages that are not).
#include <qoru/qoru.h>

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

api_server* server()
{
    static api_server* instance = [] {
        api_server* s = api_server_new(nullptr);
        api_server_register_service(s, qoru_get_service_description());
        return s;
    }();
    return instance;
}

int onSend(void*, void*, const char* text, int length)
{
    if (!g_utf8_validate(text, length, nullptr) || std::strlen(text) != size_t(length))
        std::abort();
    return length;
}

} // namespace

// A GLib critical is a programming error that the input provoked: fail on it.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    apireq* request = apireq_new();
    auto* buffer = static_cast<char*>(nb_malloc(request->pool, size + 1));
    std::memcpy(buffer, data, size);
    buffer[size] = '\0';
    apireq_set_sendfunction(request, onSend, GUINT_TO_POINTER(1), APIREQ_FLAG_CONNECTION);
    apireq_set_request_buf(request, buffer, size);
    api_server_push_request(request, server());
    // Broadcasts of forwarded notify requests wait for the main loop; run them.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return 0;
}
