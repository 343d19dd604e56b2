// What the server asks of the layer that decides who may connect and what each may read
// (service/access.cpp registers itself here, so the server never names it). Without a registered
// gate, or while the host has set no access callback, every upgrade goes on and every broadcast
// reaches every connection that asked for its function, as it always has.
#pragma once

#include <libsoup/soup.h>

#include <string>
#include <vector>

namespace qoru {

// Goes on with an upgrade request that the gate let through.
using ProceedUpgrade = void (*)(SoupServer* server, SoupMessage* message, SoupClientContext* client);

struct AccessGate {
    // Whether the host decides access now.
    bool (*active)();
    // Decides the upgrade request `message` of `client` from peer `peer`: either calls `proceed`
    // once (at once, or later from a timer, having paused the message meanwhile) or leaves a
    // refusal status on the message. Main-loop thread.
    void (*checkUpgrade)(SoupServer* server, SoupMessage* message, SoupClientContext* client, const std::string& peer,
                         ProceedUpgrade proceed);
    // Hands what the upgrade request decided (its principal) on to the connection made from it.
    void (*adoptPrincipal)(SoupMessage* message, SoupWebsocketConnection* connection);
    // Whether a broadcast whose notifications have `topics` (an empty topic for one without) may
    // reach `connection`. Main-loop thread.
    bool (*mayReceive)(SoupWebsocketConnection* connection, const std::vector<std::string>& topics);
};

// Sets the gate (once, from a static initialiser of its layer).
void registerAccessGate(const AccessGate* gate);

// The registered gate when the host decides access now, else null.
const AccessGate* activeAccessGate();

} // namespace qoru
