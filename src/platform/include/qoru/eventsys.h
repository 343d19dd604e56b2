/* The device's event system library: events and event templates, consumers with subscription
 * expressions, one dispatcher thread that delivers matching events, and the topic catalogue.
 *
 * This header is C11 as well as C++. Strings returned by accessors stay the library's unless
 * said otherwise. */
#ifndef QORU_PLATFORM_EVENTSYS_H
#define QORU_PLATFORM_EVENTSYS_H

#include <glib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef PLATFORM_BUILDING
#define EVENTSYS_API __attribute__((visibility("default")))
#else
#define EVENTSYS_API
#endif

/* ---- events -------------------------------------------------------------------------------- */

/* An event (or an event template of the catalogue): keys in order, each with a name, a value, a
 * name space, a value type and tags; event-wide tags; a property-state flag; an optional time. */
typedef struct event event;

enum event_value_type { EVENT_TYPE_INT = 1, EVENT_TYPE_BOOLEAN = 2, EVENT_TYPE_DOUBLE = 3, EVENT_TYPE_STRING = 4 };

EVENTSYS_API event *event_new(void);
/* A copy shares what the event says until either of them is changed: the strings that the
 * accessors return for an event and for its unchanged copies are the same pointers, alive as long
 * as one of them is. So two events whose key 0 has the same name pointer are copies of one event. */
EVENTSYS_API event *event_copy(const event *ev);
EVENTSYS_API void event_free(event *ev); /* NULL is accepted */

/* Appends a key (name and value are copied; name_space may be NULL; a NULL value is stored as
 * ""). A key whose name the event already has is replaced in place, keeping its index and
 * dropping its tags and display texts. Returns its index (G_MAXUINT for missing arguments). */
EVENTSYS_API unsigned event_add_key(event *ev, const char *name, const char *name_space, const char *value, int type);
/* Adds a tag to the key `name`; nothing happens when the event has no such key. */
EVENTSYS_API void event_add_key_tag(event *ev, const char *name, const char *tag);
EVENTSYS_API void event_add_tag(event *ev, const char *tag);
EVENTSYS_API void event_set_property(event *ev, int property);
/* Keeps a reference to `time`; NULL removes the time. */
EVENTSYS_API void event_set_timestamp(event *ev, GDateTime *time);
/* Display texts of a template's key and of its declared value. */
EVENTSYS_API void event_set_key_nice_name(event *ev, const char *key, const char *text);
EVENTSYS_API void event_set_value_nice_name(event *ev, const char *key, const char *text);
EVENTSYS_API void event_set_value_user_string(event *ev, const char *key, const char *text);

/* The value and name space of the key `key`, or NULL when there is none (the name space may
 * also be empty). */
EVENTSYS_API const char *event_get_value(const event *ev, const char *key);
EVENTSYS_API const char *event_get_name_space(const event *ev, const char *key);
EVENTSYS_API unsigned event_get_key_count(const event *ev);
/* Key name and value at index `i` (NULL when out of range; a template's value is "" when it
 * declares none). */
EVENTSYS_API const char *event_get_key_at(const event *ev, unsigned i);
EVENTSYS_API const char *event_get_value_at(const event *ev, unsigned i);
EVENTSYS_API int event_get_type_at(const event *ev, unsigned i); /* 0 when out of range */
EVENTSYS_API gboolean event_has_tag(const event *ev, const char *tag);
EVENTSYS_API gboolean event_has_tag_at(const event *ev, unsigned i, const char *tag);
/* A new list of new strings (the key's tags in order), or NULL; the caller frees both. */
EVENTSYS_API GList *event_get_tags_at(const event *ev, unsigned i);
EVENTSYS_API int event_is_property(const event *ev);           /* 1 or 0 */
EVENTSYS_API GDateTime *event_get_timestamp2(const event *ev); /* not a new reference; or NULL */
/* Never NULL; "" when there is none. */
EVENTSYS_API const char *event_get_key_nice_name(const event *ev, const char *key);
EVENTSYS_API const char *event_get_value_nice_name(const event *ev, const char *key);
EVENTSYS_API const char *event_get_value_user_string(const event *ev, const char *key);

/* Parses one event of the JSON input form:
 *   {"topic":"tns1:Device/tns1:Trigger/tns1:Relay",
 *    "keys":[{"name":..., "value":..., "type":"int|boolean|double|string", "tags":[...]}],
 *    "property":true, "tags":[...], "time":"2026-12-22T15:17:58.123Z"}
 * Topic level N becomes key "topicN" with the level's "prefix:" as its name space (a level
 * without one has none); the topic keys come first, in level order, then "keys" in order. A key
 * may also carry "ns", its name space. "topic" is required and has at most 100 non-empty levels;
 * "type" defaults to string, "value" to ""; a key name given twice (a topic level's included) is
 * an error. Returns a new event, or NULL with `error` set (G_IO_ERROR_INVALID_DATA) to a message
 * that names the member at fault, e.g. "keys[1].type: unknown type ...". */
EVENTSYS_API event *event_from_json(const char *text, gssize length, GError **error);

/* ---- delivery ------------------------------------------------------------------------------ */

typedef struct event_consumer event_consumer;
typedef struct subscribe_expression subscribe_expression;
typedef void (*event_consumer_callback)(event *ev, void *user_data);

/* Sends an event to every consumer whose subscription matches it; takes the event. Delivery
 * happens later, on the dispatcher thread, never on the caller's. Safe from any thread.
 *
 * Delivery order, which consumers may rely on: every callback of every consumer runs on one and the
 * same dispatcher thread. Events are delivered one at a time in the order they were sent: an event
 * has reached every consumer whose subscription matches it, in the order in which the consumers
 * were created, before any consumer receives the next one. A consumer created (or subscribed)
 * while an event is being delivered receives that event too when it matches. */
EVENTSYS_API void event_system_send(event *ev);

EVENTSYS_API event_consumer *event_consumer_new(const char *name);
/* Each matching event is delivered as callback(copy, user_data) on the dispatcher thread, in the
 * order the events were sent; the callback owns the copy and frees it with event_free. `expr` is
 * held (not copied) until the consumer is freed, and must not change meanwhile. A consumer has one
 * subscription; subscribing again replaces it, and returns once the previous expression and
 * callback are out of use (unless called from one of the consumer's own callbacks). Returns 0, or
 * -1 for missing arguments. */
EVENTSYS_API int event_consumer_subscribe(event_consumer *consumer, subscribe_expression *expr,
                                          event_consumer_callback callback, void *user_data);
/* Returns once no callback of this consumer runs or will run. Called from inside one of the
 * consumer's own callbacks it does not wait for that callback (it cannot), and no further one
 * starts. NULL is accepted. */
EVENTSYS_API void event_consumer_free(event_consumer *consumer);

/* Subscription expressions: alternatives separated by subscribe_expression_or, each a list of
 * conditions, all of which must hold. An expression without any condition matches nothing, and so
 * does an empty alternative (before a first or after a last subscribe_expression_or, or between
 * two in a row): it never makes an expression match everything. */
EVENTSYS_API subscribe_expression *subscribe_expression_new_full(int flags); /* flags: 0 */
/* The event must carry `key`. */
EVENTSYS_API void subscribe_expression_add_key(subscribe_expression *expr, const char *key);
/* The event's `key` must have exactly `value`; a NULL value asks only for the key. Both strings
 * are copied. */
EVENTSYS_API void subscribe_expression_add_key_value(subscribe_expression *expr, const char *key, const char *value);
/* Conditions added afterwards form a further alternative. */
EVENTSYS_API void subscribe_expression_or(subscribe_expression *expr);
EVENTSYS_API gboolean subscribe_expression_match(const subscribe_expression *expr, const event *ev);
EVENTSYS_API void subscribe_expression_free(subscribe_expression *expr); /* NULL is accepted */

/* ---- topic catalogue ----------------------------------------------------------------------- */

/* The data of every node of a topic tree but the root. A tree owns all of it. */
typedef struct event_topic_node {
    char *name_space; /* may be NULL or empty */
    char *name;
    char *nice_name;  /* or NULL */
    GList *templates; /* of event *, or NULL */
    GHashTable *tags; /* string to string, or NULL */
} event_topic_node;

/* A new node record; every argument is copied and may be NULL but `name`. */
EVENTSYS_API event_topic_node *event_topic_node_new(const char *name_space, const char *name, const char *nice_name);
/* Adds a template (taken) and a tag (copied) to a node record. */
EVENTSYS_API void event_topic_node_add_template(event_topic_node *node, event *template_event);
EVENTSYS_API void event_topic_node_add_tag(event_topic_node *node, const char *name, const char *value);

/* Replaces the device's catalogue with `tree` (taken; the root's data is NULL, every other node's
 * an event_topic_node). NULL empties it. Safe from any thread. */
EVENTSYS_API void event_catalog_set(GNode *tree);
/* Replaces the catalogue with the JSON form {"topics":[NODE...]}, NODE = {"ns", "name",
 * "niceName", "tags":{"k":"v"}, "templates":[{"property", "tags", "keys":[{"name", "ns", "value",
 * "type", "niceName", "valueNiceName", "valueUserString", "tags"}]}], "children":[NODE...]}.
 * "topics" is required; in a NODE only "name", in a key only "name". A present "tags" object is
 * a tag table, even when empty; "type" defaults to string; topics nest at most 100 levels deep.
 * Returns TRUE, or FALSE with `error` set (G_IO_ERROR_INVALID_DATA, naming the member at fault)
 * and the catalogue unchanged. */
EVENTSYS_API gboolean event_catalog_load_json(const char *text, gssize length, GError **error);

typedef struct event_query event_query;
EVENTSYS_API event_query *event_query_new(void);
/* A deep copy of the catalogue as it is now; free it with event_query_free_topic_tree. The root
 * always exists; its data is NULL. */
EVENTSYS_API GNode *event_query_get_topic_tree(event_query *query);
EVENTSYS_API void event_query_free_topic_tree(GNode *tree); /* NULL is accepted */
EVENTSYS_API void event_query_free(event_query *query);     /* NULL is accepted */

#ifdef __cplusplus
}
#endif

#endif /* QORU_PLATFORM_EVENTSYS_H */
