// A stream that gives back, first, the bytes that were read from it before libsoup's server was
// handed it (the request head the handshake guard checked, and whatever came with it), then reads
// the stream under it; writes go straight to that stream. Pollable both ways, like the stream it
// wraps, and closed with it.
#pragma once

#include <gio/gio.h>

#include <string>

namespace qoru {

// A new reference to a stream over `base` (a reference of its own) that reads `readAhead` first.
GIOStream* replayStreamNew(GIOStream* base, std::string readAhead);

// The stream under a stream made by replayStreamNew (borrowed), or null for any other stream.
GIOStream* replayStreamBase(GIOStream* stream);

} // namespace qoru
