// The fan-out benchmark's own client: many WebSocket subscribers in one epoll loop, so that the
// client is never what limits a run, and the injector that offers events at a rate.
//
//   fanout_client subscribe --url ws[s]://127.0.0.1:PORT/PATH --mode qoru|mqtt --connections K
//                           --expect E [--idle-ms MS] [--firsts]
//       Opens K connections, subscribes each (qoru: a "subscribe" request for the relay topic;
//       mqtt: CONNECT and SUBSCRIBE over the "mqtt" subprotocol), prints "ready" once all are
//       subscribed, then counts deliveries until each connection has E or nothing has come for
//       MS milliseconds. Prints one JSON line: deliveries, first and last receipt (monotonic µs)
//       and a latency histogram (injection to receipt); with --firsts also, for every event, its
//       injection time and its lowest latency in this process ("firsts": [[ts, µs], ...]).
//   fanout_client inject --mode qoru|mqtt --events E --rate R [--port P]
//       qoru: writes E event lines for qorud's --events - to standard output; mqtt: publishes E
//       messages at QoS 0 to 127.0.0.1:P. R events a second, 0 for as fast as the server takes
//       them. Every event carries its injection time as "ts:MICROSECONDS".
//   fanout_client wake --gap-us G [--rounds R]
//       What a hand-over to a thread that has slept for G µs costs on this machine: a thread waits
//       on a condition variable, another wakes it every G µs; prints one JSON line with the median
//       and 90th percentile from the wake call to the waiter running (µs). Run on the servers'
//       cores, it is the price of every hand-over between threads that an event takes at a rate
//       of one every G µs.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Counts the JSON text alone, before MQTT, WebSocket or TLS framing is added; paddingFor measures
// notificationText against it.
constexpr size_t kNotificationSize = 301;
constexpr int kHistogramSubBuckets = 16;
// Forty powers of two with 16 steps in each give 640 buckets. Neighbouring bucket bounds differ by
// a factor of 2^(1/16), about 4.4 %, which is the resolution of a latency read back from the
// histogram.
constexpr int kHistogramBuckets = 40 * kHistogramSubBuckets;
// Upper limit on connections that are opened but not yet subscribed, so that a large K does not
// start as one burst of connects and handshakes.
constexpr int kConnectsInFlight = 32;
constexpr const char* kTopic = "bench";

// The monotonic clock is shared by the processes of one machine and does not jump when the wall
// clock is set. That is why an injector's stamp can be subtracted from the receipt time taken in a
// separate subscriber process; across two machines the difference would mean nothing.
int64_t nowMicros()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "fanout_client: %s\n", message.c_str());
    std::exit(1);
}

// Returns the argument after the first match of the name. A name that stands last on the command
// line has no value and counts as absent. An absent option takes the fallback, and one without a
// fallback is required and ends the process.
std::string option(int argc, char** argv, const char* name, const char* fallback = nullptr)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    if (!fallback)
        die(std::string("missing ") + name);
    return fallback;
}

// The event text: the relay notification of the catalogue, padded so that what a subscriber gets
// from qorud is kNotificationSize bytes; Mosquitto subscribers get that same text as the payload.
std::string padding(size_t size)
{
    return std::string(size, 'p');
}

// What qorud makes of the event line below, with the time and padding filled in.
std::string notificationText(int64_t ts, size_t pad)
{
    return R"({"jsonrpc":"2.0","method":"notify","params":{"notifications":[{"topic":"tns1:Device/tns1:Trigger/tns1:Relay","property":"CHANGED","data":{"Source":{"SimpleItem":[{"Name":"RelayToken","Value":"ts:)"
        + std::to_string(ts) + R"("}]},"Data":{"SimpleItem":[{"Name":"LogicalState","Value":")" + padding(pad)
        + R"("}]}}}]}})";
}

std::string eventLine(int64_t ts, size_t pad)
{
    return R"({"topic":"tns1:Device/tns1:Trigger/tns1:Relay","keys":[{"name":"RelayToken","value":"ts:)"
        + std::to_string(ts) + R"(","tags":["onvif-source"]},{"name":"LogicalState","value":")" + padding(pad)
        + R"(","tags":["onvif-data"]}],"property":true})" + "\n";
}

// The stamp's number of digits varies with the machine's uptime, so the unpadded text is measured
// for the stamp at hand. A text that already reaches the target gets no padding, and the test also
// keeps the unsigned subtraction from wrapping.
size_t paddingFor(int64_t ts)
{
    size_t bare = notificationText(ts, 0).size();
    return bare < kNotificationSize ? kNotificationSize - bare : 0;
}

// ---- MQTT 3.1.1 packets -------------------------------------------------------------------------

void putLength(std::string& out, size_t length)
{
    // Base 128, low seven bits first, with the high bit saying that another byte follows. A
    // publish of the 301-byte text has 308 bytes after its length field (two of topic length, five
    // of topic): 308 = 2 * 128 + 52, which goes out as 0xb4 0x02. Testing at the end of the loop
    // makes a length of zero still produce its one byte.
    do {
        uint8_t byte = length % 128;
        length /= 128;
        if (length)
            byte |= 0x80;
        out.push_back(char(byte));
    } while (length);
}

void putString(std::string& out, const std::string& text)
{
    // The length prefix is two bytes, high byte first, so the text may have at most 65535 bytes.
    // "bench" becomes 00 05 and its five letters.
    out.push_back(char(text.size() >> 8));
    out.push_back(char(text.size() & 0xff));
    out += text;
}

std::string mqttConnect(const std::string& clientId)
{
    std::string body;
    putString(body, "MQTT");
    // Protocol level 4 (MQTT 3.1.1), the clean-session flag, and a keep-alive of 0x003c = 60
    // seconds. The explicit count of 4 is needed because a plain C string would end at the zero
    // byte.
    body += std::string("\x04\x02\x00\x3c", 4);
    putString(body, clientId);
    std::string packet(1, char(0x10));
    putLength(packet, body.size());
    return packet + body;
}

std::string mqttSubscribe()
{
    // The packet identifier, which MQTT requires to be non-zero. After the topic comes the
    // requested QoS, 0.
    std::string body = std::string("\x00\x01", 2);
    putString(body, kTopic);
    body.push_back(0);
    // Packet type 8 in the high half; the low half must be 0010 for a SUBSCRIBE, or the broker has
    // to drop the connection.
    std::string packet(1, char(0x82));
    putLength(packet, body.size());
    return packet + body;
}

// At QoS 0 a PUBLISH has no packet identifier, so the payload follows the topic directly. It needs
// no length of its own because it runs to the end of the packet.
std::string mqttPublish(const std::string& payload)
{
    std::string body;
    putString(body, kTopic);
    body += payload;
    std::string packet(1, char(0x30));
    putLength(packet, body.size());
    return packet + body;
}

// ---- WebSocket ------------------------------------------------------------------------------------

std::string maskedFrame(uint8_t opcode, const std::string& payload)
{
    // The high bit marks the final fragment: each message goes out as a single frame.
    std::string frame(1, char(0x80 | opcode));
    size_t length = payload.size();
    // Lengths below 126 fit in the second byte. The values 126 and 127 there announce a 16-bit or
    // a 64-bit length, high byte first: 200 bytes become 126, 0x00, 0xc8. The 0x80 in that byte
    // says that a mask key follows.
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
    // WebSocket requires frames from a client to be masked. The key travels in the frame, so the
    // server can undo the XOR whatever the key is.
    const char mask[4] = {0x5a, 0x13, 0x7c, 0x21};
    frame.append(mask, 4);
    for (size_t i = 0; i < length; ++i)
        frame.push_back(char(payload[i] ^ mask[i & 3]));
    return frame;
}

struct Url {
    bool tls = false;
    int port = 0;
    std::string path = "/";
};

Url parseUrl(const std::string& text)
{
    Url url;
    std::string rest;
    if (text.rfind("wss://", 0) == 0) {
        url.tls = true;
        rest = text.substr(6);
    } else if (text.rfind("ws://", 0) == 0) {
        rest = text.substr(5);
    } else {
        die("not a ws:// or wss:// URL: " + text);
    }
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos)
        url.path = rest.substr(slash);
    size_t colon = authority.rfind(':');
    url.port = std::atoi(authority.substr(colon + 1).c_str());
    return url;
}

// Blocking, it returns a connected socket. Non-blocking, the connect may still be under way on
// return, and its outcome has to be read later from SO_ERROR, as Subscribers::handle does.
int connectTcp(int port, bool blocking)
{
    int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    int one = 1;
    // Turns off Nagle's algorithm, so that small writes are not held back for an acknowledgement,
    // which would distort the measured latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 && errno != EINPROGRESS)
        die(std::string("connect: ") + std::strerror(errno));
    return fd;
}

// ---- subscribers -----------------------------------------------------------------------------------

enum class Mode { Qoru, Mqtt };

// Latencies on a logarithmic scale: bucket b begins at 2^(b/16) µs. The reader of the JSON line
// needs the "subBuckets" value to turn an index back into a time.
struct Histogram {
    std::vector<uint64_t> counts = std::vector<uint64_t>(kHistogramBuckets, 0);
    void add(int64_t micros)
    {
        // Raising the value to at least 1 keeps the logarithm defined and not negative. 1000 µs
        // gives log2 = 9.966, times 16 = 159.4, so bucket 159, which covers about 981 to 1024 µs.
        // Values beyond the range are counted in the last bucket.
        double value = double(std::max<int64_t>(micros, 1));
        int bucket = int(std::log2(value) * kHistogramSubBuckets);
        counts[size_t(std::clamp(bucket, 0, kHistogramBuckets - 1))]++;
    }
};

struct Subscriber {
    enum State { Connecting, TlsHandshake, Upgrading, Subscribing, Subscribed, Done };
    int fd = -1;
    SSL* ssl = nullptr;
    State state = Connecting;
    std::string out;
    std::string in;
    std::string mqtt; // MQTT bytes from binary frames, not yet parsed
    long received = 0;
    bool wantWrite = false;
};

// Runs the connections from one thread, so nothing here is locked. run opens sockets and waits on
// epoll; handle moves a connection through connect, TLS and upgrade, then flushes and reads;
// readAll feeds process, which cuts frames for onFrame, and deliver does the counting. Code that
// wants to send appends to the subscriber's "out" and leaves the sending to flush.
class Subscribers {
public:
    Subscribers(const Url& url, Mode mode, int count, long expect, int idleMs, bool firsts)
        : m_url(url)
        , m_mode(mode)
        , m_count(count)
        , m_expect(expect)
        , m_idleMs(idleMs)
        , m_keepFirsts(firsts)
    {
        m_epoll = epoll_create1(0);
        if (url.tls) {
            m_tls = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(m_tls, SSL_VERIFY_NONE, nullptr);
        }
    }

    void run()
    {
        // Sized once, before the first open, and not resized afterwards: epoll carries indices
        // into this vector, and handle works with references to its elements.
        m_subs.resize(size_t(m_count));
        bool announced = false;
        int64_t lastActivity = nowMicros();
        epoll_event events[256];
        for (;;) {
            // With 100 connections the first pass opens 32, and each one that gets subscribed
            // makes room for the next.
            while (m_opened < m_count && m_opened - m_subscribed < kConnectsInFlight)
                open(m_opened++);
            // The line "ready" tells whoever reads the output that events may now be offered,
            // hence the flush. The idle clock restarts here so that time spent connecting does not
            // count as silence.
            if (!announced && m_subscribed == m_count) {
                std::printf("ready\n");
                std::fflush(stdout);
                announced = true;
                lastActivity = nowMicros();
            }
            // Before the announcement there is no idle limit. Afterwards the loop ends when the
            // connections are done, or when deliveries have stopped for the idle time, which
            // covers runs where some events do not arrive.
            if (announced && (m_done == m_count || nowMicros() - lastActivity > int64_t(m_idleMs) * 1000))
                break;
            // The timeout bounds the wait to 100 ms, so the idle limit above is checked even when
            // no socket has anything to report.
            int n = epoll_wait(m_epoll, events, 256, 100);
            for (int i = 0; i < n; ++i) {
                Subscriber& sub = m_subs[events[i].data.u32];
                // Deliveries alone renew the idle clock; pings and other traffic do not keep a
                // finished run alive.
                long before = m_deliveries;
                handle(sub, events[i].events);
                if (m_deliveries != before)
                    lastActivity = nowMicros();
            }
        }
        std::string hist;
        for (size_t i = 0; i < m_histogram.counts.size(); ++i) {
            if (i)
                hist += ",";
            hist += std::to_string(m_histogram.counts[i]);
        }
        std::string firsts;
        for (const auto& [sent, latency] : m_firsts)
            firsts += (firsts.empty() ? "[" : ",[") + std::to_string(sent) + "," + std::to_string(latency) + "]";
        std::printf(
            "{\"deliveries\":%ld,\"first\":%lld,\"last\":%lld,\"subBuckets\":%d,\"hist\":[%s],\"firsts\":[%s]}\n",
            m_deliveries, (long long)m_first, (long long)m_last, kHistogramSubBuckets, hist.c_str(), firsts.c_str());
        std::fflush(stdout);
    }

private:
    void open(int index)
    {
        Subscriber& sub = m_subs[size_t(index)];
        sub.fd = connectTcp(m_url.port, false);
        epoll_event ev = {};
        // Level-triggered interest in both directions, left unchanged while the socket is
        // registered: unsent output gets another try as soon as the socket is writable.
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u32 = uint32_t(index);
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, sub.fd, &ev);
    }

    // Puts the request in the output buffer; the flush at the end of handle sends it. In MQTT mode
    // the subprotocol is asked for as well.
    void startUpgrade(Subscriber& sub, int index)
    {
        sub.state = Subscriber::Upgrading;
        sub.out += "GET " + m_url.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_url.port)
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
            + (m_mode == Mode::Mqtt ? "Sec-WebSocket-Protocol: mqtt\r\n" : "") + "\r\n";
        (void)index;
    }

    void handle(Subscriber& sub, uint32_t events)
    {
        int index = int(&sub - m_subs.data());
        if (sub.state == Subscriber::Connecting) {
            // A non-blocking connect reports its end by making the socket writable. Writable does
            // not mean connected, so SO_ERROR is read for the result.
            if (!(events & EPOLLOUT))
                return;
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(sub.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error)
                die(std::string("connect: ") + std::strerror(error));
            if (m_tls) {
                sub.ssl = SSL_new(m_tls);
                SSL_set_fd(sub.ssl, sub.fd);
                // Sets the client role, which OpenSSL must know before SSL_do_handshake. Control
                // then goes on into the handshake below, whose first call sends the opening
                // message.
                SSL_set_connect_state(sub.ssl);
                sub.state = Subscriber::TlsHandshake;
            } else {
                startUpgrade(sub, index);
            }
        }
        if (sub.state == Subscriber::TlsHandshake) {
            // Called again for each event on the socket until it returns 1. The two WANT errors
            // mean that the handshake waits for the network, and the state stays as it is for the
            // next event.
            int result = SSL_do_handshake(sub.ssl);
            if (result != 1) {
                int error = SSL_get_error(sub.ssl, result);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                    die("TLS handshake failed");
                return;
            }
            startUpgrade(sub, index);
        }
        // The first flush sends what was left over. Reading may queue more, such as the subscribe
        // request after the upgrade reply or a pong, and the second flush sends that without
        // waiting for another event.
        flush(sub);
        readAll(sub);
        flush(sub);
    }

    void flush(Subscriber& sub)
    {
        // Stops when the transport takes no more and keeps the unsent rest at the front of the
        // buffer. MSG_NOSIGNAL makes a send to a closed peer return an error where SIGPIPE would
        // end the process.
        while (!sub.out.empty()) {
            ssize_t n = sub.ssl ? SSL_write(sub.ssl, sub.out.data(), int(sub.out.size()))
                                : send(sub.fd, sub.out.data(), sub.out.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sub.out.erase(0, size_t(n));
        }
    }

    void readAll(Subscriber& sub)
    {
        char buffer[256 * 1024];
        // Reads until the transport would block. Under TLS this matters beyond speed: OpenSSL may
        // hold decrypted bytes that epoll does not know of, and they could otherwise lie there
        // until the next packet.
        for (;;) {
            ssize_t n = sub.ssl ? SSL_read(sub.ssl, buffer, sizeof buffer) : recv(sub.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (sub.ssl) {
                    int error = SSL_get_error(sub.ssl, int(n));
                    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                        break;
                } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    break;
                }
                // End of stream and errors other than "try again" both end the connection.
                finish(sub);
                break;
            }
            sub.in.append(buffer, size_t(n));
            if (sub.ssl && SSL_pending(sub.ssl) == 0 && size_t(n) < sizeof buffer) {
                process(sub);
                continue;
            }
            process(sub);
        }
    }

    void finish(Subscriber& sub)
    {
        // A connection that already got its expected deliveries was counted in m_done then, so its
        // closing must not count again.
        if (sub.state == Subscriber::Done)
            return;
        // Losing a connection during set-up ends the process, because m_subscribed could no longer
        // reach the count and "ready" would not be printed.
        if (sub.state != Subscriber::Subscribed)
            die("a connection ended before it was subscribed");
        sub.state = Subscriber::Done;
        ++m_done;
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, sub.fd, nullptr);
    }

    // Called after each read, with the input at any boundary: half a header, one frame or many.
    // Incomplete data stays in the buffer for the next call.
    void process(Subscriber& sub)
    {
        if (sub.state == Subscriber::Upgrading) {
            size_t end = sub.in.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            if (sub.in.compare(0, 12, "HTTP/1.1 101") != 0)
                die("upgrade refused: " + sub.in.substr(0, sub.in.find("\r\n")));
            // Removes the reply's headers alone. Bytes after the blank line are already WebSocket
            // frames, and the loop below parses them in this same call.
            sub.in.erase(0, end + 4);
            sub.state = Subscriber::Subscribing;
            if (m_mode == Mode::Qoru) {
                sub.out += maskedFrame(
                    1,
                    R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":{"topics":["tns1:Device/tns1:Trigger/tns1:Relay"]}})");
            } else {
                // A broker closes an existing session when a second client connects with the same
                // identifier. The process id keeps several client processes apart, the counter the
                // connections within one.
                static int clientNumber = 0;
                sub.out += maskedFrame(
                    2, mqttConnect("bench-" + std::to_string(getpid()) + "-" + std::to_string(clientNumber++)));
                // Sent without waiting for the CONNACK, which MQTT 3.1.1 allows and which saves a
                // round trip per connection.
                sub.out += maskedFrame(2, mqttSubscribe());
            }
        }
        size_t at = 0;
        // One receipt time for everything parsed in this call, so frames that arrived in the same
        // read are not charged for each other's parsing.
        int64_t now = nowMicros();
        for (;;) {
            if (sub.in.size() - at < 2)
                break;
            auto* header = reinterpret_cast<const uint8_t*>(sub.in.data() + at);
            uint8_t opcode = header[0] & 0x0f;
            // A 301-byte notification has 126 here, followed by 0x01 0x2d, so the frame takes 4 +
            // 301 = 305 bytes. No mask key is expected, since servers send unmasked frames.
            uint64_t length = header[1] & 0x7f;
            size_t headerSize = 2;
            if (length == 126)
                headerSize = 4;
            else if (length == 127)
                headerSize = 10;
            if (sub.in.size() - at < headerSize)
                break;
            if (headerSize > 2) {
                length = 0;
                for (size_t i = 2; i < headerSize; ++i)
                    length = (length << 8) | header[i];
            }
            if (sub.in.size() - at < headerSize + length)
                break;
            // Points into the input buffer, so onFrame and what it calls must leave sub.in alone;
            // they write to "out" and "mqtt".
            const char* payload = sub.in.data() + at + headerSize;
            onFrame(sub, opcode, payload, size_t(length), now);
            at += headerSize + size_t(length);
        }
        // Consumed frames are removed together after the loop, which moves the remaining bytes
        // once and not once per frame.
        sub.in.erase(0, at);
    }

    void onFrame(Subscriber& sub, uint8_t opcode, const char* payload, size_t length, int64_t now)
    {
        // A ping must be answered by a pong (opcode 10) with the same payload. It is queued here
        // and goes out with handle's second flush.
        if (opcode == 9) {
            sub.out += maskedFrame(10, std::string(payload, length));
            return;
        }
        if (opcode == 8) {
            finish(sub);
            return;
        }
        if (m_mode == Mode::Qoru) {
            // The frame holding "result" is the reply to the subscribe request. Frames that come
            // while the reply is outstanding are dropped and not counted as deliveries.
            if (sub.state == Subscriber::Subscribing) {
                if (std::string_view(payload, length).find("\"result\"") != std::string_view::npos) {
                    sub.state = Subscriber::Subscribed;
                    ++m_subscribed;
                }
                return;
            }
            deliver(sub, payload, length, now);
            return;
        }
        // MQTT packets need not line up with WebSocket frames: one frame can carry several packets
        // or part of one. The payloads are therefore joined into a byte stream and cut again by
        // MQTT's own lengths.
        sub.mqtt.append(payload, length);
        size_t at = 0;
        for (;;) {
            size_t available = sub.mqtt.size() - at;
            if (available < 2)
                break;
            // Reverses putLength over at most four length bytes: 0xb4 0x02 gives 52 + 2 * 128 =
            // 308. On leaving through the break, i is the index of the last length byte; reaching
            // "available" means that the length itself is still incomplete.
            size_t remaining = 0, multiplier = 1, i = 1;
            for (; i < 5 && i < available; ++i) {
                uint8_t byte = uint8_t(sub.mqtt[at + i]);
                remaining += (byte & 0x7f) * multiplier;
                multiplier *= 128;
                if (!(byte & 0x80))
                    break;
            }
            if (i >= available)
                break;
            // The type byte, i length bytes and the rest: 1 + 2 + 308 = 311 in the example above.
            size_t total = i + 1 + remaining;
            if (available < total)
                break;
            uint8_t type = uint8_t(sub.mqtt[at]) >> 4;
            // Type 9 is the SUBACK, which completes the subscription. Other types apart from
            // PUBLISH (3), such as the CONNACK, are skipped.
            if (type == 9 && sub.state == Subscriber::Subscribing) {
                sub.state = Subscriber::Subscribed;
                ++m_subscribed;
            } else if (type == 3) {
                // What is passed still begins with the topic. deliver searches for the time mark,
                // so the bytes before it do no harm.
                deliver(sub, sub.mqtt.data() + at + i + 1, remaining, now);
            }
            at += total;
        }
        sub.mqtt.erase(0, at);
    }

    void deliver(Subscriber& sub, const char* payload, size_t length, int64_t now)
    {
        // The payload is a slice of a larger buffer, so the search is bounded by its length.
        // Messages without the mark are not counted. The number ends at the quote that closes the
        // JSON value, where strtoll stops.
        const void* mark = memmem(payload, length, "ts:", 3);
        if (!mark)
            return;
        int64_t sent = std::strtoll(static_cast<const char*>(mark) + 3, nullptr, 10);
        m_histogram.add(now - sent);
        if (m_keepFirsts) {
            // emplace leaves an existing entry alone, and the lower latency is then kept. The key
            // is the injection time, so events stamped in the same microsecond share one entry.
            auto [it, added] = m_firsts.emplace(sent, now - sent);
            if (!added)
                it->second = std::min(it->second, now - sent);
        }
        if (!m_first)
            m_first = now;
        m_last = now;
        ++m_deliveries;
        // Equality holds for a single delivery, so m_done goes up once here. Deliveries beyond the
        // expected number still enter the totals and the histogram, which lets duplicates show.
        if (++sub.received == m_expect) {
            ++m_done;
            sub.state = Subscriber::Done;
        }
    }

    Url m_url;
    Mode m_mode;
    int m_count;
    long m_expect;
    int m_idleMs;
    bool m_keepFirsts;
    std::map<int64_t, int64_t> m_firsts; // injection time -> lowest latency
    int m_epoll = -1;
    SSL_CTX* m_tls = nullptr;
    std::vector<Subscriber> m_subs;
    int m_opened = 0;
    // Not lowered when a connection finishes: it counts connections that have ever been
    // subscribed, which both the opening window and the "ready" test rely on.
    int m_subscribed = 0;
    int m_done = 0;
    long m_deliveries = 0;
    // Zero stands for no delivery yet.
    int64_t m_first = 0;
    int64_t m_last = 0;
    Histogram m_histogram;
};

// ---- the injector ---------------------------------------------------------------------------------

void writeAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    // A pipe or socket may take part of the data, so writing goes on from where the last call
    // stopped; a call interrupted by a signal is repeated.
    while (sent < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die(std::string("write: ") + std::strerror(errno));
        }
        sent += size_t(n);
    }
}

void inject(Mode mode, long events, double rate, int port)
{
    int fd = STDOUT_FILENO;
    if (mode == Mode::Mqtt) {
        fd = connectTcp(port, true);
        writeAll(fd, mqttConnect("bench-injector-" + std::to_string(getpid())));
        char connack[4];
        // The broker must have answered with a CONNACK (type 2, four bytes) before events are
        // published, so connection set-up is not part of the injection.
        if (read(fd, connack, sizeof connack) != 4 || connack[0] != 0x20)
            die("no CONNACK from the broker");
    }
    int64_t start = nowMicros();
    long sent = 0;
    std::string batch;
    while (sent < events) {
        // The number of events that should have gone out by now, counted from the start and not
        // from the previous event, so a delay is made up and does not lower the rate. At 1000 a
        // second, 2500 µs after the start, it is 2 + 1 = 3; the added one sends the first event at
        // once.
        long due = rate > 0 ? std::min<long>(events, long(double(nowMicros() - start) * rate / 1e6) + 1) : events;
        // As fast as possible: batches of 64, each event stamped when its batch is made.
        long upTo = std::min<long>(due, sent + 64);
        batch.clear();
        for (; sent < upTo; ++sent) {
            int64_t ts = nowMicros();
            size_t pad = paddingFor(ts);
            batch += mode == Mode::Qoru ? eventLine(ts, pad) : mqttPublish(notificationText(ts, pad));
        }
        if (!batch.empty())
            writeAll(fd, batch);
        // Sleeps for 100 µs once the schedule is met. When behind, the loop goes straight on to
        // the next batch.
        if (rate > 0 && sent == due) {
            timespec pause = {0, 100000};
            nanosleep(&pause, nullptr);
        }
    }
    if (mode == Mode::Mqtt) {
        // Let the broker read everything before the connection goes.
        writeAll(fd, std::string("\xe0\x00", 2));
        // Closes the sending side after the DISCONNECT packet. Reading until end of stream then
        // waits for the broker to close its side before the socket is released.
        shutdown(fd, SHUT_WR);
        char drain[256];
        while (read(fd, drain, sizeof drain) > 0) {
        }
        close(fd);
    }
}

// ---- the cost of a hand-over ----------------------------------------------------------------------

void measureWake(int64_t gapMicros, int rounds)
{
    // Guards wokenAt. The list of delays belongs to the waiter until join, after which this thread
    // may read it without the lock.
    std::mutex lock;
    std::condition_variable woken;
    int64_t wokenAt = 0; // the waker's time of the wake call; 0 while nothing is due
    std::vector<int64_t> delays;
    std::thread waiter([&] {
        for (int i = 0; i < rounds; ++i) {
            std::unique_lock held(lock);
            // The predicate covers spurious wake-ups and a notification sent before the waiter
            // began to wait. Resetting wokenAt to 0 below readies it for the next round.
            woken.wait(held, [&] { return wokenAt != 0; });
            delays.push_back(nowMicros() - std::exchange(wokenAt, 0));
        }
    });
    for (int i = 0; i < rounds; ++i) {
        // Split because the nanosecond field must stay below one second: 2500000 µs becomes 2 s
        // and 500000000 ns.
        timespec pause = {time_t(gapMicros / 1000000), long(gapMicros % 1000000) * 1000};
        nanosleep(&pause, nullptr);
        {
            std::lock_guard held(lock);
            wokenAt = nowMicros();
        }
        // Notifies after the lock is released, so the woken thread does not run straight into a
        // mutex still held here. The measured delay includes this unlock and the notify call.
        woken.notify_one();
    }
    waiter.join();
    std::sort(delays.begin(), delays.end());
    // With 200 rounds these are the sorted entries 100 and 180. The indices need a non-empty list,
    // which main ensures by refusing fewer than one round.
    std::printf("{\"gapUs\":%lld,\"p50\":%lld,\"p90\":%lld}\n", (long long)gapMicros,
                (long long)delays[delays.size() / 2], (long long)delays[delays.size() * 9 / 10]);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        die("usage: fanout_client subscribe|inject|wake OPTIONS");
    std::string command = argv[1];
    // Handled before --mode is read, because that option is required by the other two commands and
    // has no meaning for this one.
    if (command == "wake") {
        int rounds = std::atoi(option(argc, argv, "--rounds", "200").c_str());
        if (rounds < 1)
            die("--rounds must be at least 1");
        measureWake(std::atol(option(argc, argv, "--gap-us").c_str()), rounds);
        return 0;
    }
    Mode mode = option(argc, argv, "--mode") == "mqtt" ? Mode::Mqtt : Mode::Qoru;
    if (command == "subscribe") {
        Url url = parseUrl(option(argc, argv, "--url"));
        bool firsts = false;
        // A flag without a value, which option() cannot look up since it returns the argument that
        // follows a name.
        for (int i = 2; i < argc; ++i)
            firsts = firsts || std::strcmp(argv[i], "--firsts") == 0;
        Subscribers subscribers(url, mode, std::atoi(option(argc, argv, "--connections").c_str()),
                                std::atol(option(argc, argv, "--expect").c_str()),
                                std::atoi(option(argc, argv, "--idle-ms", "3000").c_str()), firsts);
        subscribers.run();
        return 0;
    }
    if (command == "inject") {
        inject(mode, std::atol(option(argc, argv, "--events").c_str()),
               std::atof(option(argc, argv, "--rate", "0").c_str()),
               std::atoi(option(argc, argv, "--port", "0").c_str()));
        return 0;
    }
    die("unknown command " + command);
}
