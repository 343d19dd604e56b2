// What SIGHUP changes: the options that take effect at once are taken, every other change waits
// for a restart and says so, and a limit no longer given keeps its value.
#include "reload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using qorud::Options;

namespace {

// Each row edits two default Options, runs applyReload on them and checks both results: the lines
// it returns and the running options, which it changes in place. A line that ends in "takes effect
// at the next restart" goes with a value that must stay as it was.
TEST(ApplyReload, TakesWhatCanChangeWhileRunningAndTellsTheRest)
{
    // change gets the running options first and the newly read ones second, so a row can set up
    // either side. lines is compared as a whole, order included.
    struct Case {
        const char* description;
        std::function<void(Options& running, Options& read)> change;
        std::function<void(const Options& applied)> check;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"nothing changed", [](Options&, Options&) {}, [](const Options&) {}, {}},
        {"a limit given for the first time",
         [](Options&, Options& read) { read.limits["max-send-backlog"] = 4096; },
         [](const Options& applied) { EXPECT_EQ(applied.limits.at("max-send-backlog"), 4096u); },
         {"max-send-backlog changed from the default to 4096"}},
        {"a limit changed",
         [](Options& running, Options& read) {
             // With a value on the running side the line says "from 10"; the row above sets none
             // there and gets "from the default".
             running.limits["max-connections"] = 10;
             read.limits["max-connections"] = 20;
         },
         [](const Options& applied) { EXPECT_EQ(applied.limits.at("max-connections"), 20u); },
         {"max-connections changed from 10 to 20"}},
        {"a limit no longer given",
         [](Options& running, Options&) { running.limits["keepalive-interval"] = 5; },
         [](const Options& applied) { EXPECT_EQ(applied.limits.at("keepalive-interval"), 5u); },
         {"keepalive-interval no longer given: keeps 5 until the next restart"}},
        {"the allowed origins",
         [](Options& running, Options& read) {
             // The message joins the list with commas, so the old value shows one origin and the
             // new value two.
             running.allowedOrigins = {"https://a.example"};
             read.allowedOrigins = {"https://a.example", "https://b.example"};
         },
         [](const Options& applied) { EXPECT_EQ(applied.allowedOrigins.size(), 2u); },
         {"allow-origin changed from 'https://a.example' to 'https://a.example,https://b.example'"}},
        {"the listening address waits for a restart",
         [](Options&, Options& read) { read.listen = "ws://[::]:8080"; },
         [](const Options& applied) { EXPECT_EQ(applied.listen, Options{}.listen); },
         {"listen changed from 'ws://127.0.0.1:8080' to 'ws://[::]:8080': takes effect at the next restart"}},
        {"the catalogue and the simulator at once, the socket mode later",
         [](Options&, Options& read) {
             read.catalogFile = "/etc/qoru/catalog.json";
             read.simulateRate = 5;
             // Octal, as the message prints it. The running side keeps the default 0660, although
             // the two options set beside it are taken.
             read.socketMode = 0600;
         },
         [](const Options& applied) {
             EXPECT_EQ(applied.catalogFile, "/etc/qoru/catalog.json");
             EXPECT_EQ(applied.simulateRate, 5);
             EXPECT_EQ(applied.socketMode, 0660u);
         },
         {"catalog changed from none to '/etc/qoru/catalog.json'", "simulate changed from 0 to 5",
          "socket-mode changed from 0660 to 0600: takes effect at the next restart"}},
        // --check-catalog stands for an option that has no row of its own (one added later).
        {"an option without a row of its own",
         [](Options&, Options& read) { read.checkCatalogFile = "catalog.json"; },
         [](const Options& applied) { EXPECT_EQ(applied.checkCatalogFile, ""); },
         {"other options changed: take effect at the next restart"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Built anew for each row, since a limit left in the map would show up in the next row's
        // lines.
        Options running;
        Options read;
        c.change(running, read);
        // Must come before check, which looks at running after the merge. Comparing the whole
        // vector also catches a surplus line, as in the first row, where none may appear.
        EXPECT_EQ(qorud::applyReload(running, read), c.lines);
        c.check(running);
    }
}

} // namespace
