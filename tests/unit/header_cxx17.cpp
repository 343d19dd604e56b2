// Compiled as C++17 with every warning an error: the public header, with everything it includes,
// is valid C++ for a host written in it, lays its records out as in C (header_layout.h), and
// declares the library's names with C linkage.
#include <qoru/qoru.h>

#include "header_layout.h"

#include <type_traits>

// Declared again with C linkage: a name that a header declares outside its extern "C" block
// conflicts with these, as it would be a missing symbol when a C++ host links. The first and the
// last name of each header's block.
extern "C" {
const api_service* qoru_get_service_description(void);
const char* soup_connection_state_str(int state);
extern struct ws_app_data ws_app_data;
nb_pool* nb_pool_new(void);
int api_listener_create_unixsocket(void* context, const char* path, void* arg1, void* arg2, GError** error);
event* event_new(void);
void event_query_free(event_query* query);
}

// The member keeps its name and its type, which C++ sees through the struct's own name.
static_assert(std::is_same_v<decltype(ws_app_data.api_server), api_server*>);

int qoru_header_cxx17_check();
int qoru_header_cxx17_check()
{
    struct qoru_data data = {};
    struct ws_app_data app = {};
    ws_conn_data conn = {};
    wsclient client = {};
    return data.function_count + (app.server != nullptr) + (app.api_server != nullptr) + int(conn.key) + client.state;
}
