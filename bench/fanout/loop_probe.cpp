// A probe of the main loop's cost per turn, preloaded into qorud (LD_PRELOAD) by
// bench/fanout/loop_cost.py: it stands in for poll(2), which GLib's loop calls once per turn, and
// counts on the main thread the turns, the descriptors each turn polls, the time in poll and the
// time between two polls (preparing, checking and dispatching the sources). On SIGUSR2 the next
// turn writes these figures, and a census of the sources attached to the default main context by
// name, to the file named by QORU_LOOP_PROBE_OUT, and starts counting anew.
#include <glib.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

namespace {

using PollFn = int (*)(struct pollfd*, nfds_t, int);
using PpollFn = int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);

std::atomic<bool> g_reportWanted{false};

struct Counters {
    uint64_t turns = 0;
    uint64_t fds = 0;
    uint64_t maxFds = 0;
    uint64_t readyFds = 0;
    uint64_t pollNs = 0;
    uint64_t betweenNs = 0;
    uint64_t lastReturn = 0;
    uint64_t startNs = 0;
};
Counters g_counters;

uint64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

bool onMainThread()
{
    return syscall(SYS_gettid) == getpid();
}

void on_sigusr2(int)
{
    g_reportWanted.store(true);
}

__attribute__((constructor)) void installProbe()
{
    struct sigaction action = {};
    action.sa_handler = on_sigusr2;
    sigaction(SIGUSR2, &action, nullptr);
    g_counters.startNs = nowNs();
}

// Every source of the default context by its name (GSource's are public fields), with how many
// of them poll a descriptor of their own through the public poll list.
void writeReport()
{
    const char* path = getenv("QORU_LOOP_PROBE_OUT");
    FILE* out = path ? fopen(path, "a") : stderr;
    if (!out)
        return;
    uint64_t now = nowNs();
    const Counters& c = g_counters;
    double seconds = double(now - c.startNs) / 1e9;
    fprintf(out,
            "{\"seconds\": %.3f, \"turns\": %llu, \"fds_per_turn\": %.1f, \"max_fds\": %llu, "
            "\"ready_per_turn\": %.2f, \"poll_us_per_turn\": %.2f, \"between_us_per_turn\": %.2f",
            seconds, (unsigned long long)c.turns, c.turns ? double(c.fds) / double(c.turns) : 0.0,
            (unsigned long long)c.maxFds, c.turns ? double(c.readyFds) / double(c.turns) : 0.0,
            c.turns ? double(c.pollNs) / 1e3 / double(c.turns) : 0.0,
            c.turns ? double(c.betweenNs) / 1e3 / double(c.turns) : 0.0);

    GMainContext* context = g_main_context_default();
    GSource* marker = g_idle_source_new();
    guint lastId = g_source_attach(marker, context);
    g_source_destroy(marker);
    g_source_unref(marker);
    std::map<std::string, unsigned> byName;
    unsigned total = 0;
    for (guint id = 1; id < lastId; ++id) {
        GSource* source = g_main_context_find_source_by_id(context, id);
        if (!source || g_source_is_destroyed(source))
            continue;
        const char* name = g_source_get_name(source);
        std::string key = name ? name : "(unnamed)";
        if (source->source_funcs == &g_timeout_funcs)
            key += " [timeout]";
        else if (source->source_funcs == &g_idle_funcs)
            key += " [idle]";
        ++byName[key];
        ++total;
    }
    fprintf(out, ", \"sources\": %u, \"by_name\": {", total);
    bool first = true;
    for (const auto& [name, count] : byName) {
        fprintf(out, "%s\"%s\": %u", first ? "" : ", ", name.c_str(), count);
        first = false;
    }
    fprintf(out, "}}\n");
    if (out != stderr)
        fclose(out);
    g_counters = Counters{};
    g_counters.startNs = nowNs();
}

void before(nfds_t nfds, uint64_t& start)
{
    start = nowNs();
    if (g_counters.lastReturn)
        g_counters.betweenNs += start - g_counters.lastReturn;
    ++g_counters.turns;
    g_counters.fds += nfds;
    if (nfds > g_counters.maxFds)
        g_counters.maxFds = nfds;
}

void after(int ready, uint64_t start)
{
    uint64_t end = nowNs();
    g_counters.pollNs += end - start;
    g_counters.lastReturn = end;
    if (ready > 0)
        g_counters.readyFds += uint64_t(ready);
    if (g_reportWanted.exchange(false)) {
        writeReport();
        g_counters.lastReturn = nowNs();
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) int poll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    static PollFn real = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
    if (!onMainThread())
        return real(fds, nfds, timeout);
    uint64_t start;
    before(nfds, start);
    int ready = real(fds, nfds, timeout);
    after(ready, start);
    return ready;
}

extern "C" __attribute__((visibility("default"))) int ppoll(struct pollfd* fds, nfds_t nfds,
                                                            const struct timespec* timeout, const sigset_t* mask)
{
    static PpollFn real = reinterpret_cast<PpollFn>(dlsym(RTLD_NEXT, "ppoll"));
    if (!onMainThread())
        return real(fds, nfds, timeout, mask);
    uint64_t start;
    before(nfds, start);
    int ready = real(fds, nfds, timeout, mask);
    after(ready, start);
    return ready;
}
