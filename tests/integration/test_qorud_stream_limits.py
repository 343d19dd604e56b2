"""The limits that a connection's own stream keeps, tried against a running qorud from raw sockets:
a message over max-message-size (an endless stream of fragments, one large frame) is closed with
1009 and a close frame, and a subscriber that never reads is closed with 1008 once its backlog
passes max-send-backlog. The daemon's memory is read from /proc while it happens, and a
well-behaved client is served beside."""

import asyncio
import json
import os
import socket
import struct
import time

from conftest import DEADLINE, EVENTS_DAEMON, UPGRADE_REQUEST, Peer, connect, host_port, resident_memory_kib, run

RELAY = {"topic": "tns1:Device/tns1:Trigger/tns1:Relay",
         "keys": [{"name": "RelayToken", "value": "1", "tags": ["onvif-source"]},
                  {"name": "LogicalState", "value": "x" * 200, "tags": ["onvif-data"]}]}
SUBSCRIBE = {"jsonrpc": "2.0", "id": 1, "method": "subscribe",
             "params": {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay"]}}


def frame(opcode, payload, fin=True):
    """A masked client frame."""
    head = bytes([(0x80 if fin else 0) | opcode])
    length = len(payload)
    if length < 126:
        head += bytes([0x80 | length])
    elif length < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", length)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", length)
    mask = b"\x01\x02\x03\x04"
    return head + mask + bytes(b ^ mask[i & 3] for i, b in enumerate(payload))


class RawPeer:
    def __init__(self, url, receive_buffer=None):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(DEADLINE)
        self.sock.connect(host_port(url))
        self.sock.sendall(UPGRADE_REQUEST)
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(4096)
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def send(self, data):
        """Sends what the daemon takes; False once it has closed the connection."""
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def _fill(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def read_frame(self):
        """(opcode, payload), or None at the end of the stream."""
        if not self._fill(2):
            return None
        length, at = self.buffer[1] & 0x7F, 2
        if length == 126:
            if not self._fill(4):
                return None
            length, at = struct.unpack("!H", self.buffer[2:4])[0], 4
        elif length == 127:
            if not self._fill(10):
                return None
            length, at = struct.unpack("!Q", self.buffer[2:10])[0], 10
        if not self._fill(at + length):
            return None
        opcode, payload = self.buffer[0] & 0x0F, self.buffer[at:at + length]
        self.buffer = self.buffer[at + length:]
        return opcode, payload

    def close_frame(self):
        """Skips data frames; returns the close code, or None when none came."""
        while True:
            got = self.read_frame()
            if got is None:
                return None
            if got[0] == 8:
                return struct.unpack("!H", got[1][:2])[0]


async def neighbour_is_served(url):
    async with connect(url) as ws:
        supported = await Peer(ws).result("getSupported")
        return "topics" in supported


def test_a_message_over_the_limit_is_closed_with_1009_and_its_memory_freed(qorud):
    daemon = qorud(*EVENTS_DAEMON)
    before = resident_memory_kib(daemon.proc.pid)

    # Fragments of 64 KiB each, well under libsoup's frame limit, without an end: up to 64 MiB.
    fragments = RawPeer(daemon.url)
    chunk = b"a" * 65536
    sent = 0
    ok = fragments.send(frame(1, chunk, fin=False))
    while ok and sent < 64 * 1024 * 1024:
        ok = fragments.send(frame(0, chunk, fin=False))
        sent += len(chunk)
    assert fragments.close_frame() == 1009
    assert resident_memory_kib(daemon.proc.pid) - before < 8 * 1024

    # One frame of 2 MiB.
    single = RawPeer(daemon.url)
    single.send(frame(2, b"b" * (2 * 1024 * 1024)))
    assert single.close_frame() == 1009

    assert run(neighbour_is_served(daemon.url))
    errors = daemon.wait_for_stderr("message over max-message-size")
    assert errors.count("message over max-message-size") == 2


def test_a_subscriber_that_never_reads_is_closed_at_the_backlog_bound(qorud):
    daemon = qorud(*EVENTS_DAEMON, "--max-send-backlog", "262144")
    stalled = RawPeer(daemon.url, receive_buffer=4096)
    stalled.send(frame(1, json.dumps(SUBSCRIBE).encode()))
    got = stalled.read_frame()
    assert got and got[0] == 1 and b'"result"' in got[1]

    async def reader_keeps_up():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay"]})
            before = resident_memory_kib(daemon.proc.pid)
            line = json.dumps(RELAY)
            total = 0
            for batch in range(160):
                daemon.send_events(*([line] * 250))
                total += 250
                for _ in range(250):
                    await peer.notification()
            return before, total

    before, total = run(reader_keeps_up())
    errors = daemon.wait_for_stderr("send backlog over max-send-backlog")
    assert errors.count("send backlog over max-send-backlog") == 1
    # 40,000 notifications of about 400 bytes went out; what the stalled peer cost is bounded.
    assert resident_memory_kib(daemon.proc.pid) - before < 8 * 1024
    assert stalled.close_frame() == 1008
