// A text queued for many connections at once: one allocation, reference counted, freed by the
// last connection that has sent or dropped it. Any thread may take and drop references.
#pragma once

#include <atomic>
#include <cstddef>

namespace qoru {

struct SharedText {
    std::atomic<unsigned> references;
    size_t length;
    char text[1]; // NUL-terminated, `length` bytes before the NUL
};

// A text of one reference holding a copy of `length` bytes of `text`.
SharedText* sharedTextNew(const char* text, size_t length);
SharedText* sharedTextRef(SharedText* text);
// Drops one reference; NULL is accepted.
void sharedTextUnref(SharedText* text);

} // namespace qoru
