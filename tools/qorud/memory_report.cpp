#include "memory_report.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

namespace qorud {

namespace {

// VmRSS of this process in KiB, 0 when /proc cannot tell.
unsigned long rssKib()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    unsigned long kib = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::strtoul(line + 6, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// The number of malloc arenas: one for the main thread, one more for each thread that found all
// others busy (the event system's delivery thread, GLib's workers).
unsigned arenaCount()
{
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    if (!out)
        return 0;
    malloc_info(0, out);
    std::fclose(out);
    unsigned count = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")); ++at)
        ++count;
    std::free(text);
    return count;
}

} // namespace

void reportMemory()
{
    unsigned long before = rssKib();
    struct mallinfo2 heap = mallinfo2();
    unsigned arenas = arenaCount();
    malloc_trim(0);
    unsigned long after = rssKib();
    // In use: what the program holds (small blocks and mmapped ones); free: what malloc keeps.
    g_message(
        "memory: RSS %lu KiB; malloc: %zu KiB in use (%zu KiB of it mmapped), %zu KiB free in %u arenas; "
        "after malloc_trim: RSS %lu KiB",
        before, (heap.uordblks + heap.hblkhd) / 1024, heap.hblkhd / 1024, heap.fordblks / 1024, arenas, after);
}

} // namespace qorud
