// Fuzz target: the response head a server sends to the client's hand-built upgrade request.
#include "wsclient/wsclient_internal.h"

#include <cstddef>
#include <glib.h>

#include <cstdint>
#include <string_view>

// A GLib critical is a programming error that the input provoked: fail on it.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto end = qoru::wsc::findResponseHeadEnd(bytes)) {
        if (*end > bytes.size())
            __builtin_trap();
        bytes = bytes.substr(0, *end);
    }
    qoru::wsc::ResponseHead head = qoru::wsc::parseResponseHead(bytes);
    SoupMessage* message = soup_message_new("GET", "ws://127.0.0.1/");
    qoru::wsc::applyResponseHead(head, message);
    g_object_unref(message);
    return 0;
}
