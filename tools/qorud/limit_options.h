// The library's limits as qorud's options: one row each, with the option's name (the limit's own,
// as the library's log lines and the README name it), its help and the library's setter.
#pragma once

#include <cstdint>
#include <span>

namespace qorud {

struct LimitOption {
    const char* name;    // --NAME
    const char* argName; // "BYTES", "SECONDS", "COUNT", "N"
    const char* help;
    uint64_t largest; // the largest value the setter takes
    void (*apply)(uint64_t value);
};

std::span<const LimitOption> limitOptions();

} // namespace qorud
