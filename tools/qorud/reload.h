// What SIGHUP changes: the options read again from the configuration file and the command line,
// compared with those qorud runs with.
#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace qorud {

struct Reload {
    // The options qorud runs with from now on: those it ran with, and the new values of the
    // options that take effect at once.
    Options applied;
    // One line for each option that changed: its old and new value, and whether it took effect or
    // waits for a restart.
    std::vector<std::string> lines;
};

// The limits, the allowed origins, the catalogue, the simulator's rate and the log detail take
// effect at once; every other option at the next restart. A limit no longer given keeps the value
// it has until then (the library's default may depend on what the server found when it started).
Reload planReload(const Options& running, const Options& read);

} // namespace qorud
