/* The layout of the records that hosts share with the library, checked by header_c11.c and
 * header_cxx17.cpp alike: the library is built as C++ and most hosts as C, so the two languages
 * must place every member where the other does. The numbers hold on the 32-bit and the 64-bit
 * ABIs the device builds for; a member moved, resized or added changes one of them. */
#ifndef QORU_TEST_HEADER_LAYOUT_H
#define QORU_TEST_HEADER_LAYOUT_H

#include <qoru/qoru.h>

#include <stddef.h>

#ifdef __cplusplus
#define QORU_LAYOUT(condition) static_assert(condition, #condition)
#else
#define QORU_LAYOUT(condition) _Static_assert(condition, #condition)
#endif

/* Pointer size; 32-bit members sit in pointer-sized slots on 64-bit. */
#define QORU_P sizeof(void *)
#define QORU_ON64(on64, on32) (QORU_P == 8 ? (on64) : (on32))

QORU_LAYOUT(QORU_P == 8 || QORU_P == 4);

/* Records without members: one byte in both languages. */
QORU_LAYOUT(sizeof(struct _qoru__getSupported) == 1);
QORU_LAYOUT(sizeof(struct _qoru__unsubscribeResponse) == 1);
QORU_LAYOUT(sizeof(struct _qoru__notifyResponse) == 1);

QORU_LAYOUT(sizeof(struct qoru_data) == 4 * QORU_P);
QORU_LAYOUT(offsetof(struct qoru_data, function_count) == QORU_P);
QORU_LAYOUT(offsetof(struct qoru_data, getsupported_callback) == 3 * QORU_P);

QORU_LAYOUT(sizeof(struct ws_app_data) == 10 * QORU_P);
QORU_LAYOUT(offsetof(struct ws_app_data, api_server) == QORU_P);
QORU_LAYOUT(offsetof(struct ws_app_data, connections) == 4 * QORU_P);
QORU_LAYOUT(offsetof(struct ws_app_data, connected_cb) == 8 * QORU_P);
QORU_LAYOUT(offsetof(struct ws_app_data, send_queue) == 9 * QORU_P);

QORU_LAYOUT(sizeof(ws_conn_data) == 8 * QORU_P);
QORU_LAYOUT(offsetof(ws_conn_data, state) == 3 * QORU_P);
QORU_LAYOUT(offsetof(ws_conn_data, notifier) == 5 * QORU_P);
QORU_LAYOUT(offsetof(ws_conn_data, subscribed_functions) == 7 * QORU_P);

QORU_LAYOUT(sizeof(ws_send_entry) == 3 * QORU_P);
QORU_LAYOUT(sizeof(event_notifier) == 5 * QORU_P);

QORU_LAYOUT(sizeof(struct wsclient) == QORU_ON64(160, 92));
QORU_LAYOUT(offsetof(struct wsclient, url) == QORU_ON64(16, 12));
QORU_LAYOUT(offsetof(struct wsclient, callback) == QORU_ON64(80, 44));
QORU_LAYOUT(offsetof(struct wsclient, idle_timeout) == QORU_ON64(112, 60));
QORU_LAYOUT(offsetof(struct wsclient, handshake_len) == QORU_ON64(152, 88));

#endif /* QORU_TEST_HEADER_LAYOUT_H */
