// The outbound send queue: texts for connections, queued from any thread and written on the
// main-loop thread, one per idle run, oldest first across all connections.
#include "send_queue.h"

#include <qoru/qoru.h>
#include "websockets_internal.h"

#include <cstring>
#include <mutex>

namespace {

// Guards the queue pointer of the server record: writers on other threads push under it, and
// stopping takes the queue away under it, so that no write lands in a queue being released.
std::mutex queuePointerMutex;

// The entry and its text are one allocation.
ws_send_entry* newEntry(struct ws_app_data* app, uint32_t key, const char* text)
{
    size_t length = std::strlen(text);
    auto* entry = static_cast<ws_send_entry*>(g_malloc(sizeof(ws_send_entry) + length + 1));
    entry->app = app;
    entry->key = key;
    entry->text = reinterpret_cast<char*>(entry + 1);
    std::memcpy(entry->text, text, length + 1);
    return entry;
}

void freeEntry(ws_send_entry* entry)
{
    g_free(entry);
}

} // namespace

namespace qoru {

void sendQueueStart(struct ws_app_data* app)
{
    GAsyncQueue* queue = g_async_queue_new();
    std::lock_guard lock(queuePointerMutex);
    app->send_queue = queue;
}

void sendQueueStop(struct ws_app_data* app)
{
    GAsyncQueue* queue;
    {
        std::lock_guard lock(queuePointerMutex);
        queue = app->send_queue;
        app->send_queue = nullptr;
    }
    if (!queue)
        return;
    while (auto* entry = static_cast<ws_send_entry*>(g_async_queue_try_pop(queue)))
        freeEntry(entry);
    g_async_queue_unref(queue);
}

} // namespace qoru

extern "C" {

QORU_API void write_to_websocket(struct ws_app_data* app, uint32_t key, const char* text)
{
    g_return_if_fail(app);
    g_return_if_fail(text);

    ws_send_entry* entry = newEntry(app, key, text);
    {
        std::lock_guard lock(queuePointerMutex);
        if (app->send_queue) {
            g_async_queue_push(app->send_queue, entry);
            entry = nullptr;
        }
    }
    // Without a queue the write is dropped; its idle run still comes and says so.
    if (entry)
        freeEntry(entry);
    g_idle_add(actual_write_to_websocket, nullptr);
}

// Runs once per queued write. It never looks at its data: the entry it was scheduled for may be
// gone (shutdown frees every entry), so it works only on what it pops.
QORU_API gboolean actual_write_to_websocket(gpointer)
{
    ws_send_entry* entry = nullptr;
    {
        // The same lock as the writers': it also orders, for ThreadSanitizer, the writer's copy
        // of the text before this thread's read of it (GLib's own queue lock is invisible to it).
        std::lock_guard lock(queuePointerMutex);
        if (ws_app_data.send_queue)
            entry = static_cast<ws_send_entry*>(g_async_queue_try_pop(ws_app_data.send_queue));
    }
    if (!entry) {
        qoru::logInfo("%sEmpty send queue, ignore write.");
        return G_SOURCE_REMOVE;
    }

    ws_conn_data* record = qoru::findConnection(entry->app, uint32_t(entry->key));
    if (!record) {
        qoru::logInfo("%sConnection not found in hash table. Ignore write to websocket.");
        freeEntry(entry);
        return G_SOURCE_REMOVE;
    }

    // A connection that is closing or closed gets nothing.
    if (qoru::isWritable(record))
        soup_websocket_connection_send_text(record->connection, entry->text);
    freeEntry(entry);
    return G_SOURCE_REMOVE;
}

} // extern "C"
