// qorud's log output on a pipe that nobody reads: writing never waits, what does not fit is
// counted, and once the reader takes it, one line says how many were dropped; lines from other
// threads stay whole.
#include "glib_ptr.h"
#include "log_output.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using qoru::test::runUntil;
using qorud::LogOutput;

namespace {

// A small buffer, and a pipe as small as the system allows, so that both fill up soon.
constexpr size_t kCapacity = 8 * 1024;

class Pipe {
public:
    Pipe()
    {
        EXPECT_EQ(pipe2(m_fds, O_CLOEXEC), 0);
        fcntl(m_fds[1], F_SETPIPE_SZ, 4096);
        fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe()
    {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    int writeEnd() const { return m_fds[1]; }
    // Everything readable now.
    std::string readNow()
    {
        std::string text;
        char chunk[65536];
        ssize_t n;
        while ((n = read(m_fds[0], chunk, sizeof chunk)) > 0)
            text.append(chunk, size_t(n));
        return text;
    }

private:
    int m_fds[2] = {-1, -1};
};

std::string numbered(int i)
{
    return "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
}

// Every line of `text` is whole, and the numbered ones come in order.
void expectWholeLines(const std::string& text)
{
    static const std::regex line("line (\\d+) x{90}|qorud: \\d+ log lines dropped: standard error was full");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a line cut short at the end";
        std::string one = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(one, line)) << one;
        start = end + 1;
    }
}

uint64_t droppedCount(const std::string& text)
{
    static const std::regex note("qorud: (\\d+) log lines dropped");
    uint64_t total = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), note), end; it != end; ++it)
        total += std::stoull((*it)[1]);
    return total;
}

TEST(LogOutput, AFullPipeNeverBlocksAndTheDropsAreToldOnceThereIsRoom)
{
    Pipe pipe;
    LogOutput output(pipe.writeEnd(), kCapacity);
    constexpr int kLines = 1000; // 100 KB: far more than the pipe and the buffer hold
    for (int i = 0; i < kLines; ++i)
        output.write(numbered(i));
    EXPECT_GT(output.droppedNow(), 0u);

    // The reader comes back: the buffer goes out, then the line about the drops.
    std::string text;
    ASSERT_TRUE(runUntil([&] {
        text += pipe.readNow();
        return text.find("standard error was full\n") != std::string::npos;
    }));
    expectWholeLines(text);
    size_t written = size_t(std::count(text.begin(), text.end(), '\n')) - 1;
    EXPECT_EQ(written + droppedCount(text), size_t(kLines));
    EXPECT_NE(text.find(numbered(0)), std::string::npos);

    // Later lines follow the note.
    output.write(numbered(kLines));
    ASSERT_TRUE(runUntil([&] {
        text += pipe.readNow();
        return text.find(numbered(kLines)) != std::string::npos;
    }));
    EXPECT_GT(text.find(numbered(kLines)), text.find("log lines dropped"));
}

TEST(LogOutput, LinesFromOtherThreadsStayWholeAndCounted)
{
    Pipe pipe;
    LogOutput output(pipe.writeEnd(), kCapacity);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                output.write(numbered(t * kPerThread + i));
            ++done;
        });
    // The main loop drains while they write, and the test reads meanwhile.
    std::string text;
    EXPECT_TRUE(runUntil([&] {
        text += pipe.readNow();
        return done == kThreads;
    }));
    for (auto& thread : threads)
        thread.join();
    // What is left goes out as the test reads it.
    EXPECT_TRUE(runUntil([&] {
        text += pipe.readNow();
        return output.flush(0);
    }));
    text += pipe.readNow();
    expectWholeLines(text);
    size_t lines = size_t(std::count(text.begin(), text.end(), '\n'));
    size_t notes = 0;
    for (size_t at = text.find("log lines dropped"); at != std::string::npos;
         at = text.find("log lines dropped", at + 1))
        ++notes;
    EXPECT_EQ(lines - notes + droppedCount(text), size_t(kThreads * kPerThread));
}

TEST(LogOutput, FlushWaitsBoundedForAReaderThatNeverComes)
{
    Pipe pipe;
    LogOutput output(pipe.writeEnd(), kCapacity);
    for (int i = 0; i < 200; ++i)
        output.write(numbered(i));
    // Nobody reads: the flush gives up after its time instead of waiting for ever.
    EXPECT_FALSE(output.flush(50));
    // A reader: now it all goes out, the note last.
    std::string text;
    EXPECT_TRUE(runUntil([&] {
        text += pipe.readNow();
        return output.flush(0);
    }));
    text += pipe.readNow();
    expectWholeLines(text);
    EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')) - 1 + droppedCount(text), 200u);
}

// Every line in one form: the time with its date and zone (none under the journal, which keeps its
// own, but its priority), the domain (the library's lines have none), the level, the message.
TEST(FormatLogLine, OneFormForEveryLine)
{
    qoru::GUnique<GTimeZone> zone(g_time_zone_new_identifier("+01:00"));
    qoru::GUnique<GDateTime> time(g_date_time_new(zone.get(), 2026, 12, 26, 8, 16, 44.0123));
    qoru::GUnique<GTimeZone> utc(g_time_zone_new_utc());
    qoru::GUnique<GDateTime> utcTime(g_date_time_new(utc.get(), 2026, 1, 2, 3, 4, 5.9999));
    struct Case {
        GLogLevelFlags level;
        const char* domain;
        GDateTime* time;
        qorud::LogLineStyle style;
        const char* line;
    };
    const Case cases[] = {
        {G_LOG_LEVEL_INFO, "qorud", time.get(), {}, "2026-12-26T08:16:44.012+01:00 qorud INFO: text\n"},
        {G_LOG_LEVEL_WARNING, nullptr, utcTime.get(), {}, "2026-01-02T03:04:05.999+00:00 qoru WARNING: text\n"},
        {G_LOG_LEVEL_DEBUG, "libsoup", time.get(), {true, false}, "<7>libsoup DEBUG: text\n"},
        {GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_RECURSION),
         "GLib",
         time.get(),
         {true, false},
         "<4>GLib CRITICAL: text\n"},
        {G_LOG_LEVEL_MESSAGE,
         "qorud",
         time.get(),
         {false, true},
         "2026-12-26T08:16:44.012+01:00 qorud \033[1;32mMESSAGE\033[0m: text\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(qorud::formatLogLine(c.level, c.domain, "text", c.time, c.style), c.line);
    }
}

} // namespace
