/* Compiled as strict C11 with every warning an error: the public header, with everything it
 * includes, is valid C for a host written in it, and lays its records out as header_layout.h
 * says. */
#include <qoru/qoru.h>

#include "header_layout.h"

int qoru_header_c11_check(void);
int qoru_header_c11_check(void)
{
    struct qoru_data data = {0};
    struct ws_app_data app = {0};
    ws_conn_data conn = {0};
    wsclient client = {0};
    return data.function_count + (app.server != NULL) + (app.api_server != NULL) + (int)conn.key + client.state;
}
