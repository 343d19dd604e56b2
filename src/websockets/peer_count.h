// Who a peer is for max-connections-per-peer, and how many connections each has open: an IP
// address for TCP (an IPv4 address mapped into IPv6 is that IPv4 address, so a dual-stack socket
// counts it once), a user id for a Unix-domain socket. Pure: the listener counts in and out.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <unordered_map>

namespace qoru::ws {

// "192.0.2.7", "2001:db8::1", "uid 1000"; `uid` is used for a Unix-domain address (-1: not known,
// "uid unknown").
std::string peerIdentity(const sockaddr_storage& address, long uid = -1);

class PeerCount {
public:
    // One more connection of `peer` unless it has `limit` open already (0: no bound); whether it
    // was counted.
    bool add(const std::string& peer, unsigned limit);
    // One connection of `peer` has ended.
    void remove(const std::string& peer);

    unsigned open(const std::string& peer) const;
    // Peers with a connection open.
    size_t peers() const { return m_open.size(); }

private:
    std::unordered_map<std::string, unsigned> m_open;
};

} // namespace qoru::ws
