// The outbound send queue (see send_queue.h). Every connection has its own queue of texts; a
// writer on any thread appends to it, and the queue that goes from empty to non-empty puts its key
// on the ready list, which wakes the one drain source when the list was empty. The drain runs on
// the main loop at the default priority, that of socket and timer sources, for a slice of time at
// most, so that it makes progress next to sources that are always ready and leaves them theirs.
#include "send_queue.h"

#include "connection_stream.h"
#include "glib_ptr.h"
#include "limits/limits_log.h"
#include "notifications/event_text.h"
#include "limits/settings.h"
#include "websockets_internal.h"

#include <qoru/qoru.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Past this many queued entries (all connections together) the event thread waits a moment for
// the drain before it queues more: a burst then waits in the event system, one event each, rather
// than here, one entry per connection each. 128 Ki entries are 2 MiB.
constexpr size_t kMaxQueuedEntries = 128 * 1024;
constexpr auto kRoomWait = std::chrono::milliseconds(5);

// One drain run writes for at most this long before it lets the main loop dispatch others.
constexpr gint64 kDrainSliceMicroseconds = 4000;

// A connection's stream is given more only while it holds less than this unsent.
constexpr size_t kStreamHighWater = 256 * 1024;

constexpr const char* kBacklogReason = "send backlog over max-send-backlog";

// The lines of a write that is dropped: the server is not running, or the connection is gone.
constexpr const char* kNotRunningLine = "%sEmpty send queue, ignore write.";
constexpr const char* kNoConnectionLine = "%sConnection not found in hash table. Ignore write to websocket.";

// A text and its place in the one order of everything queued, texts and broadcasts alike.
struct Entry {
    uint64_t position;
    qoru::SharedText* text;
};

struct Queue {
    std::deque<Entry> texts;
    size_t bytes = 0;          // of the texts
    size_t unsent = 0;         // what the stream held unsent after the last drain
    size_t limit = 0;          // max-send-backlog as the last drain saw it (0: none)
    bool ready = false;        // on the ready list
    bool overLimit = false;    // a writer found the backlog over the limit
    bool cut = false;          // closed for its backlog: writes are dropped
    bool recordGone = false;   // the record was removed
};

// Guards everything below: the queues, the ready list and whether the queues exist. Writers on
// other threads append under it; the drain takes a connection's batch out under it.
std::mutex queueMutex;
bool running = false;
std::unordered_map<uint32_t, Queue> queues;
std::vector<uint32_t> readyKeys;
GSource* drainSource = nullptr;
// Whether the drain is due: set when a key goes on an empty ready list or some are left over,
// cleared by the drain as it starts; the source's prepare and check read it. A flag rather than
// the source's ready time, since GLib wakes its loop for every change of a ready time, even the
// loop's own clearing of it, which cost a turn of the loop over every connection's sources after
// each drain.
std::atomic<bool> drainDue{false};
// The drain runs and takes whatever goes on the ready list before it ends: nothing to wake.
bool draining = false;
// The next place in the order; the places that broadcasts have taken but not yet filled (what is
// queued after one of them waits for it).
uint64_t nextPosition = 1;
std::set<uint64_t> heldPositions;
// Entries in all queues together, and the event thread's wait for the drain to catch up.
// Changed under the lock; read without it by the event thread's quick test.
std::atomic<size_t> queuedEntries{0};
std::condition_variable roomMade;

void freeTexts(std::deque<Entry>& texts)
{
    for (const Entry& entry : texts)
        qoru::sharedTextUnref(entry.text);
    texts.clear();
}

// `count` entries have left the queues. Under the lock.
void entriesLeft(size_t count)
{
    size_t before = queuedEntries.load(std::memory_order_relaxed);
    size_t after = before - std::min(count, before);
    queuedEntries.store(after, std::memory_order_relaxed);
    if (after < kMaxQueuedEntries / 2)
        roomMade.notify_all();
}

// The first place a broadcast holds: what is queued at or after it waits. Under the lock.
uint64_t firstHeldPosition()
{
    return heldPositions.empty() ? UINT64_MAX : *heldPositions.begin();
}

// Puts the queue on the ready list; returns whether the drain source must be woken. Under the lock.
bool markReady(uint32_t key, Queue& queue)
{
    if (queue.ready)
        return false;
    queue.ready = true;
    bool wake = readyKeys.empty();
    readyKeys.push_back(key);
    return wake;
}

// Makes the drain due. Under the lock, so that the source is alive.
void scheduleDrain()
{
    if (!drainSource || draining || drainDue.exchange(true, std::memory_order_acq_rel))
        return;
    // The loop's own thread sees the flag in its next prepare; another thread wakes it from its poll.
    GMainContext* context = g_source_get_context(drainSource);
    if (!g_main_context_is_owner(context))
        g_main_context_wakeup(context);
}

// Whether a connection's backlog is over max-send-backlog `limit` (0: none): `queued` bytes wait in
// its queue and `unsent` in its stream. The bound is for a peer that does not take what is sent,
// so it holds only while the socket is full (something is unsent).
bool overBacklog(size_t limit, size_t unsent, size_t queued)
{
    return limit && unsent && queued + unsent > limit;
}

void logDropped(const char* format, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        qoru::logInfo(format);
}

// Closes a connection whose backlog is over the limit: what waits is freed at once, and the close
// frame follows whatever frame the socket has already taken in part.
void cutConnection(ws_conn_data* record, qoru::ConnectionStream& stream)
{
    {
        std::lock_guard lock(queueMutex);
        auto it = queues.find(uint32_t(record->key));
        if (it != queues.end()) {
            it->second.cut = true;
            entriesLeft(it->second.texts.size());
            freeTexts(it->second.texts);
            it->second.bytes = 0;
        }
    }
    qoru::logCutOff(uint32_t(record->key), stream.peer(), "send backlog over max-send-backlog, closing with 1008");
    stream.discardUnsent();
    soup_websocket_connection_close(record->connection, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, kBacklogReason);
}

// A queue whose stream has taken everything goes on the ready list again.
void resumeQueue(uint32_t key)
{
    std::lock_guard lock(queueMutex);
    auto it = queues.find(key);
    if (it != queues.end() && !it->second.texts.empty() && markReady(key, it->second))
        scheduleDrain();
}

// Writes one connection's batch: what it has queued, as far as its stream holds at most
// kStreamHighWater unsent. The rest stays queued (a shared text there costs one entry, in the
// stream a copy for each connection) until the socket has taken the batch.
void drainOne(uint32_t key)
{
    std::deque<Entry> batch;
    size_t batchBytes = 0;
    size_t queuedBytes = 0;
    bool recordGone = false;
    bool overLimit = false;

    ws_conn_data* record = qoru::findConnection(&ws_app_data, key);
    qoru::ConnectionStream* stream =
        record && record->connection ? qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(record->connection))
                                     : nullptr;
    size_t unsent = stream ? stream->unsentBytes() : 0;
    size_t budget = unsent < kStreamHighWater ? kStreamHighWater - unsent : 0;
    {
        std::lock_guard lock(queueMutex);
        auto it = queues.find(key);
        if (it == queues.end())
            return;
        Queue& queue = it->second;
        queue.ready = false;
        queuedBytes = queue.bytes;
        recordGone = queue.recordGone;
        overLimit = std::exchange(queue.overLimit, false);
        // What comes after a broadcast that has not been queued yet waits for it.
        uint64_t until = firstHeldPosition();
        if (recordGone || !record) {
            batch.swap(queue.texts);
            batchBytes = std::exchange(queue.bytes, 0);
        } else {
            while (!queue.texts.empty() && queue.texts.front().position < until && batchBytes < budget) {
                batchBytes += queue.texts.front().text->length;
                batch.push_back(queue.texts.front());
                queue.texts.pop_front();
            }
            queue.bytes -= batchBytes;
        }
        entriesLeft(batch.size());
        if (recordGone)
            queues.erase(it);
    }

    if (!record || recordGone) {
        logDropped(kNoConnectionLine, batch.size());
        freeTexts(batch);
        return;
    }
    // A connection that is closing or closed gets nothing. Every connection the server takes
    // has a stream of ours (upgrade.cpp).
    if (!qoru::isWritable(record) || !stream) {
        freeTexts(batch);
        return;
    }
    size_t limit = qoru::settings().maxSendBacklog;
    if (overLimit || overBacklog(limit, unsent, queuedBytes)) {
        freeTexts(batch);
        cutConnection(record, *stream);
        return;
    }

    // The frames go straight into the connection's stream, in one write at the end. Each frame
    // adds at most a 4-byte header to its text (texts over 64 KiB are rare).
    stream->beginBatch(batchBytes + 4 * batch.size());
    for (const Entry& entry : batch)
        stream->writeTextFrame(entry.text->text, entry.text->length);
    stream->endBatch();
    freeTexts(batch);

    size_t unsentAfter = stream->unsentBytes();
    bool more = false;
    {
        std::lock_guard lock(queueMutex);
        auto it = queues.find(key);
        if (it != queues.end()) {
            it->second.unsent = unsentAfter;
            it->second.limit = limit;
            more = !it->second.texts.empty() && it->second.texts.front().position < firstHeldPosition();
            // Taken at once: its turn comes again after the others'.
            if (more && !unsentAfter && markReady(key, it->second))
                scheduleDrain();
        }
    }
    if (more && unsentAfter)
        stream->callWhenFlushed(resumeQueue);
}

// Drains ready queues until the list is empty or `deadline` (0: none) has passed; returns
// whether some are left.
bool drainReady(gint64 deadline)
{
    std::vector<uint32_t> keys;
    {
        std::lock_guard lock(queueMutex);
        keys.swap(readyKeys);
    }
    size_t done = 0;
    for (; done < keys.size(); ++done) {
        if (deadline && done && g_get_monotonic_time() >= deadline)
            break;
        drainOne(keys[done]);
    }
    if (done == keys.size())
        return false;
    // The rest go first next time, so that no connection waits behind those that come later.
    std::lock_guard lock(queueMutex);
    readyKeys.insert(readyKeys.begin(), keys.begin() + ptrdiff_t(done), keys.end());
    return true;
}

gboolean drain_prepare(GSource*, gint* timeout)
{
    *timeout = -1;
    return drainDue.load(std::memory_order_acquire);
}

gboolean drain_check(GSource*)
{
    return drainDue.load(std::memory_order_acquire);
}

gboolean on_drain(GSource*, GSourceFunc, gpointer)
{
    {
        std::lock_guard lock(queueMutex);
        drainDue.store(false, std::memory_order_release);
        draining = true;
    }
    gint64 deadline = g_get_monotonic_time() + kDrainSliceMicroseconds;
    // Queues that become ready meanwhile (the event thread is still queueing one event for its
    // connections) are drained in the same run, not after another turn of the whole main loop.
    for (;;) {
        bool left = drainReady(deadline);
        std::lock_guard lock(queueMutex);
        if (!left && !readyKeys.empty() && g_get_monotonic_time() < deadline)
            continue;
        draining = false;
        // Keys left over, or put on the list since it was last looked at, are for the next run.
        if (!readyKeys.empty())
            scheduleDrain();
        break;
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs drainFuncs = {drain_prepare, drain_check, on_drain, nullptr, nullptr, nullptr};

} // namespace

namespace qoru {

void sendQueueStart(struct ws_app_data* app)
{
    GSource* source = g_source_new(&drainFuncs, sizeof(GSource));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_name(source, "qoru send queue");
    g_source_attach(source, g_main_context_default());

    std::lock_guard lock(queueMutex);
    drainSource = source;
    drainDue.store(false, std::memory_order_relaxed);
    running = true;
    // The record's queue field says that the server runs; the texts wait in the queues above.
    app->send_queue = g_async_queue_new();
}

void sendQueueStop(struct ws_app_data* app)
{
    std::unordered_map<uint32_t, Queue> left;
    GSource* source;
    GAsyncQueue* marker;
    {
        std::lock_guard lock(queueMutex);
        running = false;
        left.swap(queues);
        readyKeys.clear();
        heldPositions.clear();
        entriesLeft(queuedEntries.load(std::memory_order_relaxed));
        source = std::exchange(drainSource, nullptr);
        draining = false;
        marker = std::exchange(app->send_queue, nullptr);
    }
    for (auto& [key, queue] : left) {
        logDropped(kNotRunningLine, queue.texts.size());
        freeTexts(queue.texts);
    }
    destroySource(source);
    if (marker)
        g_async_queue_unref(marker);
    notifications::forgetEventText();
}

void sendQueueOpen(uint32_t key)
{
    std::lock_guard lock(queueMutex);
    // Its bound is set by the drain, which also sets what is unsent: until then nothing is.
    if (running)
        queues.try_emplace(key);
}

void sendQueueClose(uint32_t key)
{
    std::lock_guard lock(queueMutex);
    auto it = queues.find(key);
    if (it == queues.end())
        return;
    // Texts still queued are dropped, and said so, by the drain that is already scheduled.
    if (it->second.texts.empty())
        queues.erase(it);
    else
        it->second.recordGone = true;
}

void queueText(uint32_t key, SharedText* text, uint64_t position)
{
    const char* dropped = nullptr;
    bool wake = false;
    std::deque<Entry> overflow;
    {
        std::lock_guard lock(queueMutex);
        auto it = running ? queues.find(key) : queues.end();
        if (!running) {
            dropped = kNotRunningLine;
        } else if (it == queues.end() || it->second.recordGone) {
            dropped = kNoConnectionLine;
        } else if (!it->second.cut) {
            Queue& queue = it->second;
            if (!queue.overLimit) {
                if (!position)
                    position = nextPosition++;
                Entry entry = {position, text};
                if (queue.texts.empty() || queue.texts.back().position < position) {
                    queue.texts.push_back(entry);
                } else {
                    auto at = std::upper_bound(queue.texts.begin(), queue.texts.end(), position,
                                               [](uint64_t p, const Entry& e) { return p < e.position; });
                    queue.texts.insert(at, entry);
                }
                queue.bytes += text->length;
                queuedEntries.fetch_add(1, std::memory_order_relaxed);
                text = nullptr;
                // Past the bound the texts are freed at once; the drain closes the connection.
                if (overBacklog(queue.limit, queue.unsent, queue.bytes)) {
                    queue.overLimit = true;
                    overflow.swap(queue.texts);
                    queue.bytes = 0;
                    entriesLeft(overflow.size());
                }
            }
            wake = markReady(key, queue);
        }
        if (wake)
            scheduleDrain();
    }
    qoru::sharedTextUnref(text);
    freeTexts(overflow);
    if (dropped)
        qoru::logInfo(dropped);
}

uint64_t holdPosition()
{
    std::lock_guard lock(queueMutex);
    uint64_t position = nextPosition++;
    heldPositions.insert(position);
    return position;
}

void waitForRoom()
{
    if (queuedEntries.load(std::memory_order_relaxed) < kMaxQueuedEntries)
        return;
    std::unique_lock lock(queueMutex);
    roomMade.wait_for(lock, kRoomWait, [] {
        return !running || queuedEntries.load(std::memory_order_relaxed) < kMaxQueuedEntries / 2;
    });
}

void releasePosition(uint64_t position)
{
    std::lock_guard lock(queueMutex);
    if (!heldPositions.erase(position))
        return;
    // Whatever waited behind this place may go now.
    bool wake = false;
    for (auto& [key, queue] : queues) {
        if (!queue.texts.empty() && markReady(key, queue))
            wake = true;
    }
    if (wake)
        scheduleDrain();
}

void drainAll()
{
    for (;;) {
        drainReady(0);
        std::lock_guard lock(queueMutex);
        if (readyKeys.empty())
            return;
    }
}

} // namespace qoru

extern "C" {

QORU_API void write_to_websocket(struct ws_app_data* app, uint32_t key, const char* text)
{
    g_return_if_fail(app);
    g_return_if_fail(text);
    // Checked once here, on the writer's thread, as libsoup would have for every connection; the
    // same pass finds the text's end.
    const char* end = nullptr;
    gboolean valid = g_utf8_validate(text, -1, &end);
    g_return_if_fail(valid);
    qoru::queueText(key, qoru::sharedTextNew(text, size_t(end - text)));
}

// Kept for hosts that schedule it themselves: drains every queue now. Its data is not looked at.
QORU_API gboolean actual_write_to_websocket(gpointer)
{
    bool isRunning;
    {
        std::lock_guard lock(queueMutex);
        isRunning = running;
    }
    if (!isRunning) {
        qoru::logInfo(kNotRunningLine);
        return G_SOURCE_REMOVE;
    }
    qoru::drainAll();
    return G_SOURCE_REMOVE;
}

} // extern "C"
