// Forwarders of the older log calls to the log of limits (limit_log.h), for the files that have
// not moved to it yet.
#pragma once

#include "limit_log.h"

#include <cstdint>
#include <string>

namespace qoru {

inline void logCutOff(uint32_t key, const std::string& peer, const char* what)
{
    limits::logConnection({key, peer}, what);
}

inline void logRefused(const std::string& peer, const char* what)
{
    limits::logConnection({0, peer}, what);
}

} // namespace qoru
