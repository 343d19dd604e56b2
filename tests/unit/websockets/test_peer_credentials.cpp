// What the transport tells about a peer: the user and group of a Unix-domain peer, whether a TCP
// peer is on this machine, and who it is for counting its failures.
#include "websockets/peer_credentials.h"

#include "glib_ptr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The accepted end of a TCP connection to a listener on `address`.
int acceptedFrom(const char* address)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    inet_pton(AF_INET, address, &where.sin_addr);
    socklen_t length = sizeof where;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    int accepted = accept(listener, nullptr, nullptr);
    close(listener);
    close(client);
    return accepted;
}

qoru::PeerCredentials credentialsOf(int fd)
{
    auto socket = qoru::adoptGRef(g_socket_new_from_fd(fd, nullptr));
    auto stream = qoru::adoptGRef(G_IO_STREAM(g_socket_connection_factory_create_connection(socket.get())));
    return qoru::readPeerCredentials(socket.get(), stream.get());
}

TEST(PeerCredentials, UnixPeerHasItsUserAndGroup)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    qoru::PeerCredentials credentials = credentialsOf(pair[0]);
    close(pair[1]);
    EXPECT_TRUE(credentials.unixPeer);
    EXPECT_EQ(credentials.uid, getuid());
    EXPECT_EQ(credentials.gid, getgid());
    EXPECT_TRUE(credentials.loopback);
    EXPECT_FALSE(credentials.secure);
    EXPECT_EQ(credentials.identity, "uid " + std::to_string(getuid()));
    EXPECT_TRUE(credentials.certSubject.empty());
}

TEST(PeerCredentials, TcpPeerIsItsAddressWithoutThePort)
{
    for (const char* address : {"127.0.0.1", "127.0.0.2"}) {
        qoru::PeerCredentials credentials = credentialsOf(acceptedFrom(address));
        EXPECT_FALSE(credentials.unixPeer) << address;
        EXPECT_TRUE(credentials.loopback) << address;
        EXPECT_FALSE(credentials.secure) << address;
        // The client connects from the loopback address the system picks for the listener's.
        EXPECT_TRUE(credentials.identity.starts_with("127.")) << credentials.identity;
        EXPECT_EQ(credentials.identity.find(':'), std::string::npos) << credentials.identity;
    }
}

} // namespace
