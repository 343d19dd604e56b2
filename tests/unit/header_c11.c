/* Compiled as C11 only: the public header, with everything it includes, is valid C. */
#include <qoru/qoru.h>

int qoru_header_c11_check(void);
int qoru_header_c11_check(void)
{
    struct qoru_data data = {0};
    struct ws_app_data app = {0};
    ws_conn_data conn = {0};
    wsclient client = {0};
    return data.function_count + (app.server != NULL) + (int)conn.key + client.state;
}
