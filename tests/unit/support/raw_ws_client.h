// A WebSocket client on a bare TCP socket, for tests that must control every byte: frames of any
// size or fragmentation, a peer that never reads or never answers a ping, an abrupt reset. It runs
// on the test's main loop: every wait iterates the default main context with a deadline.
#pragma once

#include <cstdint>
#include <string>

namespace qoru::test {

class RawWsClient {
public:
    struct Frame {
        bool fin = false;
        uint8_t opcode = 0;
        std::string payload;
    };

    RawWsClient() = default;
    ~RawWsClient();
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // Connects to 127.0.0.1:`port`, upgrades on `path` and waits for the 101; returns whether it came.
    bool connect(int port, const std::string& path = "/ws");

    // Sends one masked frame, waiting (main loop) until the socket has taken all of it. With
    // `announced` larger than the payload, the header announces that length and only `payload`
    // follows (the start of a frame).
    bool sendFrame(uint8_t opcode, bool fin, const std::string& payload, uint64_t announced = 0);

    // Reads the next frame (main loop, with a deadline); false on a time-out or the end of the stream.
    bool readFrame(Frame& frame, int timeoutMs = 5000);
    // Whether the server has closed the TCP connection (after what it sent has been read).
    bool waitForEnd(int timeoutMs = 5000);

    // A smaller receive buffer (set before connect), so that a peer that does not read fills up soon.
    void setReceiveBuffer(int bytes);
    // Closes with a reset (SO_LINGER 0) instead of an orderly end.
    void reset();

private:
    bool fill(size_t bytes, int timeoutMs);

    int m_fd = -1;
    std::string m_in;
    bool m_ended = false;
    int m_receiveBuffer = 0;
};

// The close code of a close frame's payload, 0 if it has none.
int closeCode(const std::string& payload);

} // namespace qoru::test
