// The log of limits under bursts: what is written at once, and the summary that follows a burst
// by itself, with nothing after it to bring it out; a limit that repeats on one connection.
#include "limits/limit_log.h"
#include "limits/limit_table.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace qoru::test;
using qoru::limits::Limit;
using qoru::limits::LimitLog;

namespace {

// One line of a burst: `limit` acting on connection `key` (0: before it has one).
struct Act {
    Limit limit;
    uint32_t key;
};

std::vector<Act> repeated(Limit limit, unsigned count, bool keyed)
{
    std::vector<Act> acts;
    for (unsigned i = 0; i < count; ++i)
        acts.push_back({limit, keyed ? i + 1 : 0});
    return acts;
}

std::vector<Act> concat(std::vector<Act> a, const std::vector<Act>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> summaries(const LogCapture& log)
{
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
        if (line.message.find("more connections were refused or closed") != std::string::npos)
            found.push_back(line.message);
    }
    return found;
}

struct BurstCase {
    const char* description;
    std::vector<Act> acts;
    const char* summary; // the one summary line expected
};

TEST(LimitLogTest, BurstIsCutAtTenLinesAndSummedUpWithoutAnotherLine)
{
    const BurstCase cases[] = {
        {"15 cut-offs", repeated(Limit::MaxSendBacklog, 15, true),
         "5 more connections were refused or closed in the last second (max-send-backlog 5)"},
        {"15 refusals", repeated(Limit::MaxConnections, 15, false),
         "5 more connections were refused or closed in the last second (max-connections 5)"},
        {"8 + 8 mixed", concat(repeated(Limit::MaxMessageSize, 8, true), repeated(Limit::HandshakeTimeout, 8, false)),
         "6 more connections were refused or closed in the last second (handshake-timeout 6)"},
        {"15 handshake time-outs", repeated(Limit::HandshakeTimeout, 15, false),
         "5 more connections were refused or closed in the last second (handshake-timeout 5)"},
    };
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.description);
        LogCapture log;
        LimitLog limitLog;
        for (const Act& act : c.acts)
            limitLog.limitActed(act.limit, {act.key, "127.0.0.1:4000"});
        EXPECT_EQ(log.lines().size(), LimitLog::kLinesPerWindow);
        EXPECT_TRUE(summaries(log).empty());

        // Nothing follows the burst: the summary comes by itself, about a second after it began.
        ASSERT_TRUE(runUntil([&] { return !summaries(log).empty(); }, 2000));
        EXPECT_EQ(summaries(log), std::vector<std::string>{c.summary});
        EXPECT_EQ(log.lines().size(), LimitLog::kLinesPerWindow + 1);
    }
}

TEST(LimitLogTest, LinesNameTheConnectionAndTheRowsText)
{
    LogCapture log;
    LimitLog limitLog;
    limitLog.limitActed(Limit::MaxSendBacklog, {7, "127.0.0.1:4000"});
    limitLog.limitActed(Limit::AllowedOrigins, {0, "127.0.0.1:4001"}, "http://evil.example");
    limitLog.connectionLine({0, "127.0.0.1:4002"}, "TLS handshake failed, closed: bad record");
    EXPECT_EQ(log.count("Connection 7 (127.0.0.1:4000): send backlog over max-send-backlog, closing with 1008"), 1);
    EXPECT_EQ(log.count("Connection from 127.0.0.1:4001: origin 'http://evil.example' not in allowed-origins, "
                        "refused with 403"),
              1);
    EXPECT_EQ(log.count("Connection from 127.0.0.1:4002: TLS handshake failed, closed: bad record"), 1);
}

// A refused subscribe leaves the connection open, so the same client may be refused again and
// again: one line for it per window, then how often it was refused meanwhile.
TEST(LimitLogTest, RepeatsOnOneConnectionAreOneLineAndACount)
{
    LogCapture log;
    LimitLog limitLog(200 * 1000);
    for (int i = 0; i < 15; ++i)
        limitLog.limitActed(Limit::MaxFilterAlternatives, {3, "127.0.0.1:4000"}, "32");
    limitLog.limitActed(Limit::MaxFilterAlternatives, {4, "127.0.0.1:4001"}, "32");
    EXPECT_EQ(log.countContaining("subscribe refused, filter values over max-filter-alternatives (32)"), 2);

    ASSERT_TRUE(runUntil([&] { return log.countContaining("acted") == 1; }, 2000));
    EXPECT_EQ(log.count("Connection 3 (127.0.0.1:4000): max-filter-alternatives acted 14 more times in the last 10 s"),
              1);

    // After the window the next refusal is written again.
    limitLog.limitActed(Limit::MaxFilterAlternatives, {3, "127.0.0.1:4000"}, "32");
    EXPECT_EQ(log.countContaining("subscribe refused, filter values over max-filter-alternatives (32)"), 3);
}

TEST(LimitLogTest, FlushWritesWhatIsPending)
{
    LogCapture log;
    LimitLog limitLog;
    for (uint32_t key = 1; key <= 12; ++key)
        limitLog.limitActed(Limit::MaxSendBacklog, {key, "peer"});
    limitLog.flush();
    EXPECT_EQ(summaries(log).size(), 1u);
    // A new window begins after the flush.
    limitLog.limitActed(Limit::MaxSendBacklog, {13, "peer"});
    EXPECT_EQ(log.countContaining("Connection 13 (peer)"), 1);
}

// Every row that acts writes a line that names the limit, so that the log says which one acted.
TEST(LimitTableTest, EveryActingRowNamesItselfInItsLine)
{
    for (const auto& row : qoru::limits::limitRows()) {
        SCOPED_TRACE(row.name);
        if (row.action == qoru::limits::Action::Setting)
            continue;
        ASSERT_NE(row.logText, nullptr);
        EXPECT_NE(std::string(row.logText).find(row.name), std::string::npos);
        bool closes = row.action == qoru::limits::Action::Close || row.action == qoru::limits::Action::StreamClose;
        EXPECT_EQ(closes, row.reason != nullptr);
        if (closes) {
            EXPECT_NE(std::string(row.logText).find(std::to_string(row.code)), std::string::npos);
        }
    }
}

} // namespace
