// A mutex that spins for a while before it sleeps, for a lock that two busy threads take many
// times a second for a moment each: the send queue's, which the event thread takes to stage one
// text per connection and the main loop to take what is staged. A plain mutex puts the loser to sleep
// in the kernel and the winner wakes it again; at a million deliveries a second that is a
// quarter of a futex call per delivery and the context switches that come with them. glibc's
// adaptive mutex tries again in user space first, which almost always gets the lock here.
//
// A Lockable for std::lock_guard and std::unique_lock; wait on it with std::condition_variable_any.
#pragma once

#include <pthread.h>

namespace qoru {

class SpinningMutex {
public:
    SpinningMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~SpinningMutex() { pthread_mutex_destroy(&m_mutex); }
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

} // namespace qoru
