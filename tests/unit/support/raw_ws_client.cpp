/*
 * Speaks just enough HTTP and WebSocket framing by hand to upgrade a loopback connection, send
 * masked frames and take received ones apart. What arrives is appended to one buffer, from which
 * the upgrade first removes the response header and each read then cuts one whole frame; a flag
 * remembers the end of the stream or a socket error. The socket does not block, and a wait repeats
 * its step until that succeeds or time runs out. Connecting must come before sending or reading.
 */
#include "raw_ws_client.h"

#include "test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qoru::test {

RawWsClient::~RawWsClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawWsClient::connect(int port, const std::string& path)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Set before the connection is made, as TCP settles the scale of its receive window in the
    // handshake; 0 leaves the system's size.
    if (m_receiveBuffer)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is normal for a socket that does not block; the sends below fail until the
    // connection stands and are tried again.
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 && errno != EINPROGRESS)
        return false;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
    size_t sent = 0;
    if (!runUntil([&] {
            ssize_t n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
            return sent == request.size();
        }))
        return false;
    size_t end = std::string::npos;
    if (!runUntil([&] {
            fill(1, 0);
            end = m_in.find("\r\n\r\n");
            return end != std::string::npos || m_ended;
        }))
        return false;
    if (end == std::string::npos || m_in.compare(0, 12, "HTTP/1.1 101") != 0)
        return false;
    // Bytes after the blank line stay, since a first frame may arrive together with the response.
    m_in.erase(0, end + 4);
    return true;
}

bool RawWsClient::sendFrame(uint8_t opcode, bool fin, const std::string& payload, uint64_t announced)
{
    std::string frame;
    frame.push_back(char((fin ? 0x80 : 0) | opcode));
    uint64_t length = std::max<uint64_t>(announced, payload.size());
    // The length takes one byte up to 125, two more after the mark 126 or eight more after 127,
    // highest byte first. A length of 300 is sent as FE 01 2C, where FE is 126 with the mask bit.
    if (length < 126) {
        frame.push_back(char(0x80 | length));
    } else if (length < 65536) {
        frame.push_back(char(0x80 | 126));
        frame.push_back(char(length >> 8));
        frame.push_back(char(length & 0xff));
    } else {
        frame.push_back(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(char((uint64_t(length) >> shift) & 0xff));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(char(payload[i] ^ mask[i & 3]));
    size_t sent = 0;
    // A lasting send error ends the wait with true, and the comparison after it turns that into
    // false.
    return runUntil([&] {
               ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
               if (n > 0)
                   sent += size_t(n);
               else if (n < 0 && errno != EAGAIN)
                   return true;
               return sent == frame.size();
           })
        && sent == frame.size();
}

// Reads what is there now; with `timeoutMs` > 0 waits until `bytes` are buffered.
bool RawWsClient::fill(size_t bytes, int timeoutMs)
{
    auto readNow = [&] {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_in.append(buffer, size_t(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                m_ended = true;
            break;
        }
        return m_in.size() >= bytes || m_ended;
    };
    if (timeoutMs <= 0)
        return readNow();
    // The end of the stream also stops the wait, so the buffered bytes decide the result.
    return runUntil(readNow, timeoutMs) && m_in.size() >= bytes;
}

// Nothing is removed before the whole frame is there, so after a time-out the next call starts at
// the same frame again.
bool RawWsClient::readFrame(Frame& frame, int timeoutMs)
{
    if (!fill(2, timeoutMs))
        return false;
    size_t header = 2;
    uint64_t length = uint8_t(m_in[1]) & 0x7f;
    if (length == 126)
        header = 4;
    else if (length == 127)
        header = 10;
    if (!fill(header, timeoutMs))
        return false;
    if (header > 2) {
        length = 0;
        for (size_t i = 2; i < header; ++i)
            length = (length << 8) | uint8_t(m_in[i]);
    }
    if (!fill(header + length, timeoutMs))
        return false;
    frame.fin = uint8_t(m_in[0]) & 0x80;
    frame.opcode = uint8_t(m_in[0]) & 0x0f;
    frame.payload = m_in.substr(header, length);
    m_in.erase(0, header + length);
    return true;
}

bool RawWsClient::waitForEnd(int timeoutMs)
{
    return runUntil(
        [&] {
            fill(1, 0);
            return m_ended;
        },
        timeoutMs);
}

void RawWsClient::setReceiveBuffer(int bytes)
{
    m_receiveBuffer = bytes;
}

void RawWsClient::reset()
{
    linger option = {1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(m_fd);
    // Keeps the destructor from closing a number that may by then belong to another descriptor.
    m_fd = -1;
}

int closeCode(const std::string& payload)
{
    if (payload.size() < 2)
        return 0;
    // High byte first: 03 E8 is 1000. The casts keep a byte above 7F from being extended with its
    // sign.
    return (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
}

} // namespace qoru::test
