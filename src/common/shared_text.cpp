/*
 * Keeps a text and its reference count in one block, which is freed by whoever drops the last
 * reference.
 */
#include "shared_text.h"

#include <glib.h>

#include <cstring>
#include <new>

namespace qoru {

SharedText* sharedTextNew(const char* text, size_t length)
{
    void* memory = g_malloc(offsetof(SharedText, text) + length + 1);
    auto* shared = new (memory) SharedText;
    shared->references.store(1, std::memory_order_relaxed);
    shared->length = length;
    std::memcpy(shared->text, text, length);
    shared->text[length] = '\0';
    return shared;
}

SharedText* sharedTextRef(SharedText* text)
{
    text->references.fetch_add(1, std::memory_order_relaxed);
    return text;
}

void sharedTextUnref(SharedText* text)
{
    // fetch_sub returns the count before the drop, so 1 means last; acq_rel orders other threads'
    // earlier use before the free.
    if (!text || text->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    text->~SharedText();
    g_free(text);
}

} // namespace qoru
