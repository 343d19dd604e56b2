// The walk over the device's topic tree that qoru_get_event2_infos makes; the unit tests call it
// on trees of their own.
#pragma once

#include <qoru/qoru.h>

extern "C" {

// Appends one NotificationInfo to *infos (pool memory of `request`, reallocated there; *count
// elements before the call) for every node below `parent`, depth first, that has a nice name,
// templates or a tag table. `depth` is 0 for the children of the tree's root, `prefix` the
// topic path of `parent` ("" at depth 0) and `parent_name_space` the name space of `parent`
// (NULL at depth 0). A node's topic path carries its name space as a prefix wherever it differs
// from its parent node's.
void topic_tree_walk(apireq* request, struct qoru__NotificationInfo** infos, int32_t* count, GNode* parent, int depth,
                     const char* prefix, const char* parent_name_space);

} // extern "C"
