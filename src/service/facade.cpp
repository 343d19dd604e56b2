// The host-facing facade: registration of function names and the getSupported callback, and
// functions that hand their arguments on, unchanged, to the WebSocket server.
#include <qoru/qoru.h>

extern "C" {

QORU_API struct qoru_data qoru_data = {};

QORU_API const api_service* qoru_get_service_description(void)
{
    return &api_service__qoru__qoru;
}

QORU_API void qoru_init(void* host_context, api_server* api_server, void* listener_context, const char* address,
                        void* listener_arg1, void* listener_arg2, const char* ws_path)
{
    websocket_init(host_context, api_server, listener_context, address, listener_arg1, listener_arg2, ws_path);
}

QORU_API void qoru_done(void)
{
    websocket_close(nullptr);
}

QORU_API void qoru_set_ssl_cert_file(const char* ssl_cert_file, const char* ssl_key_file)
{
    websocket_set_ssl_cert_file(ssl_cert_file, ssl_key_file);
}

QORU_API void qoru_set_connected_callback(void* user_data, ws_connected_callback callback)
{
    websocket_set_connected_callback(user_data, callback);
}

// Both registration functions store the list itself (not a copy) and the number of entries
// before its first NULL; each call replaces what the last one stored.
QORU_API void qoru_reg_functions(char** function_list)
{
    qoru_data.function_list = function_list;
    qoru_data.function_count = 0;
    if (!function_list)
        return;
    int32_t count = 0;
    while (function_list[count])
        ++count;
    qoru_data.function_count = count;
}

QORU_API void qoru_set_default_subscription(char** function_list)
{
    qoru_reg_functions(function_list);
}

QORU_API void qoru_set_getSupported_callback(void* user_data, qoru_getsupported_callback callback)
{
    qoru_data.getsupported_user_data = user_data;
    qoru_data.getsupported_callback = callback;
}

QORU_API void qoru_notify_all_func_req(apireq* holder, apireq* request)
{
    ws_notify_all_req(holder, request);
}

QORU_API void qoru_notify_all_resource_req(apireq* holder, apireq* request)
{
    ws_notify_all_req(holder, request);
}

QORU_API void qoru_notify_handle_queue(apireq* holder, int send)
{
    ws_notify_handle_queue(holder, send);
}

} // extern "C"
