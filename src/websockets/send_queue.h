// The outbound send queue: per connection, the texts that wait to be written, queued from any
// thread and written on the main-loop thread by one drain that runs when some queue has become
// non-empty. The drain writes each connection's whole batch through the connection's stream in one
// write, and closes a connection whose backlog is over max-send-backlog.
#pragma once

#include "shared_text.h"

#include <qoru/qoru.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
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

    struct Queue {
        std::deque<Entry> texts;
        size_t bytes = 0;        // of the texts
        size_t unsent = 0;       // what the stream held unsent after the last drain
        size_t limit = 0;        // max-send-backlog as the last drain saw it (0: none)
        bool ready = false;      // on the ready list
        bool overLimit = false;  // a writer found the backlog over the limit
        bool cut = false;        // closed for its backlog: writes are dropped
        bool recordGone = false; // the record was removed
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

    bool isRunning();
    // For the drain's source (main-loop thread).
    bool drainIsDue() const;
    void drainSlice();
    // Puts a queue on the ready list again once its stream has taken everything.
    void resume(uint32_t key);

private:
    void entriesLeft(size_t count);
    uint64_t firstHeldPosition();
    bool markReady(uint32_t key, Queue& queue);
    void scheduleDrain();
    void cutConnection(ws_conn_data* record, ConnectionStream& stream);
    void drainOne(uint32_t key);
    bool drainReady(int64_t deadline);

    // Guards everything below: the queues, the ready list and whether the queues exist. Writers on
    // other threads append under it; the drain takes a connection's batch out under it.
    std::mutex m_mutex;
    bool m_running = false;
    std::unordered_map<uint32_t, Queue> m_queues;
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
    // The next place in the order; the places that broadcasts have taken but not yet filled (what is
    // queued after one of them waits for it).
    uint64_t m_nextPosition = 1;
    std::set<uint64_t> m_heldPositions;
    // Entries in all queues together, and the event thread's wait for the drain to catch up.
    // Changed under the lock; read without it by the event thread's quick test.
    std::atomic<size_t> m_queuedEntries{0};
    std::condition_variable m_roomMade;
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
// The connection's record is gone: what it still has queued is dropped by the next drain, one log
// line per text; later writes are dropped at once (main-loop thread).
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
