// What qorud's memory is made of, on SIGUSR1: for long runs that must tell memory in use (a leak,
// or what connections hold) from memory that the allocator keeps free for later.
#pragma once

namespace qorud {

// Logs the process's RSS with the allocator's bytes in use and free, gives the free pages back to
// the system (malloc_trim) and logs the RSS after it.
void reportMemory();

} // namespace qorud
