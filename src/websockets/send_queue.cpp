// The outbound send queue (see send_queue.h). Every connection has its own queue of texts; a
// writer on any thread stages its text, which wakes the one drain source when the staging list was
// empty; the drain hands the staged texts to their queues, and a queue that goes from empty to
// non-empty puts its key on the ready list. The drain runs on
// the main loop at the default priority, that of socket and timer sources, for a slice of time at
// most, so that it makes progress next to sources that are always ready and leaves them theirs.
#include "send_queue.h"

#include "connection_stream.h"
#include "glib_ptr.h"
#include "limit_close.h"
#include "limits/settings.h"
#include "websockets_internal.h"

#include <qoru/qoru.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

namespace {

// Past this many queued entries (all connections together) the event thread waits a moment for
// the drain before it queues more: a burst then waits in the event system, one event each, rather
// than here, one entry per connection each. The room grows with the connections, so that what
// one connection's write carries in a burst does not shrink as they grow (with a fixed room,
// 10,000 connections had 13 entries each to write, and the drain made eight times the writes per
// delivery that it made for 1,000): kRoomPerConnection entries each, at least kMinRoom.
// 128 Ki entries are 2 MiB.
constexpr size_t kMinRoom = 128 * 1024;
constexpr size_t kRoomPerConnection = 64;
// Staged entries whose room a staging buffer keeps once it is handed out (24 bytes each).
constexpr size_t kKeepStaged = 4096;
constexpr auto kRoomWait = std::chrono::milliseconds(5);

// One drain run writes for at most this long before it lets the main loop dispatch others.
constexpr gint64 kDrainSliceMicroseconds = 4000;

// A connection's stream is given more only while it holds less than this unsent.
constexpr size_t kStreamHighWater = 256 * 1024;

// The lines of a write that is dropped: the server is not running, or the connection is gone.
constexpr const char* kNotRunningLine = "%sEmpty send queue, ignore write.";
constexpr const char* kNoConnectionLine = "%sConnection not found in hash table. Ignore write to websocket.";

using Entry = qoru::SendQueue::Entry;
using Queue = qoru::SendQueue::Queue;
using Texts = qoru::SendQueue::Texts;

void freeTexts(Texts& texts)
{
    for (const Entry& entry : texts)
        qoru::sharedTextUnref(entry.text);
    texts.clear();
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

// The drain's source: due while the queue says so.
struct DrainSource {
    GSource base;
    qoru::SendQueue* queue;
};

gboolean drain_prepare(GSource* source, gint* timeout)
{
    *timeout = -1;
    return reinterpret_cast<DrainSource*>(source)->queue->drainIsDue();
}

gboolean drain_check(GSource* source)
{
    return reinterpret_cast<DrainSource*>(source)->queue->drainIsDue();
}

gboolean on_drain(GSource* source, GSourceFunc, gpointer)
{
    reinterpret_cast<DrainSource*>(source)->queue->drainSlice();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs drainFuncs = {drain_prepare, drain_check, on_drain, nullptr, nullptr, nullptr};

// A stream that has taken everything puts its connection's queue on the ready list again.
void on_stream_flushed(uint32_t key)
{
    qoru::sendQueue().resume(key);
}

} // namespace

namespace qoru {

// Takes every text out of `queue`, with its count and bytes. Under the lock.
SendQueue::Texts SendQueue::takeTexts(Queue& queue)
{
    removeEntries(queue, queue.texts.size());
    Texts taken;
    taken.swap(queue.texts);
    queue.bytes = 0;
    return taken;
}

// `count` entries have left `queue`. Under the lock.
void SendQueue::removeEntries(Queue& queue, size_t count)
{
    m_queuedEntries -= std::min(count, m_queuedEntries);
    if (queue.waiting)
        m_waitingEntries -= std::min(count, m_waitingEntries);
    publishFlowing();
    if (flowingEntries() < room() / 2)
        m_roomMade.notify_all();
}

// One entry has joined `queue`. Under the lock.
void SendQueue::addEntry(Queue& queue)
{
    ++m_queuedEntries;
    if (queue.waiting)
        ++m_waitingEntries;
}

// Whether `queue` waits for its stream; its entries move out of or into the count that the event
// thread waits on. Under the lock.
void SendQueue::setWaiting(Queue& queue, bool waiting)
{
    if (queue.waiting == waiting)
        return;
    size_t count = queue.texts.size();
    if (waiting)
        m_waitingEntries += count;
    else
        m_waitingEntries -= std::min(count, m_waitingEntries);
    queue.waiting = waiting;
    publishFlowing();
}

// The room for flowing entries, for as many queues as there are now. Under the lock.
void SendQueue::setRoom()
{
    m_room.store(std::max(kMinRoom, kRoomPerConnection * m_byKey.size()), std::memory_order_relaxed);
    if (flowingEntries() < room() / 2)
        m_roomMade.notify_all();
}

// Queued entries that the drain can write now. Under the lock.
size_t SendQueue::flowingQueued() const
{
    return m_queuedEntries - std::min(m_waitingEntries, m_queuedEntries);
}

// Those and the staged ones: what the event thread waits on. Under the lock.
size_t SendQueue::flowingEntries() const
{
    return flowingQueued() + m_stagedEntries.load(std::memory_order_relaxed);
}

// The flowing queued entries for the event thread's quick test. Under the lock, once a batch of
// changes.
void SendQueue::publishFlowing()
{
    m_flowingQueued.store(flowingQueued(), std::memory_order_relaxed);
}

// Counts `queue`'s share of what waits for all connections into the total, notes when its backlog
// goes over slow-reader-backlog and whether the total is over max-total-backlog. Under the lock.
//
// What a connection's stream holds unsent is a copy of its own and always counts; its queued texts
// are shared with the other connections that take the same events, and count only while it waits
// for its stream: then it holds them after everybody else has let them go. The texts of the
// connections that read are the drain's to catch up with (waitForRoom holds the producer back).
void SendQueue::countBacklog(Queue& queue)
{
    size_t share = queue.cut ? 0 : queue.unsent + (queue.waiting ? queue.bytes : 0);
    m_totalBacklog = m_totalBacklog - std::min(queue.counted, m_totalBacklog) + share;
    queue.counted = share;
    size_t backlog = queue.cut ? 0 : queue.bytes + queue.unsent;
    if (m_slowReaderBacklog && backlog > m_slowReaderBacklog) {
        if (!queue.slowSince) {
            queue.slowSince = g_get_monotonic_time();
            m_slowKeys.insert(queue.key);
        }
    } else if (queue.slowSince) {
        queue.slowSince = 0;
        m_slowKeys.erase(queue.key);
    }
    if (m_maxTotalBacklog && m_totalBacklog > m_maxTotalBacklog && !m_overTotal) {
        m_overTotal = true;
        scheduleDrain();
    }
}
// The first place a broadcast holds: what is queued at or after it waits. Under the lock.
uint64_t SendQueue::firstHeldPosition()
{
    return m_heldPositions.empty() ? UINT64_MAX : *m_heldPositions.begin();
}

// Puts the queue on the ready list; returns whether the drain source must be woken. Under the lock.
bool SendQueue::markReady(Queue& queue)
{
    if (queue.ready)
        return false;
    queue.ready = true;
    bool wake = m_readyKeys.empty();
    m_readyKeys.push_back(queue.key);
    return wake;
}

// Makes the drain due. Under either lock, so that the source is alive.
void SendQueue::scheduleDrain()
{
    if (!m_drainSource || m_draining || m_drainDue.exchange(true, std::memory_order_acq_rel))
        return;
    // The loop's own thread sees the flag in its next prepare; another thread wakes it from its poll.
    GMainContext* context = g_source_get_context(m_drainSource);
    if (!g_main_context_is_owner(context))
        g_main_context_wakeup(context);
}

// Closes connection `key` for `limit`, one of those that bound what waits: what waits is freed at
// once, and the close frame follows whatever frame the socket has already taken in part.
// Main-loop thread.
void SendQueue::cut(uint32_t key, limits::Limit limit)
{
    ws_conn_data* record = qoru::findConnection(&ws_app_data, key);
    qoru::ConnectionStream* stream = record && record->connection
        ? qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(record->connection))
        : nullptr;
    Texts dropped;
    {
        std::lock_guard lock(m_mutex);
        if (Queue* found = m_byKey.find(key)) {
            Queue& queue = *found;
            dropped = takeTexts(queue);
            setWaiting(queue, false);
            queue.cut = true;
            queue.unsent = 0;
            countBacklog(queue);
        }
    }
    freeTexts(dropped);
    if (!stream || !qoru::isWritable(record))
        return;
    stream->discardUnsent();
    closeForLimit(*stream, record->connection, limit);
}

// While what waits for all connections is over max-total-backlog, the connection that holds the
// most is cut, one after the other, those that do not read first. Main-loop thread.
void SendQueue::cutOverTotal()
{
    // Asked after every batch: nothing to lock for while the total is under its bound.
    if (!m_overTotal.load(std::memory_order_relaxed))
        return;
    for (;;) {
        uint32_t largest = 0;
        {
            std::lock_guard lock(m_mutex);
            if (!m_overTotal)
                return;
            if (!m_maxTotalBacklog || m_totalBacklog <= m_maxTotalBacklog) {
                m_overTotal = false;
                return;
            }
            // A connection whose stream is full (it does not take what it is sent) goes first, the
            // largest of them; one that reads goes only when none of those is left.
            size_t most = 0;
            bool mostWaits = false;
            for (const Queue& queue : m_queuePool) {
                if (!queue.key || queue.cut || !queue.counted)
                    continue;
                if ((queue.waiting && !mostWaits) || (queue.waiting == mostWaits && queue.counted > most)) {
                    most = queue.counted;
                    mostWaits = queue.waiting;
                    largest = queue.key;
                }
            }
            if (!largest) {
                m_overTotal = false;
                return;
            }
        }
        cut(largest, limits::Limit::MaxTotalBacklog);
    }
}

// Cuts the connections whose backlog has stayed over slow-reader-backlog for slow-reader-timeout.
// Main-loop thread.
void SendQueue::cutSlowReaders()
{
    std::vector<uint32_t> due;
    {
        std::lock_guard lock(m_mutex);
        int64_t now = g_get_monotonic_time();
        for (uint32_t key : m_slowKeys) {
            const Queue* queue = m_byKey.find(key);
            if (queue && !queue->cut && m_slowReaderTimeout && now - queue->slowSince >= m_slowReaderTimeout)
                due.push_back(key);
        }
    }
    for (uint32_t key : due)
        cut(key, limits::Limit::SlowReaderBacklog);
}

gboolean SendQueue::on_slow_check(gpointer self)
{
    auto* queue = static_cast<SendQueue*>(self);
    queue->readLimits();
    queue->cutSlowReaders();
    queue->cutOverTotal();
    return G_SOURCE_CONTINUE;
}

// The bounds on what waits, as the host set them last. Main-loop thread.
void SendQueue::readLimits()
{
    const Settings& current = settings();
    std::lock_guard lock(m_mutex);
    m_maxTotalBacklog = current.maxTotalBacklog;
    m_slowReaderBacklog = current.slowReaderBacklog;
    m_slowReaderTimeout = int64_t(current.slowReaderTimeout) * G_USEC_PER_SEC;
}

// Writes one connection's batch: what it has queued, as far as its stream holds at most
// kStreamHighWater unsent. The rest stays queued (a shared text there costs one entry, in the
// stream a copy for each connection) until the socket has taken the batch.
void SendQueue::drainOne(uint32_t key)
{
    Texts batch;
    size_t batchBytes = 0;
    size_t queuedBytes = 0;
    bool overLimit = false;

    ws_conn_data* record = qoru::findConnection(&ws_app_data, key);
    qoru::ConnectionStream* stream = record && record->connection
        ? qoru::connectionStreamOf(soup_websocket_connection_get_io_stream(record->connection))
        : nullptr;
    size_t unsent = stream ? stream->unsentBytes() : 0;
    size_t budget = unsent < kStreamHighWater ? kStreamHighWater - unsent : 0;
    {
        std::lock_guard lock(m_mutex);
        Queue* found = m_byKey.find(key);
        if (!found)
            return;
        Queue& queue = *found;
        queue.ready = false;
        queuedBytes = queue.bytes;
        overLimit = std::exchange(queue.overLimit, false);
        // What comes after a broadcast that has not been queued yet waits for it.
        uint64_t until = firstHeldPosition();
        if (!record) {
            batch = takeTexts(queue);
        } else {
            while (!queue.texts.empty() && queue.texts.front().position < until && batchBytes < budget) {
                batchBytes += queue.texts.front().text->length;
                batch.push_back(queue.texts.front());
                queue.texts.pop_front();
            }
            queue.bytes -= batchBytes;
            removeEntries(queue, batch.size());
        }
        countBacklog(queue);
    }

    if (!record) {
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
        cut(key, limits::Limit::MaxSendBacklog);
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
        std::lock_guard lock(m_mutex);
        if (Queue* found = m_byKey.find(key)) {
            Queue& queue = *found;
            queue.unsent = unsentAfter;
            queue.limit = limit;
            more = !queue.texts.empty() && queue.texts.front().position < firstHeldPosition();
            // Taken at once: its turn comes again after the others'.
            if (more && !unsentAfter && markReady(queue))
                scheduleDrain();
            // The rest waits until the socket has taken what the stream holds.
            if (unsentAfter)
                setWaiting(queue, true);
            countBacklog(queue);
        }
    }
    if (unsentAfter)
        stream->callWhenFlushed(on_stream_flushed);
    // What this batch left in the stream may have taken the total over its bound: cut at once,
    // not after the rest of the slice has filled more streams.
    cutOverTotal();
}
// Drains ready queues until the list is empty or `deadline` (0: none) has passed; returns
// whether some are left.
bool SendQueue::drainReady(gint64 deadline)
{
    std::vector<uint32_t> keys;
    Leftovers leftovers;
    {
        std::lock_guard lock(m_mutex);
        distributeStaged(leftovers);
        keys.swap(m_readyKeys);
    }
    finish(leftovers);
    size_t done = 0;
    for (; done < keys.size(); ++done) {
        if (deadline && done && g_get_monotonic_time() >= deadline)
            break;
        drainOne(keys[done]);
    }
    if (done == keys.size())
        return false;
    // The rest go first next time, so that no connection waits behind those that come later.
    std::lock_guard lock(m_mutex);
    m_readyKeys.insert(m_readyKeys.begin(), keys.begin() + ptrdiff_t(done), keys.end());
    return true;
}

// A queue whose stream has taken everything goes on the ready list again.
void SendQueue::resume(uint32_t key)
{
    std::lock_guard lock(m_mutex);
    Queue* found = m_byKey.find(key);
    if (!found)
        return;
    Queue& queue = *found;
    setWaiting(queue, false);
    queue.unsent = 0;
    countBacklog(queue);
    if (!queue.texts.empty() && markReady(queue))
        scheduleDrain();
}
// One run of the drain: ready queues for at most a slice of time.
void SendQueue::drainSlice()
{
    {
        std::lock_guard lock(m_mutex);
        std::lock_guard stage(m_stageMutex);
        m_drainDue.store(false, std::memory_order_release);
        m_draining = true;
    }
    readLimits();
    cutOverTotal();
    gint64 deadline = g_get_monotonic_time() + kDrainSliceMicroseconds;
    // Queues that become ready meanwhile and texts staged meanwhile (the event thread is still
    // queueing one event for its connections) are drained in the same run, not after another turn
    // of the whole main loop.
    for (;;) {
        bool left = drainReady(deadline);
        std::lock_guard lock(m_mutex);
        std::lock_guard stage(m_stageMutex);
        bool more = !m_readyKeys.empty() || !m_staged.empty();
        if (!left && more && g_get_monotonic_time() < deadline)
            continue;
        m_draining = false;
        // Keys left over, or put on the list or staged since it was last looked at, are for the
        // next run.
        if (more)
            scheduleDrain();
        break;
    }
}

void SendQueue::start(struct ws_app_data* app)
{
    GSource* source = g_source_new(&drainFuncs, sizeof(DrainSource));
    reinterpret_cast<DrainSource*>(source)->queue = this;
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_name(source, "qoru send queue");
    g_source_attach(source, g_main_context_default());

    readLimits();
    std::lock_guard lock(m_mutex);
    std::lock_guard stage(m_stageMutex);
    m_drainSource = source;
    m_drainDue.store(false, std::memory_order_relaxed);
    setRoom();
    m_running = true;
    m_slowCheck = g_timeout_add_seconds(1, on_slow_check, this);
    // The record's queue field says that the server runs; the texts wait in the queues above.
    app->send_queue = g_async_queue_new();
}

void SendQueue::stop(struct ws_app_data* app)
{
    std::deque<Queue> left;
    std::vector<Staged> staged;
    GSource* source;
    GAsyncQueue* marker;
    {
        std::lock_guard lock(m_mutex);
        std::lock_guard stage(m_stageMutex);
        m_running = false;
        staged.swap(m_staged);
        m_stagedEntries.store(0, std::memory_order_relaxed);
        left.swap(m_queuePool);
        m_freeQueues.clear();
        m_byKey.clear();
        m_readyKeys.clear();
        m_heldPositions.clear();
        m_queuedEntries = 0;
        m_waitingEntries = 0;
        publishFlowing();
        m_roomMade.notify_all();
        m_totalBacklog = 0;
        m_overTotal = false;
        m_slowKeys.clear();
        if (m_slowCheck)
            g_source_remove(std::exchange(m_slowCheck, 0));
        source = std::exchange(m_drainSource, nullptr);
        m_draining = false;
        marker = std::exchange(app->send_queue, nullptr);
    }
    for (Queue& queue : left) {
        logDropped(kNotRunningLine, queue.texts.size());
        freeTexts(queue.texts);
    }
    logDropped(kNotRunningLine, staged.size());
    for (const Staged& item : staged)
        qoru::sharedTextUnref(item.entry.text);
    destroySource(source);
    if (marker)
        g_async_queue_unref(marker);
}

void SendQueue::open(uint32_t key)
{
    std::lock_guard lock(m_mutex);
    // Its bound is set by the drain, which also sets what is unsent: until then nothing is.
    if (m_running) {
        if (m_byKey.find(key))
            return;
        Queue* queue;
        if (!m_freeQueues.empty()) {
            queue = m_freeQueues.back();
            m_freeQueues.pop_back();
        } else {
            queue = &m_queuePool.emplace_back();
        }
        queue->key = key;
        m_byKey.insert(key, queue);
        setRoom();
    }
}

void SendQueue::close(uint32_t key)
{
    Texts dropped;
    Leftovers leftovers;
    {
        std::lock_guard lock(m_mutex);
        // What was queued for it before it ended is among what it gives back.
        distributeStaged(leftovers);
        if (Queue* found = m_byKey.find(key)) {
            // Whatever way the connection ended, what it held is given back now: entries, bytes
            // and its share of the total, not when some later drain would come to it.
            Queue& queue = *found;
            dropped = takeTexts(queue);
            // Cut, its share of the total and its slow-reader state go with it.
            queue.cut = true;
            countBacklog(queue);
            m_byKey.erase(key);
            queue = Queue{};
            m_freeQueues.push_back(&queue);
            setRoom();
        }
    }
    finish(leftovers);
    logDropped(kNoConnectionLine, dropped.size());
    freeTexts(dropped);
}

void SendQueue::queueText(uint32_t key, SharedText* text, uint64_t position)
{
    bool running;
    {
        std::lock_guard stage(m_stageMutex);
        running = m_running;
        if (running) {
            if (!position)
                position = m_nextPosition++;
            m_staged.push_back({key, {position, text}});
            m_stagedEntries.store(m_staged.size(), std::memory_order_relaxed);
            if (m_staged.size() == 1)
                scheduleDrain();
        }
    }
    if (running)
        return;
    qoru::sharedTextUnref(text);
    qoru::logInfo(kNotRunningLine);
}

// Hands every staged text to its connection's queue, in the order they were staged. Under
// m_mutex. The slot of the key a few texts ahead, the queue a little less far ahead and the end
// of its texts just ahead are asked of the processor before they are needed: the queues of
// thousands of connections are rarely in the cache, and each one otherwise waits for the last.
// Each key is looked up once, where its queue is fetched; the pass changes no key's queue.
void SendQueue::distributeStaged(Leftovers& leftovers)
{
    {
        std::lock_guard stage(m_stageMutex);
        if (m_staged.empty())
            return;
        m_handingOut.swap(m_staged);
        m_stagedEntries.store(0, std::memory_order_relaxed);
    }
    constexpr size_t kSlotAhead = 24;
    constexpr size_t kQueueAhead = 12;
    constexpr size_t kEndAhead = 4;
    // The queues found for the next kQueueAhead texts (null: the connection is gone).
    constexpr size_t kFound = 16;
    static_assert(kFound > kQueueAhead);
    Queue* found[kFound];
    const std::vector<Staged>& staged = m_handingOut;
    size_t count = staged.size();
    auto look = [&](size_t at) {
        Queue* queue = m_byKey.find(staged[at].key);
        if (queue)
            __builtin_prefetch(queue, 1);
        found[at % kFound] = queue;
    };
    for (size_t i = 0; i < std::min(count, kQueueAhead); ++i)
        look(i);
    for (size_t i = 0; i < count; ++i) {
        if (i + kSlotAhead < count)
            m_byKey.prefetch(staged[i + kSlotAhead].key);
        if (i + kQueueAhead < count)
            look(i + kQueueAhead);
        if (i + kEndAhead < count && found[(i + kEndAhead) % kFound])
            found[(i + kEndAhead) % kFound]->texts.prefetchBack();
        place(found[i % kFound], staged[i].entry, leftovers);
    }
    publishFlowing();
    m_handingOut.clear();
    // A burst's buffer is not kept for good: the two buffers take turns, so each passes here.
    // (Kept up to the room, they held 1.5 MiB after a burst to 1,000 connections, for good.)
    if (m_handingOut.capacity() > kKeepStaged)
        std::vector<Staged>().swap(m_handingOut);
}

// Puts one staged text into its connection's queue (null: the connection is gone), or among what
// is dropped. Under m_mutex.
void SendQueue::place(Queue* found, const Entry& entry, Leftovers& leftovers)
{
    if (!found) {
        qoru::sharedTextUnref(entry.text);
        ++leftovers.noConnection;
        return;
    }
    Queue& queue = *found;
    if (queue.cut) {
        qoru::sharedTextUnref(entry.text);
        return;
    }
    if (!queue.overLimit) {
        if (queue.texts.empty() || queue.texts.back().position < entry.position) {
            queue.texts.push_back(entry);
        } else {
            auto at = std::upper_bound(queue.texts.begin(), queue.texts.end(), entry.position,
                                       [](uint64_t p, const Entry& e) { return p < e.position; });
            queue.texts.insert(at, entry);
        }
        queue.bytes += entry.text->length;
        addEntry(queue);
        // Past the bound the texts are freed at once; the drain closes the connection.
        if (overBacklog(queue.limit, queue.unsent, queue.bytes)) {
            queue.overLimit = true;
            for (const Entry& dropped : takeTexts(queue))
                leftovers.dropped.push_back(dropped);
        }
        // One more text changes the connection's share of the total only while it waits for its
        // stream, and its slow-reader state only when it takes the backlog over the bound.
        bool becomesSlow = m_slowReaderBacklog && queue.bytes + queue.unsent > m_slowReaderBacklog && !queue.slowSince;
        if (queue.waiting || queue.overLimit || becomesSlow)
            countBacklog(queue);
    } else {
        qoru::sharedTextUnref(entry.text);
    }
    // A queue that waits for its stream is drained when the stream has taken what it holds,
    // unless it is to be cut.
    if ((!queue.waiting || queue.overLimit) && markReady(queue))
        scheduleDrain();
}

bool SendQueue::stagedIsEmpty()
{
    std::lock_guard stage(m_stageMutex);
    return m_staged.empty();
}

// What a pass left for after the lock: the texts it dropped freed, a line for each text whose
// connection was gone.
void SendQueue::finish(Leftovers& leftovers)
{
    freeTexts(leftovers.dropped);
    logDropped(kNoConnectionLine, std::exchange(leftovers.noConnection, 0));
}

uint64_t SendQueue::holdPosition()
{
    // The place and its hold are taken together: the drain, which reads the holds under m_mutex,
    // never sees a text staged after the place without the hold.
    std::lock_guard lock(m_mutex);
    uint64_t position;
    {
        std::lock_guard stage(m_stageMutex);
        position = m_nextPosition++;
    }
    m_heldPositions.insert(position);
    return position;
}

void SendQueue::waitForRoom()
{
    // Only what the drain can write counts: entries that wait for a peer that does not read are
    // bounded by max-send-backlog and max-total-backlog, and never hold the producer back. The
    // quick test reads what the drain published after its last batch; the wait looks again under
    // the lock.
    if (m_stagedEntries.load(std::memory_order_relaxed) + m_flowingQueued.load(std::memory_order_relaxed) < room())
        return;
    std::unique_lock lock(m_mutex);
    m_roomMade.wait_for(lock, kRoomWait, [this] { return !m_running || flowingEntries() < room() / 2; });
}
void SendQueue::releasePosition(uint64_t position)
{
    Leftovers leftovers;
    {
        std::lock_guard lock(m_mutex);
        // What was queued at the place is in the queues before what waits behind it may go.
        distributeStaged(leftovers);
        if (m_heldPositions.erase(position)) {
            // Whatever waited behind this place may go now.
            bool wake = false;
            for (Queue& queue : m_queuePool) {
                if (queue.key && !queue.texts.empty() && !queue.waiting && markReady(queue))
                    wake = true;
            }
            if (wake)
                scheduleDrain();
        }
    }
    finish(leftovers);
}

void SendQueue::drainAll()
{
    for (;;) {
        drainReady(0);
        std::lock_guard lock(m_mutex);
        if (m_readyKeys.empty() && stagedIsEmpty())
            return;
    }
}

SendQueue::Stats SendQueue::stats()
{
    Leftovers leftovers;
    Stats stats;
    {
        std::lock_guard lock(m_mutex);
        distributeStaged(leftovers);
        stats = {m_byKey.size(), m_queuedEntries, m_waitingEntries, m_totalBacklog, m_slowKeys.size()};
    }
    finish(leftovers);
    return stats;
}

bool SendQueue::isRunning()
{
    std::lock_guard stage(m_stageMutex);
    return m_running;
}

bool SendQueue::drainIsDue() const
{
    return m_drainDue.load(std::memory_order_acquire);
}

SendQueue& sendQueue()
{
    // Never destroyed: writers on other threads may still look at it while the process ends.
    static SendQueue* queue = new SendQueue;
    return *queue;
}

void sendQueueStart(struct ws_app_data* app)
{
    sendQueue().start(app);
}
void sendQueueStop(struct ws_app_data* app)
{
    sendQueue().stop(app);
}
void sendQueueOpen(uint32_t key)
{
    sendQueue().open(key);
}
void sendQueueClose(uint32_t key)
{
    sendQueue().close(key);
}
void queueText(uint32_t key, SharedText* text, uint64_t position)
{
    sendQueue().queueText(key, text, position);
}
uint64_t holdPosition()
{
    return sendQueue().holdPosition();
}
void releasePosition(uint64_t position)
{
    sendQueue().releasePosition(position);
}
void waitForRoom()
{
    sendQueue().waitForRoom();
}
void drainAll()
{
    sendQueue().drainAll();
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
    if (!qoru::sendQueue().isRunning()) {
        qoru::logInfo(kNotRunningLine);
        return G_SOURCE_REMOVE;
    }
    qoru::drainAll();
    return G_SOURCE_REMOVE;
}

} // extern "C"
