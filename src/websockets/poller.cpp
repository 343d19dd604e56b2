// The poller (see poller.h): one GSource on the default main context whose only descriptor is an
// epoll set; its dispatch reads what epoll reports and calls the clients, then those that asked for
// a call. Clients are found by id, so that one that went away during a dispatch is skipped.
#include "poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Events read from epoll in one go; more wait for the next turn.
constexpr int kEventsPerTurn = 512;
// How often the timers of connectionContext() run (libsoup's are in whole seconds).
constexpr guint kTimerTickSeconds = 1;

struct Entry {
    int fd = -1;
    qoru::PollerClient* client = nullptr;
    uint32_t events = 0; // as registered with epoll; 0: not in the set
    bool soon = false;
};

struct Poller {
    int epoll = -1;
    GSource* source = nullptr;
    gpointer tag = nullptr;
    GMainContext* connections = nullptr;
    guint tick = 0;
    uint64_t nextId = 1;
    uint64_t turn = 0; // dispatches so far
    std::unordered_map<uint64_t, Entry> entries;
    std::vector<uint64_t> soon;
};

Poller& instance();

gboolean poller_prepare(GSource*, gint* timeout)
{
    *timeout = -1;
    return !instance().soon.empty();
}

gboolean poller_check(GSource* source)
{
    Poller& self = instance();
    return !self.soon.empty() || (g_source_query_unix_fd(source, self.tag) & G_IO_IN);
}

gboolean on_poller_dispatch(GSource* source, GSourceFunc, gpointer)
{
    Poller& self = instance();
    ++self.turn;
    if (g_source_query_unix_fd(source, self.tag) & G_IO_IN) {
        epoll_event events[kEventsPerTurn];
        int ready = epoll_wait(self.epoll, events, kEventsPerTurn, 0);
        for (int i = 0; i < ready; ++i) {
            auto found = self.entries.find(events[i].data.u64);
            if (found != self.entries.end())
                found->second.client->onSocketEvents(events[i].events);
        }
    }
    std::vector<uint64_t> due = std::exchange(self.soon, {});
    for (uint64_t id : due) {
        auto found = self.entries.find(id);
        if (found == self.entries.end() || !found->second.soon)
            continue;
        found->second.soon = false;
        found->second.client->onCallSoon();
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs pollerFuncs = {poller_prepare, poller_check, on_poller_dispatch, nullptr, nullptr, nullptr};

// The timers of the connections' context; the context's other sources are driven by the poller
// and are never due by GLib's reckoning.
gboolean on_timer_tick(gpointer)
{
    GMainContext* context = instance().connections;
    while (g_main_context_pending(context))
        g_main_context_iteration(context, FALSE);
    return G_SOURCE_CONTINUE;
}

Poller& instance()
{
    static Poller* self = [] {
        auto* made = new Poller;
        made->connections = g_main_context_new();
        made->epoll = epoll_create1(EPOLL_CLOEXEC);
        if (made->epoll < 0)
            return made;
        made->source = g_source_new(&pollerFuncs, sizeof(GSource));
        g_source_set_name(made->source, "qoru poller");
        g_source_set_priority(made->source, G_PRIORITY_DEFAULT);
        made->tag = g_source_add_unix_fd(made->source, made->epoll, G_IO_IN);
        g_source_attach(made->source, g_main_context_default());
        return made;
    }();
    return *self;
}

void apply(Poller& self, uint64_t id, Entry& entry, uint32_t events)
{
    if (entry.events == events)
        return;
    epoll_event change = {};
    change.events = events;
    change.data.u64 = id;
    int op = !events ? EPOLL_CTL_DEL : entry.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    epoll_ctl(self.epoll, op, entry.fd, &change);
    entry.events = events;
}

} // namespace

namespace qoru::poller {

uint64_t turn()
{
    return instance().turn;
}

GMainContext* connectionContext()
{
    return instance().connections;
}

uint64_t attach(int fd, PollerClient* client)
{
    Poller& self = instance();
    if (self.epoll < 0 || fd < 0)
        return 0;
    uint64_t id = self.nextId++;
    self.entries.emplace(id, Entry{fd, client});
    if (!self.tick)
        self.tick = g_timeout_add_seconds(kTimerTickSeconds, on_timer_tick, nullptr);
    return id;
}

void setEvents(uint64_t id, uint32_t events)
{
    Poller& self = instance();
    auto found = self.entries.find(id);
    if (found != self.entries.end())
        apply(self, id, found->second, events);
}

void callSoon(uint64_t id)
{
    Poller& self = instance();
    auto found = self.entries.find(id);
    if (found == self.entries.end() || found->second.soon)
        return;
    found->second.soon = true;
    self.soon.push_back(id);
}

void detach(uint64_t id)
{
    Poller& self = instance();
    auto found = self.entries.find(id);
    if (found == self.entries.end())
        return;
    apply(self, id, found->second, 0);
    self.entries.erase(found);
    if (self.entries.empty()) {
        // The last connection's timers ran before it went; none is left to tick for.
        g_clear_handle_id(&self.tick, g_source_remove);
    }
}

} // namespace qoru::poller
