// A Unix-socket server for the client's hand-built handshake: it runs on a thread of its own (the
// client blocks the main loop while it connects), records the exact bytes of the upgrade request
// and answers with a scripted response, piece by piece; afterwards it reads the client's frames
// and answers a close.
#pragma once

#include "test_support.h"

#include <glib.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qoru::test {

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
inline std::string websocketAccept(const std::string& key)
{
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(text.data()), text.size());
    guint8 digest[20];
    gsize length = sizeof digest;
    g_checksum_get_digest(sha1, digest, &length);
    g_checksum_free(sha1);
    gchar* encoded = g_base64_encode(digest, length);
    std::string accept = encoded;
    g_free(encoded);
    return accept;
}

// A server-to-client frame (never masked) of one text message.
inline std::string textFrame(const std::string& text)
{
    std::string frame = "\x81";
    frame += char(text.size()); // the tests send short texts only
    return frame + text;
}

class UnixScriptServer {
public:
    enum class Ending {
        Answer,         // write the pieces, then serve frames
        ResetUnread,    // close with the request unread: the client's read fails, then ends
        CloseAfterRead, // read the request, then close: the client reads the end of the stream
        Silent,         // read the request and never answer
    };
    struct Script {
        // Written in turn; each waits until the client has taken the one before. "{accept}" is
        // replaced with the accept value of the request's key.
        std::vector<std::string> pieces;
        Ending ending = Ending::Answer;
    };

    static std::string upgradeHead()
    {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: {accept}\r\n\r\n";
    }

    UnixScriptServer(const TempDir& dir, Script script)
        : m_path(dir.file("script.sock"))
        , m_script(std::move(script))
    {
        m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listenFd, 1);
        m_thread = std::thread([this] { serve(); });
    }
    ~UnixScriptServer()
    {
        m_stopping = true;
        shutdown(m_listenFd, SHUT_RDWR);
        int fd = m_fd.load();
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
        close(m_listenFd);
    }
    UnixScriptServer(const UnixScriptServer&) = delete;
    UnixScriptServer& operator=(const UnixScriptServer&) = delete;

    const std::string& path() const { return m_path; }
    std::string request() const
    {
        std::lock_guard lock(m_mutex);
        return m_request;
    }
    std::vector<std::string> texts() const
    {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    int closeCode() const { return m_closeCode; }
    bool ended() const { return m_ended; }
    // Sends a text frame to the client (from the test's thread).
    void sendText(const std::string& text)
    {
        std::string frame = textFrame(text);
        writeAll(m_fd, frame);
    }

private:
    static bool writeAll(int fd, const std::string& data)
    {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    static bool readExactly(int fd, char* buffer, size_t size)
    {
        size_t done = 0;
        while (done < size) {
            ssize_t n = read(fd, buffer + done, size - done);
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }
    // Waits until the client has taken everything written so far (bounded, in case it never does).
    static void waitUntilTaken(int fd)
    {
        gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
        int queued = 0;
        while (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && g_get_monotonic_time() < deadline)
            poll(nullptr, 0, 1);
    }

    void serve()
    {
        int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        m_fd = fd;
        if (m_stopping)
            shutdown(fd, SHUT_RDWR);

        if (m_script.ending == Ending::ResetUnread) {
            pollfd wait = {fd, POLLIN, 0};
            poll(&wait, 1, 5000);
            // Closing with unread data resets the connection: the client's next read fails.
            m_fd = -1;
            close(fd);
            m_ended = true;
            return;
        }

        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, size_t(n));
        }
        {
            std::lock_guard lock(m_mutex);
            m_request = request;
        }
        if (m_script.ending == Ending::CloseAfterRead) {
            shutdown(fd, SHUT_RDWR);
            m_ended = true;
            return;
        }
        if (m_script.ending == Ending::Silent) {
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
            m_ended = true;
            return;
        }

        std::string accept = websocketAccept(headerValue(request, "Sec-WebSocket-Key"));
        for (size_t i = 0; i < m_script.pieces.size(); ++i) {
            std::string piece = m_script.pieces[i];
            for (size_t at = piece.find("{accept}"); at != std::string::npos; at = piece.find("{accept}"))
                piece.replace(at, strlen("{accept}"), accept);
            if (i > 0)
                waitUntilTaken(fd);
            writeAll(fd, piece);
        }
        serveFrames(fd);
        m_ended = true;
    }

    // Client frames are masked; text frames are recorded, a close is answered with its code.
    void serveFrames(int fd)
    {
        for (;;) {
            unsigned char head[2];
            if (!readExactly(fd, reinterpret_cast<char*>(head), 2))
                return;
            size_t length = head[1] & 0x7f;
            if (length == 126) {
                unsigned char extended[2];
                if (!readExactly(fd, reinterpret_cast<char*>(extended), 2))
                    return;
                length = size_t(extended[0]) << 8 | extended[1];
            } else if (length == 127) {
                return; // the tests send nothing that large
            }
            unsigned char mask[4] = {};
            if ((head[1] & 0x80) && !readExactly(fd, reinterpret_cast<char*>(mask), 4))
                return;
            std::string payload(length, '\0');
            if (length && !readExactly(fd, payload.data(), length))
                return;
            for (size_t i = 0; i < length; ++i)
                payload[i] = char(payload[i] ^ mask[i % 4]);

            int opcode = head[0] & 0x0f;
            if (opcode == 1) {
                std::lock_guard lock(m_mutex);
                m_texts.push_back(payload);
            } else if (opcode == 8) {
                m_closeCode = payload.size() >= 2
                    ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                    : 1005;
                writeAll(fd, std::string("\x88\x02", 2) + payload.substr(0, 2));
                shutdown(fd, SHUT_RDWR);
                return;
            }
        }
    }

    static std::string headerValue(const std::string& request, const std::string& name)
    {
        size_t at = request.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return {};
        at += name.size() + 4;
        return request.substr(at, request.find("\r\n", at) - at);
    }

    std::string m_path;
    Script m_script;
    int m_listenFd = -1;
    std::atomic<int> m_fd{-1};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_ended{false};
    std::atomic<int> m_closeCode{-1};
    mutable std::mutex m_mutex;
    std::string m_request;
    std::vector<std::string> m_texts;
    std::thread m_thread;
};

} // namespace qoru::test
