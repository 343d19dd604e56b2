#!/usr/bin/python3
"""Many raw WebSocket clients of qorud in one process: one epoll loop, no per-message parsing past
the frame headers, so that one process keeps up with thousands of connections.

Each connection upgrades, subscribes (to every topic) and waits for the answer. Then, by mode:

    hold   reads (counting notifications) until the server closes, answers the close frame and
           notes its code; 1006 when the connection ends without one
    close  unsubscribes, waits for that answer, closes with 1000 and waits for the server's close

Printed on standard output, one JSON object a line: {"ready": N} once every connection has its
subscribe answer (or has failed), then at the end {"connections", "subscribed", "answers",
"notifications", "codes": {CODE: COUNT}, "errors": [...]}. Everything is bounded by --deadline.

Usage: ws_crowd.py --host H --port P [--path /ws] --connections N --mode hold|close [--deadline S]
"""

import argparse
import base64
import errno
import json
import os
import select
import socket
import struct
import sys
import time

CONNECTS_IN_FLIGHT = 64
NO_CLOSE_FRAME = 1006


def client_frame(opcode, payload):
    """A final, masked frame as a client sends it."""
    mask = os.urandom(4)
    length = len(payload)
    if length < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    elif length < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + masked


def request(request_id, method, params=None):
    message = {"jsonrpc": "2.0", "id": request_id, "method": method}
    if params is not None:
        message["params"] = params
    return client_frame(0x1, json.dumps(message).encode())


class Connection:
    def __init__(self, crowd, index):
        self.crowd = crowd
        self.index = index
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.state = "connecting"
        self.inbuf = bytearray()
        self.outbuf = bytearray()
        self.code = None
        self.subscribed = False
        err = self.sock.connect_ex((crowd.host, crowd.port))
        if err not in (0, errno.EINPROGRESS):
            raise OSError(err, os.strerror(err))

    def fileno(self):
        return self.sock.fileno()

    def send(self, data):
        self.outbuf += data
        self.flush()

    def flush(self):
        while self.outbuf:
            try:
                sent = self.sock.send(self.outbuf)
            except BlockingIOError:
                break
            except OSError:
                self.outbuf.clear()
                break
            del self.outbuf[:sent]
        self.crowd.want_write(self, bool(self.outbuf))

    def on_writable(self):
        if self.state == "connecting":
            err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                self.fail("connect: " + os.strerror(err))
                return
            self.state = "upgrading"
            key = base64.b64encode(os.urandom(16)).decode()
            self.send(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                       % (self.crowd.path, self.crowd.host, self.crowd.port, key)).encode())
            return
        self.flush()

    def on_readable(self):
        try:
            data = self.sock.recv(262144)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.end(NO_CLOSE_FRAME if self.code is None else self.code)
            return
        self.inbuf += data
        if self.state == "upgrading":
            head_end = self.inbuf.find(b"\r\n\r\n")
            if head_end < 0:
                return
            status = bytes(self.inbuf[:self.inbuf.find(b"\r\n")])
            del self.inbuf[:head_end + 4]
            if b" 101 " not in status:
                self.fail("upgrade refused: " + status.decode(errors="replace"))
                return
            self.state = "subscribing"
            self.send(request(1, "subscribe", {"topics": ["*"]}))
        self.frames()

    def frames(self):
        buf = self.inbuf
        at = 0
        while self.state != "done" and len(buf) - at >= 2:
            first, second = buf[at], buf[at + 1]
            length = second & 0x7F
            head = 2
            if length == 126:
                if len(buf) - at < 4:
                    break
                length = struct.unpack_from("!H", buf, at + 2)[0]
                head = 4
            elif length == 127:
                if len(buf) - at < 10:
                    break
                length = struct.unpack_from("!Q", buf, at + 2)[0]
                head = 10
            if len(buf) - at < head + length:
                break
            opcode = first & 0x0F
            start = at + head
            at = start + length
            if opcode == 0x1:
                self.on_text(buf, start, length)
            elif opcode == 0x8:
                self.on_close(bytes(buf[start:at]))
            elif opcode == 0x9:
                self.send(client_frame(0xA, bytes(buf[start:at])))
        del buf[:at]

    def on_text(self, buf, start, length):
        # Notifications carry no id; an answer starts with its id or carries "result".
        if self.state in ("subscribing", "unsubscribing") and b'"id"' in buf[start:start + length]:
            answer = json.loads(bytes(buf[start:start + length]))
            if "result" not in answer:
                self.fail("error answer: %s" % answer)
                return
            self.crowd.answers += 1
            if self.state == "subscribing":
                self.subscribed = True
                self.crowd.subscribed += 1
                self.crowd.settled(self)
                if self.crowd.mode == "close":
                    self.state = "unsubscribing"
                    self.send(request(2, "unsubscribe"))
                else:
                    self.state = "holding"
            else:
                self.state = "closing"
                self.send(client_frame(0x8, struct.pack("!H", 1000)))
            return
        self.crowd.notifications += 1

    def on_close(self, payload):
        self.code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
        if self.state != "closing":
            # The server began the close: answer it with its code.
            self.send(client_frame(0x8, payload[:2]))
        self.end(self.code)

    def fail(self, why):
        self.crowd.errors.append("connection %d: %s" % (self.index, why))
        self.end(None)

    def end(self, code):
        if self.state == "done":
            return
        if not self.subscribed:
            self.crowd.settled(self)
        self.state = "done"
        if code is not None:
            self.crowd.codes[code] = self.crowd.codes.get(code, 0) + 1
        self.crowd.finished(self)


class Crowd:
    def __init__(self, host, port, path, count, mode):
        self.host, self.port, self.path, self.count, self.mode = host, port, path, count, mode
        self.poll = select.epoll()
        self.live = {}
        self.writing = set()
        self.started = 0
        self.unsettled = count
        self.subscribed = self.answers = self.notifications = 0
        self.codes = {}
        self.errors = []
        self.connecting = 0

    def want_write(self, conn, yes):
        if yes == (conn.fileno() in self.writing) or conn.state == "done":
            return
        if yes:
            self.writing.add(conn.fileno())
        else:
            self.writing.discard(conn.fileno())
        self.poll.modify(conn.fileno(), select.EPOLLIN | (select.EPOLLOUT if yes else 0))

    def start_more(self):
        while self.started < self.count and self.connecting < CONNECTS_IN_FLIGHT:
            conn = Connection(self, self.started)
            self.started += 1
            self.connecting += 1
            self.live[conn.fileno()] = conn
            self.writing.add(conn.fileno())
            self.poll.register(conn.fileno(), select.EPOLLIN | select.EPOLLOUT)

    def settled(self, conn):
        """`conn` has its subscribe answer, or will never have it."""
        self.connecting -= 1
        self.unsettled -= 1
        if self.unsettled == 0:
            print(json.dumps({"ready": self.subscribed}), flush=True)

    def finished(self, conn):
        fd = conn.fileno()
        self.poll.unregister(fd)
        self.writing.discard(fd)
        del self.live[fd]
        conn.sock.close()

    def run(self, deadline):
        end = time.monotonic() + deadline
        self.start_more()
        while (self.live or self.started < self.count) and time.monotonic() < end:
            for fd, events in self.poll.poll(min(0.5, max(0.0, end - time.monotonic()))):
                conn = self.live.get(fd)
                if conn and events & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
                    conn.on_readable()
                conn = self.live.get(fd)
                if conn and events & select.EPOLLOUT:
                    conn.on_writable()
            self.start_more()
        for conn in list(self.live.values()):
            conn.fail("still open at the deadline (state %s)" % conn.state)
        return {"connections": self.count, "subscribed": self.subscribed, "answers": self.answers,
                "notifications": self.notifications, "codes": {str(k): v for k, v in sorted(self.codes.items())},
                "errors": self.errors[:20]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/ws")
    parser.add_argument("--connections", type=int, required=True)
    parser.add_argument("--mode", choices=["hold", "close"], required=True)
    parser.add_argument("--deadline", type=float, default=60)
    args = parser.parse_args()
    result = Crowd(args.host, args.port, args.path, args.connections, args.mode).run(args.deadline)
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    sys.exit(main())
