// What SIGHUP changes: the options read again from the configuration file and the command line,
// compared with those qorud runs with.
#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace qorud {

// Takes into `running` the options of `read` that take effect at once: the limits, the allowed
// origins, the catalogue, the simulator's rate and the log detail; every other option waits for the
// next restart, and `running` keeps it (the library holds pointers into some of them, such as the
// WebSocket path). A limit no longer given keeps the value it has until then (the library's default
// may depend on what the server found when it started). Returns one line for each option that
// changed: its old and new value, and whether it waits for a restart.
std::vector<std::string> applyReload(Options& running, const Options& read);

} // namespace qorud
