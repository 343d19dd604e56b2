#!/usr/bin/python3
"""A soak run of qorud: many clients coming and going for a long time, every delivery checked.

qorud (from the build directory) runs with --simulate RATE --event-ids on a loopback port of its
own. CLIENTS clients are open at all times: each connects, subscribes to everything
({"topics":["*"]}), reads for a random 1-20 s and leaves in one of three ways, chosen in turn at
random: a close frame (and waits for the server's), a TCP reset (SO_LINGER 0, then close), or
vanishing (it stops reading and never closes, so that the server's limits or keepalive must end
the connection; the script watches the server's side of it and drops its own socket once the
server has let go). A new client takes the place of each one that leaves.

Checked: every client that left by choice (close frame or reset) got every event from its first
to its last once and in order: the simulator's events all have a topic, so on a subscription to
everything the SEQ of "eventId":"EPOCH-SEQ" grows by exactly one from each notification to the
next, under one EPOCH; what a vanishing client read before it stopped is checked the same way;
every vanished connection is ended by the server; no client is closed by the server while it
reads. qorud's RSS (VmRSS) and its connections are sampled every --sample seconds and printed as
a table at the end; qorud must stay up and exit 0 on SIGTERM.

The clients are raw WebSocket clients over non-blocking sockets, one epoll loop per worker process
(--workers, 4 by default): one Python process cannot read the 100,000 messages a second of 200
subscribers at 500 events/s, and python3-websockets costs several times more per message than
finding an id in the bytes as they arrive. Keeping the clients in this script (rather than a C++
program like bench/fanout's) keeps the soak one file that needs no build step of its own.

Usage: scripts/soak.py [--build DIR] [--duration SECONDS] [--clients N] [--rate EVENTS_PER_S]
                       [--workers N] [--sample SECONDS] [--seed N] [--wrap 'CMD ARGS']
                       [--qorud-env NAME=VALUE]... [--qorud-arg ARG]... [--log FILE] [--trim-each-sample]
--wrap runs qorud under a tool (e.g. --wrap 'heaptrack -o /tmp/qorud'); --qorud-env and
--qorud-arg give qorud an environment variable (e.g. MALLOC_ARENA_MAX=1) or an option;
--trim-each-sample asks qorud for its memory report (SIGUSR1, which also trims) at every sample.
"""
import argparse
import base64
import hashlib
import multiprocessing
import os
import random
import re
import resource
import select
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SUBSCRIBE = b'{"jsonrpc":"2.0","id":1,"method":"subscribe","params":{"topics":["*"]}}'
EVENT_ID = b'"eventId":"'
EPOCH_LENGTH = 16
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MODES = ("close", "reset", "vanish")
# How long the server may take to end a vanished connection: its socket fills within seconds at
# these rates and the backlog limits act; with no events flowing keepalive (30 s, and 30 s more
# for the pong) would. Past this the vanished client counts as never ended.
VANISH_DEADLINE = 90.0
# How long a client that sent its close frame waits for the server's before it gives up.
CLOSE_DEADLINE = 10.0
CONNECT_DEADLINE = 10.0
TCP_ESTABLISHED, TCP_TIME_WAIT, TCP_CLOSE, TCP_LISTEN = 0x01, 0x06, 0x07, 0x0A


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    length = len(payload)
    if length < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    elif length < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
    masked = bytes(b ^ mask[i & 3] for i, b in enumerate(payload))
    return head + mask + masked


def server_sockets(port):
    """The states of the server's side of the TCP connections on `port` that qorud holds, by peer port."""
    states = {}
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, remote, state = fields[1], fields[2], int(fields[3], 16)
            # Neither the listening socket nor those that only the kernel still holds.
            if int(local.split(":")[1], 16) == port and state not in (TCP_TIME_WAIT, TCP_CLOSE, TCP_LISTEN):
                states[int(remote.split(":")[1], 16)] = state
    return states


class Stats:
    """What one worker saw, by the way each client left; summed over workers at the end."""

    KEYS = ("clients", "events", "in_order", "duplicates", "gaps", "epoch_changes", "no_events",
            "server_closed", "close_acked", "close_timeouts", "vanish_ended", "vanish_not_ended",
            "connect_failures")

    def __init__(self):
        self.by_mode = {mode: dict.fromkeys(self.KEYS, 0) for mode in MODES}
        self.vanish_times = []
        self.epochs = set()
        self.failures = []  # the first few descriptions of what went wrong

    def fail(self, text):
        if len(self.failures) < 20:
            self.failures.append(text)

    def merge(self, other):
        for mode in MODES:
            for key in self.KEYS:
                self.by_mode[mode][key] += other.by_mode[mode][key]
        self.vanish_times += other.vanish_times
        self.epochs |= other.epochs
        for text in other.failures:
            self.fail(text)


class Client:
    CONNECTING, UPGRADING, OPEN, CLOSING, VANISHED = range(5)

    def __init__(self, mode, read_for):
        self.mode = mode
        self.read_for = read_for
        self.state = Client.CONNECTING
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.buffer = bytearray()
        self.out = b""
        self.key = base64.b64encode(os.urandom(16))
        self.started = time.monotonic()
        self.leave_at = None
        self.vanished_at = None
        self.epoch = None
        self.first = None
        self.last = None
        self.events = 0
        self.duplicates = 0
        self.gaps = 0
        self.epoch_changes = 0
        self.server_closed = False
        self.port = 0

    def upgrade_request(self, port, path):
        return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {self.key.decode()}\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n").encode()

    def note_ids(self, data, start, end):
        """Every eventId in the text data[start:end], checked against the one before it."""
        at = data.find(EVENT_ID, start, end)
        while at >= 0:
            epoch_at = at + len(EVENT_ID)
            dash = epoch_at + EPOCH_LENGTH
            close = data.find(b'"', dash, end)
            epoch = bytes(data[epoch_at:dash])
            seq = int(data[dash + 1:close])
            if self.epoch is None:
                self.epoch = epoch
                self.first = seq
            elif epoch != self.epoch:
                self.epoch_changes += 1
                self.epoch = epoch
            elif seq <= self.last:
                self.duplicates += 1
            elif seq != self.last + 1:
                self.gaps += 1
            self.last = seq if self.last is None else max(self.last, seq)
            self.events += 1
            at = data.find(EVENT_ID, close, end)

    def frames(self, worker):
        """Handles the complete frames in the buffer; the server's frames are never masked."""
        data = self.buffer
        size = len(data)
        i = 0
        while size - i >= 2:
            opcode = data[i] & 0x0F
            length = data[i + 1] & 0x7F
            head = 2
            if length == 126:
                if size - i < 4:
                    break
                length = (data[i + 2] << 8) | data[i + 3]
                head = 4
            elif length == 127:
                if size - i < 10:
                    break
                length = int.from_bytes(data[i + 2:i + 10], "big")
                head = 10
            end = i + head + length
            if end > size:
                break
            start = i + head
            if opcode == 0x1 or opcode == 0x0:
                if self.leave_at is None and data.find(b'"id":1,', start, end) >= 0:
                    if data.find(b'"result"', start, end) < 0:
                        worker.stats.fail(f"subscribe refused: {bytes(data[start:end])[:200]!r}")
                    self.leave_at = time.monotonic() + self.read_for
                else:
                    self.note_ids(data, start, end)
            elif opcode == 0x9:
                self.send(masked_frame(0xA, bytes(data[start:end])))
            elif opcode == 0x8:
                code = (data[start] << 8 | data[start + 1]) if length >= 2 else 0
                if self.state != Client.CLOSING:
                    self.server_closed = True
                    worker.stats.fail(f"server closed a reading client ({self.mode}) with {code}: "
                                      f"{bytes(data[start + 2:end])[:120]!r}")
                del data[:end]
                return False
            i = end
        if i:
            del data[:i]
        return True

    def send(self, data):
        self.out += data
        self.flush()

    def flush(self):
        while self.out:
            try:
                sent = self.sock.send(self.out)
            except BlockingIOError:
                return
            self.out = self.out[sent:]


class Worker:
    """One process's share of the clients, in one epoll loop."""

    def __init__(self, index, port, path, clients, seed, counters, stop):
        self.index = index
        self.port = port
        self.path = path
        self.target = clients
        self.random = random.Random(seed * 1000 + index)
        self.counters = counters
        self.stop = stop
        self.stats = Stats()
        self.poll = select.epoll()
        self.clients = {}  # fd -> Client, those that read
        self.vanished = []
        self.delivered = 0

    def open_client(self):
        client = Client(self.random.choice(MODES), self.random.uniform(1.0, 20.0))
        try:
            client.sock.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError as error:
            self.stats.by_mode[client.mode]["connect_failures"] += 1
            self.stats.fail(f"connect: {error}")
            client.sock.close()
            return
        self.clients[client.sock.fileno()] = client
        self.poll.register(client.sock.fileno(), select.EPOLLOUT | select.EPOLLIN)

    def forget(self, client):
        fd = client.sock.fileno()
        self.clients.pop(fd, None)
        try:
            self.poll.unregister(fd)
        except (OSError, ValueError):
            pass

    def finish(self, client):
        """Counts a client that has left, and checks what it received."""
        s = self.stats.by_mode[client.mode]
        s["clients"] += 1
        s["events"] += client.events
        s["duplicates"] += client.duplicates
        s["gaps"] += client.gaps
        s["epoch_changes"] += client.epoch_changes
        s["server_closed"] += client.server_closed
        if client.epoch is not None:
            self.stats.epochs.add(client.epoch.decode())
        if client.events == 0:
            s["no_events"] += 1
        elif not (client.duplicates or client.gaps or client.epoch_changes):
            s["in_order"] += 1
            if client.last - client.first + 1 != client.events:
                self.stats.fail(f"{client.mode}: {client.events} events for SEQ {client.first}..{client.last}")
        else:
            self.stats.fail(f"{client.mode}: {client.events} events, {client.duplicates} duplicates, "
                            f"{client.gaps} gaps, {client.epoch_changes} epoch changes")

    def leave(self, client, now):
        if client.mode == "close":
            client.state = Client.CLOSING
            client.leave_at = now + CLOSE_DEADLINE
            client.send(masked_frame(0x8, struct.pack("!H", 1000)))
        elif client.mode == "reset":
            self.forget(client)
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.sock.close()
            self.finish(client)
        else:
            self.forget(client)
            client.state = Client.VANISHED
            client.vanished_at = now
            client.port = client.sock.getsockname()[1]
            self.vanished.append(client)

    def drop(self, client):
        """Ends a client that failed before it was counted."""
        self.forget(client)
        client.sock.close()
        self.finish(client)

    def on_ready(self, client, events, now):
        if client.state == Client.CONNECTING:
            error = client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if error:
                self.stats.by_mode[client.mode]["connect_failures"] += 1
                self.stats.fail(f"connect: {os.strerror(error)}")
                self.forget(client)
                client.sock.close()
                return
            client.state = Client.UPGRADING
            self.poll.modify(client.sock.fileno(), select.EPOLLIN)
            client.send(client.upgrade_request(self.port, self.path))
            return
        if events & select.EPOLLOUT:
            client.flush()
            if not client.out:
                self.poll.modify(client.sock.fileno(), select.EPOLLIN)
        if not events & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
            return
        try:
            chunk = client.sock.recv(262144)
        except BlockingIOError:
            return
        except OSError as error:
            chunk = b""
            if client.state != Client.CLOSING:
                self.stats.fail(f"{client.mode}: {error}")
        if not chunk:
            if client.state == Client.CLOSING:
                self.stats.by_mode[client.mode]["close_acked"] += 1
            else:
                client.server_closed = True
                self.stats.fail(f"{client.mode}: the server ended the connection while it was read")
            self.drop(client)
            return
        client.buffer += chunk
        if client.state == Client.UPGRADING:
            end = client.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(client.buffer[:end])
            accept = base64.b64encode(hashlib.sha1(client.key + WS_GUID).digest())
            if not head.startswith(b"HTTP/1.1 101") or accept not in head:
                self.stats.by_mode[client.mode]["connect_failures"] += 1
                self.stats.fail(f"upgrade refused: {head[:200]!r}")
                self.forget(client)
                client.sock.close()
                return
            del client.buffer[:end + 4]
            client.state = Client.OPEN
            client.send(masked_frame(0x1, SUBSCRIBE))
        before = client.events
        if not client.frames(self) and client.state != Client.CLOSING:
            self.drop(client)
            return
        self.delivered += client.events - before
        if client.out:
            self.poll.modify(client.sock.fileno(), select.EPOLLIN | select.EPOLLOUT)

    def check_clients(self, now):
        for client in list(self.clients.values()):
            if client.state == Client.OPEN and client.leave_at is not None and now >= client.leave_at:
                self.leave(client, now)
            elif client.state == Client.CLOSING and now >= client.leave_at:
                self.stats.by_mode["close"]["close_timeouts"] += 1
                self.stats.fail("close: no close frame and end from the server within "
                                f"{CLOSE_DEADLINE:.0f} s")
                self.drop(client)
            elif client.state in (Client.CONNECTING, Client.UPGRADING) and now - client.started > CONNECT_DEADLINE:
                self.stats.by_mode[client.mode]["connect_failures"] += 1
                self.stats.fail(f"no upgrade within {CONNECT_DEADLINE:.0f} s")
                self.forget(client)
                client.sock.close()
            elif client.state == Client.OPEN and client.leave_at is None and now - client.started > CONNECT_DEADLINE:
                self.stats.fail(f"{client.mode}: no answer to subscribe within {CONNECT_DEADLINE:.0f} s")
                self.drop(client)

    def check_vanished(self, now):
        """Drops the vanished clients whose connection the server has ended."""
        if not self.vanished:
            return
        states = server_sockets(self.port)
        kept = []
        for client in self.vanished:
            ended = states.get(client.port, 0) != TCP_ESTABLISHED
            late = now - client.vanished_at > VANISH_DEADLINE
            if not ended and not late:
                kept.append(client)
                continue
            s = self.stats.by_mode["vanish"]
            if ended:
                s["vanish_ended"] += 1
                self.stats.vanish_times.append(now - client.vanished_at)
            else:
                s["vanish_not_ended"] += 1
                self.stats.fail(f"vanish: the server still holds the connection after {VANISH_DEADLINE:.0f} s")
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.sock.close()
            self.finish(client)
        self.vanished = kept

    def publish(self):
        self.counters[self.index * 3] = len(self.clients)
        self.counters[self.index * 3 + 1] = len(self.vanished)
        self.counters[self.index * 3 + 2] = self.delivered

    def run(self):
        last_check = 0.0
        while True:
            stopping = self.stop.is_set()
            if not stopping:
                while len(self.clients) < self.target:
                    self.open_client()
            now = time.monotonic()
            for fd, events in self.poll.poll(0.05):
                client = self.clients.get(fd)
                if client:
                    self.on_ready(client, events, now)
            now = time.monotonic()
            if stopping:
                for client in list(self.clients.values()):
                    if client.state == Client.OPEN:
                        # The last clients leave by close frame, whatever they were to do.
                        client.mode = "close"
                        self.leave(client, now)
                    elif client.state in (Client.CONNECTING, Client.UPGRADING):
                        self.forget(client)
                        client.sock.close()
                if not self.clients and not self.vanished:
                    break
            if now - last_check >= 0.25:
                last_check = now
                self.check_clients(now)
                self.check_vanished(now)
                self.publish()
        self.publish()
        return self.stats


def worker_main(index, port, path, clients, seed, counters, stop, results):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    results.put((index, Worker(index, port, path, clients, seed, counters, stop).run()))


# ---- qorud ---------------------------------------------------------------------------------------

def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo += children.get(current, [])
    return found


def qorud_pid(launcher, binary):
    """The process that runs qorud's code: the launcher itself, or one under a wrapping tool."""
    for pid in reversed(descendants(launcher)):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                argv = cmdline.read().split(b"\0")
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if os.path.basename(exe) in ("bash", "sh", "dash"):
            continue
        if any(arg.endswith(binary.encode()) for arg in argv):
            return pid
    return launcher


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_sockets(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:  # closed since the listing
            pass
    return count


MEMORY_LINE = re.compile(rb"memory: RSS (\d+) KiB; malloc: (\d+) KiB in use \((\d+) KiB of it mmapped\), "
                         rb"(\d+) KiB free in (\d+) arenas; after malloc_trim: RSS (\d+) KiB")


class MemoryReports:
    """qorud's answer to SIGUSR1, read from its log: RSS, malloc's bytes in use and free, and the
    RSS after malloc_trim (which the signal also does)."""

    def __init__(self, pid, log):
        self.pid = pid
        self.log = log
        self.seen = 0

    def ask(self):
        os.kill(self.pid, signal.SIGUSR1)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            with open(self.log, "rb") as log:
                found = MEMORY_LINE.findall(log.read())
            if len(found) > self.seen:
                self.seen = len(found)
                rss, used, mmapped, free, arenas, trimmed = (int(v) for v in found[-1])
                return {"rss": rss, "used": used, "mmapped": mmapped, "free": free, "arenas": arenas,
                        "trimmed": trimmed}
            time.sleep(0.05)
        return None


def describe(report):
    if not report:
        return "no answer to SIGUSR1"
    return (f"RSS {report['rss'] / 1024:.1f} MB; malloc: {report['used'] / 1024:.1f} MB in use, "
            f"{report['free'] / 1024:.1f} MB free in {report['arenas']} arenas; after malloc_trim "
            f"RSS {report['trimmed'] / 1024:.1f} MB")


def start_qorud(args):
    binary = os.path.join(args.build, "qorud")
    command = shlex.split(args.wrap) if args.wrap else []
    command += [binary, "--listen", "ws://127.0.0.1:0", "--simulate", str(args.rate), "--event-ids"]
    command += args.qorud_arg
    env = dict(os.environ)
    for setting in args.qorud_env:
        name, _, value = setting.partition("=")
        env[name] = value
    with open(args.log, "wb") as log:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log, env=env)
    # A wrapping tool may print lines of its own first.
    for _ in range(20):
        line = process.stdout.readline().decode()
        if not line or line.startswith("listening on ws://"):
            break
    if not line.startswith("listening on ws://"):
        process.kill()
        process.wait()
        raise SystemExit(f"soak: qorud did not start: {line!r}")
    url = line.split()[2]
    hostport, _, path = url[len("ws://"):].partition("/")
    return process, int(hostport.rsplit(":", 1)[1]), "/" + path, qorud_pid(process.pid, binary)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--duration", type=float, default=600)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--rate", type=float, default=500)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--sample", type=float, default=10)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--wrap", default="")
    parser.add_argument("--qorud-env", action="append", default=[])
    parser.add_argument("--qorud-arg", action="append", default=[])
    parser.add_argument("--log", default="", help="qorud's standard error goes to this file")
    parser.add_argument("--trim-each-sample", action="store_true",
                        help="ask qorud for its memory report (SIGUSR1, which also trims) at every sample")
    args = parser.parse_args()
    if not args.log:
        handle, args.log = tempfile.mkstemp(prefix="soak-qorud-", suffix=".log")
        os.close(handle)

    # Ended from outside (also when started in the background, where SIGINT is ignored), the run
    # still stops its qorud.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    process, port, path, pid = start_qorud(args)
    try:
        return soak(args, process, port, path, pid)
    finally:
        # Whatever ended the run (a failure, Ctrl-C), no qorud of it is left behind.
        if process.poll() is None:
            os.kill(pid, signal.SIGKILL)
            process.wait()


def soak(args, process, port, path, pid):
    print(f"soak: qorud (pid {pid}) on 127.0.0.1:{port}{path}, {args.clients} clients, "
          f"{args.rate:g} events/s, {args.duration:g} s, seed {args.seed}, its log in {args.log}", flush=True)
    memory = MemoryReports(pid, args.log)
    first_report = memory.ask()
    print(f"soak: before the clients: {describe(first_report)}", flush=True)
    counters = multiprocessing.Array("q", 3 * args.workers, lock=False)
    stop = multiprocessing.Event()
    results = multiprocessing.Queue()
    shares = [args.clients // args.workers + (i < args.clients % args.workers) for i in range(args.workers)]
    workers = [multiprocessing.Process(target=worker_main, args=(i, port, path, shares[i], args.seed,
                                                                 counters, stop, results), daemon=True)
               for i in range(args.workers)]
    for w in workers:
        w.start()

    rows = []
    problems = []

    def sample(t):
        states = server_sockets(port)
        active = sum(counters[i * 3] for i in range(args.workers))
        vanished = sum(counters[i * 3 + 1] for i in range(args.workers))
        delivered = sum(counters[i * 3 + 2] for i in range(args.workers))
        row = (t, vm_rss_kib(pid), sum(1 for s in states.values() if s == TCP_ESTABLISHED),
               len(states), open_sockets(pid), active, vanished, delivered,
               memory.ask() if args.trim_each_sample else None)
        rows.append(row)
        print("soak: {:6.0f} s  RSS {:6.1f} MB  established {:4d} (all states {:4d})  qorud sockets {:4d}  "
              "clients {:4d} reading, {:3d} vanished  delivered {:,}".format(
                  row[0], row[1] / 1024, *row[2:8]), flush=True)
        if row[8]:
            print(f"soak:          {describe(row[8])}", flush=True)

    began = time.monotonic()
    sample(0)
    next_sample = began + args.sample
    end = began + args.duration
    while time.monotonic() < end:
        time.sleep(max(0.0, min(next_sample, end) - time.monotonic()))
        if process.poll() is not None:
            problems.append(f"qorud exited with {process.returncode} during the run")
            break
        if time.monotonic() >= next_sample:
            sample(time.monotonic() - began)
            next_sample += args.sample

    stop.set()
    last_report = None
    stats = Stats()
    for _ in workers:
        stats.merge(results.get()[1])
    for w in workers:
        w.join()
    if process.poll() is None:
        settle = time.monotonic() + 5
        while time.monotonic() < settle and server_sockets(port):
            time.sleep(0.1)
        sample(time.monotonic() - began)
        last_report = memory.ask()
        # To qorud itself, not to a wrapping tool, which passes on qorud's exit status.
        os.kill(pid, signal.SIGTERM)
        try:
            status = process.wait(60)
        except subprocess.TimeoutExpired:
            os.kill(pid, signal.SIGKILL)
            process.wait()
            status = "none (killed after 60 s)"
        if status != 0:
            problems.append(f"qorud exited with {status} on SIGTERM")

    trims = " malloc in use | malloc free | RSS after malloc_trim |" if args.trim_each_sample else ""
    print(f"\n| time | qorud RSS | established connections | qorud's sockets | clients reading | "
          f"vanished, not yet ended | delivered |{trims}")
    print("|---|---|---|---|---|---|---|" + ("---|---|---|" if trims else ""))
    for t, rss, established, _, sockets, active, vanished, delivered, report in rows:
        extra = ""
        if trims:
            extra = (f" {report['used'] / 1024:.1f} MB | {report['free'] / 1024:.1f} MB | {report['trimmed'] / 1024:.1f} MB |"
                     if report else " | | |")
        print(f"| {t:.0f} s | {rss / 1024:.1f} MB | {established} | {sockets} | {active} | {vanished} | {delivered:,} |{extra}")
    print(f"\nqorud's memory before the clients: {describe(first_report)}")
    print(f"qorud's memory after they all left: {describe(last_report)}")

    print("\n| left by | clients | events | in order, none twice | duplicates | gaps | no events | "
          "closed by the server while reading | other |")
    print("|---|---|---|---|---|---|---|---|---|")
    for mode in MODES:
        s = stats.by_mode[mode]
        other = {"close": f"close answered {s['close_acked']}, not answered {s['close_timeouts']}",
                 "reset": "",
                 "vanish": f"ended by the server {s['vanish_ended']}, not ended {s['vanish_not_ended']}"}[mode]
        print(f"| {mode} | {s['clients']:,} | {s['events']:,} | {s['in_order']:,} | {s['duplicates']} | {s['gaps']} "
              f"| {s['no_events']} | {s['server_closed']} | {other} |")
        if mode != "vanish" and (s["duplicates"] or s["gaps"] or s["epoch_changes"] or s["server_closed"]):
            problems.append(f"{mode}: not every event once and in order")
    times = sorted(stats.vanish_times)
    if times:
        print(f"\nvanished connections ended by the server after {times[len(times) // 2]:.1f} s (median), "
              f"{times[-1]:.1f} s (longest), as seen on its socket")
    connect_failures = sum(stats.by_mode[m]["connect_failures"] for m in MODES)
    if connect_failures:
        problems.append(f"{connect_failures} connections failed")
    if stats.by_mode["close"]["close_timeouts"]:
        problems.append("close frames not answered")
    if stats.by_mode["vanish"]["vanish_not_ended"]:
        problems.append("vanished connections not ended by the server")
    if len(stats.epochs) > 1:
        problems.append(f"several epochs: {sorted(stats.epochs)}")
    problems += stats.failures
    if problems:
        print("\nsoak: FAILED")
        for text in problems:
            print(f"  {text}")
        return 1
    print("\nsoak: passed (qorud exited 0 on SIGTERM)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
