// Who a peer is for max-connections-per-peer (one address whatever its port, an IPv4 address the
// same when a dual-stack socket maps it into IPv6, a Unix peer by user id), and the count per peer
// that refuses past the limit and gives a place back when a connection ends.
#include "websockets/peer_count.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace {

sockaddr_storage inet4(const char* text, uint16_t port)
{
    sockaddr_storage storage = {};
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return storage;
}

sockaddr_storage inet6(const char* text, uint16_t port)
{
    sockaddr_storage storage = {};
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &address.sin6_addr);
    return storage;
}

sockaddr_storage unixAddress()
{
    sockaddr_storage storage = {};
    storage.ss_family = AF_UNIX;
    return storage;
}

TEST(PeerIdentity, IsTheAddressOrTheUser)
{
    struct Case {
        const char* description;
        sockaddr_storage address;
        long uid;
        const char* identity;
    } const cases[] = {
        {"IPv4, the port left out", inet4("192.0.2.7", 40312), -1, "192.0.2.7"},
        {"IPv6", inet6("2001:db8::1", 40312), -1, "2001:db8::1"},
        {"IPv4 mapped into IPv6 is the IPv4 address", inet6("::ffff:192.0.2.7", 1), -1, "192.0.2.7"},
        {"a Unix peer by its user id", unixAddress(), 1000, "uid 1000"},
        {"a Unix peer whose credentials are not known", unixAddress(), -1, "uid unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(qoru::ws::peerIdentity(c.address, c.uid), c.identity);
    }
}

TEST(PeerCount, RefusesPastTheLimitPerPeer)
{
    qoru::ws::PeerCount count;
    EXPECT_TRUE(count.add("a", 2));
    EXPECT_TRUE(count.add("a", 2));
    EXPECT_FALSE(count.add("a", 2));
    EXPECT_EQ(count.open("a"), 2u);
    // Another peer has a limit of its own.
    EXPECT_TRUE(count.add("b", 2));
    // An ended connection gives its place back; the last one forgets the peer.
    count.remove("a");
    EXPECT_TRUE(count.add("a", 2));
    count.remove("a");
    count.remove("a");
    count.remove("b");
    EXPECT_EQ(count.peers(), 0u);
    // A removal of a peer not counted changes nothing.
    count.remove("c");
    EXPECT_EQ(count.open("c"), 0u);
    // 0: no bound.
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(count.add("a", 0));
    EXPECT_EQ(count.open("a"), 1000u);
}

} // namespace
