// The one log line of a limit that acts on a connection: once per connection, with its key and
// peer address, and rate-limited when many connections are cut at once.
#pragma once

#include <cstdint>
#include <string>

namespace qoru {

// Logs "Connection KEY (PEER): WHAT" at the message level; past a few lines a second the rest of
// that second is counted and summed up in one line.
void logCutOff(uint32_t key, const std::string& peer, const char* what);

// Logs "Upgrade request from PEER: WHAT" for a handshake a policy refused, rate-limited with the
// cut-offs.
void logRefused(const std::string& peer, const char* what);

} // namespace qoru
