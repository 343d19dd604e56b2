// Who a peer is, and its open connections (see peer_count.h).
#include "peer_count.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qoru::ws {

std::string peerIdentity(const sockaddr_storage& address, long uid)
{
    // Large enough for IPv6 text, so also for IPv4; zeroed, so a failed inet_ntop yields an empty
    // identity.
    char text[INET6_ADDRSTRLEN] = {};
    switch (address.ss_family) {
    case AF_INET: {
        const auto& inet = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &inet.sin_addr, text, sizeof text);
        return text;
    }
    case AF_INET6: {
        const auto& inet6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&inet6.sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, inet6.sin6_addr.s6_addr + 12, sizeof v4);
            inet_ntop(AF_INET, &v4, text, sizeof text);
            return text;
        }
        inet_ntop(AF_INET6, &inet6.sin6_addr, text, sizeof text);
        return text;
    }
    case AF_UNIX:
        return uid < 0 ? "uid unknown" : "uid " + std::to_string(uid);
    default:
        return "unknown";
    }
}

bool PeerCount::add(const std::string& peer, unsigned limit)
{
    // With limit 2, a third add finds 2 open and returns false. The lookup goes through open(),
    // which inserts nothing, so a refused peer leaves no entry.
    if (limit && open(peer) >= limit)
        return false;
    ++m_open[peer];
    return true;
}

void PeerCount::remove(const std::string& peer)
{
    auto found = m_open.find(peer);
    if (found == m_open.end())
        return;
    // Erasing at zero keeps peers() a count of connected peers only.
    if (--found->second == 0)
        m_open.erase(found);
}

unsigned PeerCount::open(const std::string& peer) const
{
    auto found = m_open.find(peer);
    return found == m_open.end() ? 0 : found->second;
}

} // namespace qoru::ws
