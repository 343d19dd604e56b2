// The outbound send queue: per connection, the texts that wait to be written, queued from any
// thread and written on the main-loop thread by one drain that runs when some queue has become
// non-empty. The drain writes each connection's whole batch through the connection's stream in one
// write, and closes a connection whose backlog is over max-send-backlog.
//
// A writer does not touch the connection's queue: it appends the text to one staging list, which
// the drain hands out to the queues in one pass. The event thread queues one text per connection
// for every event; with thousands of connections each queue it touched was a chain of cache
// misses (its slot in the index, the queue, the end of its texts) and a lock that the drain was
// waiting for, where the staging list is one array written in order and a lock that nobody else
// holds but for a moment. The drain's pass fetches the next queues ahead of its work.
#pragma once

#include "key_index.h"
#include "lazy_fifo.h"
#include "limits/limit_table.h"
#include "shared_text.h"
#include "spinning_mutex.h"

#include <qoru/qoru.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

namespace qoru {

class ConnectionStream;

// Every connection's queue of texts and the one drain that writes them. The server has one
// (sendQueue()); the functions after the class are that one's.
class SendQueue {
public:
    // A text and its place in the one order of everything queued, texts and broadcasts alike.
    struct Entry {
        uint64_t position;
        SharedText* text;
    };

    // A text on its way to connection `key`'s queue.
    struct Staged {
        uint32_t key;
        Entry entry;
    };

    using Texts = ws::LazyFifo<Entry>;

    // Starts a cache line, and what the hand-out of a staged text reads is in that first one.
    struct alignas(64) Queue {
        Texts texts;
        size_t bytes = 0;       // of the texts
        size_t unsent = 0;      // what the stream held unsent after the last drain
        size_t limit = 0;       // max-send-backlog as the last drain saw it (0: none)
        uint32_t key = 0;       // its connection's; 0: not in use
        bool ready = false;     // on the ready list
        bool overLimit = false; // a writer found the backlog over the limit
        bool cut = false;       // closed for its backlog: writes are dropped
        // Its stream holds what the socket has not taken: drained again only once it has
        // (resume), and its entries do not hold the event thread back.
        bool waiting = false;
        size_t counted = 0;    // its share of the total backlog (countBacklog)
        int64_t slowSince = 0; // monotonic time since its backlog is over slow-reader-backlog; 0: it is not
    };

    SendQueue() = default;
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // What the functions of the same names below do, for this queue.
    void start(struct ws_app_data* app);
    void stop(struct ws_app_data* app);
    void open(uint32_t key);
    void close(uint32_t key);
    void queueText(uint32_t key, SharedText* text, uint64_t position = 0);
    uint64_t holdPosition();
    void releasePosition(uint64_t position);
    void waitForRoom();
    void drainAll();

    // What the queues hold now, all connections together.
    struct Stats {
        size_t queues;         // connections with a queue
        size_t entries;        // texts queued
        size_t waitingEntries; // of those, for connections whose stream is full
        size_t totalBacklog;   // what max-total-backlog bounds
        size_t slowReaders;    // connections over slow-reader-backlog
    };
    Stats stats();

    bool isRunning();
    // For the drain's source (main-loop thread).
    bool drainIsDue() const;
    void drainSlice();
    // Puts a queue on the ready list again once its stream has taken everything.
    void resume(uint32_t key);

private:
    // What a pass of distributeStaged left to do once the lock is given back.
    struct Leftovers {
        Texts dropped;           // for queues cut for their backlog
        size_t noConnection = 0; // texts for connections that are gone (freed; one line each)
    };

    void distributeStaged(Leftovers& leftovers);
    void place(Queue* queue, const Entry& entry, Leftovers& leftovers);
    bool stagedIsEmpty();
    void finish(Leftovers& leftovers);
    Texts takeTexts(Queue& queue);
    void removeEntries(Queue& queue, size_t count);
    void addEntry(Queue& queue);
    void setWaiting(Queue& queue, bool waiting);
    void countBacklog(Queue& queue);
    size_t flowingQueued() const;
    size_t flowingEntries() const;
    size_t room() const { return m_room.load(std::memory_order_relaxed); }
    void setRoom();
    void publishFlowing();
    void readLimits();
    void cut(uint32_t key, limits::Limit limit);
    void cutOverTotal();
    void cutSlowReaders();
    static gboolean on_slow_check(gpointer self);
    uint64_t firstHeldPosition();
    bool markReady(Queue& queue);
    void scheduleDrain();
    void drainOne(uint32_t key);
    bool drainReady(int64_t deadline);

    // Writers' side: texts queued and not yet handed out to the queues, in the one order of
    // everything queued. Guarded by m_stageMutex alone; taken under m_mutex when both are needed
    // (never the other way round). m_running, m_draining and m_drainSource are written under
    // both and read under either.
    alignas(64) SpinningMutex m_stageMutex;
    std::vector<Staged> m_staged;
    // The next place in the order of everything queued, texts and broadcasts alike.
    uint64_t m_nextPosition = 1;
    std::atomic<size_t> m_stagedEntries{0}; // m_staged.size(), for the event thread's quick test
    // The staging list's other buffer: what the drain hands out while writers fill the first.
    alignas(64) std::vector<Staged> m_handingOut;

    // Guards everything below: the queues, the ready list and whether the queues exist. The
    // drain hands staged texts out and takes a connection's batch out under it.
    SpinningMutex m_mutex;
    bool m_running = false;
    // Every connection's queue, in blocks that stay where they are (a queue is 128 bytes, and
    // one allocation each would add the allocator's header and alignment to each connection);
    // a closed connection's queue serves a later one.
    std::deque<Queue> m_queuePool;
    std::vector<Queue*> m_freeQueues;
    // The queues in use by key, for the lookups of every delivery (key_index.h); its size is the
    // number of connections with a queue.
    KeyIndex<Queue> m_byKey;
    std::vector<uint32_t> m_readyKeys;
    GSource* m_drainSource = nullptr;
    // Whether the drain is due: set when a key goes on an empty ready list or some are left over,
    // cleared by the drain as it starts; the source's prepare and check read it. A flag rather than
    // the source's ready time, since GLib wakes its loop for every change of a ready time, even the
    // loop's own clearing of it, which cost a turn of the loop over every connection's sources after
    // each drain.
    std::atomic<bool> m_drainDue{false};
    // The drain runs and takes whatever goes on the ready list before it ends: nothing to wake.
    bool m_draining = false;
    // The places that broadcasts have taken but not yet filled (what is queued after one of them
    // waits for it).
    std::set<uint64_t> m_heldPositions;
    // Entries in all queues together, and the event thread's wait for the drain to catch up.
    size_t m_queuedEntries = 0;
    // Of those, the entries of queues that wait for their stream (Queue::waiting): they wait for a
    // peer that does not read, which the event thread does not wait for.
    size_t m_waitingEntries = 0;
    std::condition_variable_any m_roomMade;
    // What the event thread's quick test reads for every text it queues (waitForRoom), on a cache
    // line of their own that the drain writes once a batch rather than once an entry: the queued
    // entries that the drain can write, and how many flowing entries the event thread may leave
    // before it waits (it grows with the queues).
    alignas(64) std::atomic<size_t> m_flowingQueued{0};
    std::atomic<size_t> m_room{0};

    // What waits for all connections together (the sum of Queue::counted: see countBacklog), the limits on it as the
    // drain last read them, and whether it is over max-total-backlog (the drain cuts then).
    size_t m_totalBacklog = 0;
    size_t m_maxTotalBacklog = 0;
    size_t m_slowReaderBacklog = 0;
    int64_t m_slowReaderTimeout = 0;      // microseconds
    std::atomic<bool> m_overTotal{false}; // set under the lock; read without it after every batch
    // The queues whose backlog is over slow-reader-backlog, and the check that cuts those that stay.
    std::unordered_set<uint32_t> m_slowKeys;
    guint m_slowCheck = 0;
};

// The server's send queue.
SendQueue& sendQueue();

// Creates the queues of `app` and the drain on the default main context.
void sendQueueStart(struct ws_app_data* app);
// Takes the queues away from writers on every thread and frees every text unsent, one log line
// per text ("Empty send queue, ignore write.").
void sendQueueStop(struct ws_app_data* app);

// A new connection's queue (main-loop thread, before anything is written to it).
void sendQueueOpen(uint32_t key);
// The connection's record is gone, however it ended: what it still has queued is dropped at once,
// one log line per text, and so are later writes (main-loop thread).
void sendQueueClose(uint32_t key);

// Queues `text` for connection `key`, taking over the caller's reference: at `position`, a place
// from holdPosition, or (0) at the end of the order. Any thread.
void queueText(uint32_t key, SharedText* text, uint64_t position = 0);

// Broadcasts keep their place among queued texts: a place taken when one is scheduled, texts
// queued at it when it runs (before everything queued after the place was taken, which waits
// until then), and the place given back. 0 is never a place.
uint64_t holdPosition();
void releasePosition(uint64_t position);

// On the event system's thread, before an event's texts are queued: when the queues hold very
// much, waits a few milliseconds at most for the drain to catch up.
void waitForRoom();

// Writes every queue now, on the main-loop thread.
void drainAll();

} // namespace qoru
