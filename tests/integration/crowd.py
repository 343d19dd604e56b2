"""Hostile crowds beside one healthy reader: what the rows of test_hostile_crowds.py are made of.

A row starts qorud reading events from its standard input, sets up its crowd (peers that never
read, flood, or hold many connections), then measures what a healthy client gets while events are
fed at a steady rate: the share of the events that a reader of everything receives in time, how
long another client waits for a getSupported answer, and qorud's resident memory."""

import asyncio
import json
import os
import signal
import socket
import struct
import threading
import time

from conftest import DEADLINE, Peer, connect, host_port, resident_memory_kib

# What every row's reader and stalled subscriber subscribe to, and the topic of every event fed.
TOPICS = ["tns1:Device/*"]
EVENT_TOPIC = "tns1:Device/tns1:Trigger/tns1:Relay"

UPGRADE = ("GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def event_line(number):
    """Event `number` as one line of qorud's event input (about 300 bytes as a notification)."""
    return json.dumps({"topic": EVENT_TOPIC, "property": True,
                       "keys": [{"name": "RelayToken", "value": str(number % 16), "tags": ["onvif-source"]},
                                {"name": "Marker", "value": str(number), "tags": ["onvif-data"]},
                                {"name": "LogicalState", "value": "active", "tags": ["onvif-data"]}]})


def masked_frame(payload, opcode=0x1):
    """One final client frame (masked, as a client must send it)."""
    data = payload.encode() if isinstance(payload, str) else payload
    mask = b"\x11\x22\x33\x44"
    header = bytes([0x80 | opcode])
    if len(data) < 126:
        header += bytes([0x80 | len(data)])
    elif len(data) < 65536:
        header += bytes([0x80 | 126]) + struct.pack("!H", len(data))
    else:
        header += bytes([0x80 | 127]) + struct.pack("!Q", len(data))
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def request(method, params=None, request_id=1):
    message = {"jsonrpc": "2.0", "id": request_id, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message)


def upgrade(url, rcvbuf=4096, path="/ws", source=None):
    """A raw socket that has asked for the upgrade, and the head of qorud's answer ("" when qorud
    closed it first). `source`: the local address to connect from (another loopback address, so
    that a crowd is a peer of its own)."""
    if url.startswith("unix:"):
        socket_path, path = url[len("unix:"):].rsplit(":", 1)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(DEADLINE)
        sock.connect(socket_path)
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(DEADLINE)
        if source:
            sock.bind((source, 0))
        sock.connect(host_port(url))
    head = b""
    try:
        sock.sendall(UPGRADE.format(path=path).encode())
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            if not chunk:
                break
            head += chunk
    except ConnectionError:
        pass
    return sock, head.decode(errors="replace")


class RawPeer:
    """A WebSocket client on a raw socket that reads nothing unless asked: its receive buffer is
    small (`rcvbuf`), so what qorud sends it waits on qorud's side."""

    def __init__(self, url, rcvbuf=4096, path="/ws", source=None):
        self.sock, head = upgrade(url, rcvbuf, path, source)
        assert head, "qorud closed a peer during its upgrade"
        assert head.startswith("HTTP/1.1 101"), head

    def send(self, payload, opcode=0x1):
        self.sock.sendall(masked_frame(payload, opcode))

    def read_text(self):
        """The next text message qorud sent (a small one: answers, not notifications in bulk)."""
        def exactly(count):
            data = b""
            while len(data) < count:
                chunk = self.sock.recv(count - len(data))
                assert chunk, "qorud closed the connection"
                data += chunk
            return data
        first, second = exactly(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack("!H", exactly(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", exactly(8))[0]
        return exactly(length).decode()

    def close_code(self, deadline=DEADLINE):
        """Reads everything qorud sent until the connection ends; the code of its close frame, None
        without one."""
        self.sock.settimeout(deadline)
        data = bytearray()
        end = time.monotonic() + deadline
        try:
            while time.monotonic() < end:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, ConnectionError):
            pass
        offset = 0
        while offset + 2 <= len(data):
            opcode, length = data[offset] & 0x0F, data[offset + 1] & 0x7F
            offset += 2
            if length == 126:
                length = struct.unpack_from("!H", data, offset)[0]
                offset += 2
            elif length == 127:
                length = struct.unpack_from("!Q", data, offset)[0]
                offset += 8
            if opcode == 0x8 and length >= 2 and offset + 2 <= len(data):
                return struct.unpack_from("!H", data, offset)[0]
            offset += length
        return None

    def ended(self, deadline=DEADLINE):
        """Whether qorud ended the connection (an end of input or a reset) within `deadline`,
        whatever it sent before."""
        self.sock.settimeout(deadline)
        end = time.monotonic() + deadline
        try:
            while time.monotonic() < end:
                if not self.sock.recv(1 << 20):
                    return True
        except ConnectionError:
            return True
        except socket.timeout:
            pass
        return False

    def close(self):
        self.sock.close()


class Flood:
    """Sends `frame` on `peer` again and again, as fast as the socket takes it, until stopped or
    cut; reads nothing. It runs in a process of its own (forked with the peer's socket), so that
    it takes nothing from the measuring clients of this one."""

    def __init__(self, peer, frame):
        self.peer, self.chunk = peer, frame * 1000
        self.pid = None

    def start(self):
        self.pid = os.fork()
        if self.pid == 0:
            try:
                self.peer.sock.settimeout(None)
                while True:
                    self.peer.sock.sendall(self.chunk)
            finally:
                os._exit(0)

    def stop(self):
        if self.pid:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            self.pid = None


def stalled_subscribers(url, count):
    """`count` peers subscribed to every event that never read what they are sent."""
    peers = []
    for _ in range(count):
        peer = RawPeer(url)
        peer.send(request("subscribe", {"topics": TOPICS}))
        peers.append(peer)
    return peers


class Feed(threading.Thread):
    """Writes `count` events to qorud's standard input at `rate` events a second."""

    def __init__(self, daemon, rate, count, first=0):
        super().__init__(daemon=True)
        self.daemon_process, self.rate, self.count, self.first = daemon, rate, count, first
        self.started = None
        self.finished = None

    def run(self):
        stdin = self.daemon_process.proc.stdin
        self.started = time.monotonic()
        sent = 0
        while sent < self.count:
            due = min(self.count, int((time.monotonic() - self.started) * self.rate) + 1)
            if due > sent:
                stdin.write("".join(event_line(self.first + n) + "\n" for n in range(sent, due)).encode())
                stdin.flush()
                sent = due
            else:
                time.sleep(0.002)
        self.finished = time.monotonic()


class Reader:
    """A client subscribed to every event that reads all it is sent; `received` counts the events."""

    def __init__(self, url):
        self.url = url
        self.received = 0
        self.subscribed = asyncio.Event()

    async def run(self, expected):
        async with connect(self.url, max_size=None) as ws:
            await Peer(ws).result("subscribe", {"topics": TOPICS})
            self.subscribed.set()
            while self.received < expected:
                message = await ws.recv()
                if '"method":"notify"' in message:
                    self.received += 1


async def slowest_answer(url, until, interval=0.25):
    """The longest a new client waited for a getSupported answer, asked every `interval` until
    `until` (each on a new connection, so that accepting is measured too)."""
    slowest = 0.0
    while time.monotonic() < until:
        start = time.monotonic()
        async with connect(url, max_size=None) as ws:
            assert "functions" in await Peer(ws).result("getSupported")
        slowest = max(slowest, time.monotonic() - start)
        await asyncio.sleep(interval)
    return slowest


class Measurement:
    def __init__(self, fed, received, slowest_answer_s, peak_rss_kib):
        self.fed, self.received = fed, received
        self.slowest_answer_s, self.peak_rss_kib = slowest_answer_s, peak_rss_kib

    @property
    def share(self):
        return self.received / self.fed

    def __repr__(self):
        return ("received %d of %d events (%.1f%%), slowest getSupported %.0f ms, peak RSS %.1f MiB"
                % (self.received, self.fed, 100 * self.share, 1000 * self.slowest_answer_s, self.peak_rss_kib / 1024))


def measure(daemon, rate=2000, seconds=5, first=0):
    """Feeds `rate` events a second for `seconds` while a reader of everything and a getSupported
    prober run; the reader has one more second after the feed to catch up."""
    count = int(rate * seconds)
    peak = [resident_memory_kib(daemon.proc.pid)]
    stop_sampling = threading.Event()

    def sample():
        while not stop_sampling.wait(0.05):
            try:
                peak[0] = max(peak[0], resident_memory_kib(daemon.proc.pid))
            except (OSError, AssertionError):
                return

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()

    async def run_all():
        reader = Reader(daemon.url)
        reading = asyncio.create_task(reader.run(count))
        await asyncio.wait_for(reader.subscribed.wait(), DEADLINE)
        feed = Feed(daemon, rate, count, first)
        feed.start()
        slowest = await slowest_answer(daemon.url, time.monotonic() + seconds)
        await asyncio.to_thread(feed.join, DEADLINE + seconds)
        # The reader has the feed's time and one second more.
        try:
            # A feed still running has been held back by qorud: the reader is measured against
            # the events that were due, all of them.
            end_of_feed = feed.finished or time.monotonic()
            await asyncio.wait_for(asyncio.shield(reading), max(0.01, end_of_feed + 1 - time.monotonic()))
        except asyncio.TimeoutError:
            pass
        reading.cancel()
        try:
            await reading
        except (asyncio.CancelledError, Exception):
            pass
        return reader.received, slowest

    try:
        got, slowest = asyncio.run(asyncio.wait_for(run_all(), 4 * DEADLINE + seconds))
    finally:
        stop_sampling.set()
        sampler.join()
    return Measurement(count, got, slowest, peak[0])


def raise_descriptor_limit(wanted):
    """Raises this process's descriptor limit (and so that of the qorud it starts) to `wanted`."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def baseline_rss_kib(daemon):
    return resident_memory_kib(daemon.proc.pid)


def env_flag(name):
    return os.environ.get(name) not in (None, "", "0")
