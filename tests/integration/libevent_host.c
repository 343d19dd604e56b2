/* A host that links libevent before the qoru libraries: libevent also defines event_new and
 * event_free. An event still goes through the event system and libqoru's event callback, which
 * frees its copy, and nothing of it may reach libevent. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include <qoru/qoru.h>

struct event_base;
struct event_base *event_base_new(void); /* libevent's, so that it is linked and loaded first */
void event_base_free(struct event_base *base);

static volatile gint delivered;

static void on_notify(apireq *request, void *user_data)
{
    (void)request;
    (void)user_data;
    g_atomic_int_inc(&delivered);
}

int main(void)
{
    struct event_base *base = event_base_new();
    /* The host's own calls name the event system's functions by their version: a plain event_new
     * in this program is libevent's. */
    event *(*make_event)(void) = (event * (*)(void)) dlvsym(RTLD_DEFAULT, "event_new", "QORU_PLATFORM_0");
    if (!base || !make_event)
        return 2;

    event_notifier *notifier = notifications_init(NULL, on_notify, NULL, "topic0=Device");
    for (int i = 0; i < 3; i++) {
        event *ev = make_event();
        event_add_key(ev, "topic0", "tns1", "Device", EVENT_TYPE_STRING);
        event_system_send(ev);
    }
    for (int i = 0; i < 1000 && g_atomic_int_get(&delivered) < 3; i++)
        g_usleep(10000);
    notifications_done(notifier);
    g_free(notifier);
    event_base_free(base);
    printf("delivered %d\n", g_atomic_int_get(&delivered));
    return 0;
}
