"""Black-box tests of qorud: the daemon is started on port 0 (or a Unix socket in a temporary
directory), its "listening on URL" line says where it is, and real WebSocket peers talk to it.

Every wait has a deadline; nothing sleeps a fixed time."""

import asyncio
import json
import os
import selectors
import signal
import socket
import ssl
import subprocess
import tempfile
import time

import pytest
import websockets

QORUD = os.environ.get("QORUD", os.path.join(os.path.dirname(__file__), "..", "..", "build", "qorud"))

# A GLib critical in any program a test starts (qorud, qoru, the bridge) is a fault of ours: it
# aborts the program, so that the test sees it. A shared signal closure refused its 256th handler
# with a critical, logged and otherwise unseen, until 1,000 connections aborted qorud here.
os.environ.setdefault("G_DEBUG", "fatal-criticals")

# Generous for a loaded CI machine; a passing test waits only as long as the daemon needs.
DEADLINE = 10.0

# A daemon on a port of its own that serves only the events a test writes to its standard input.
EVENTS_DAEMON = ("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--events", "-")

# The upgrade request of a raw socket to the daemon's default path.
UPGRADE_REQUEST = ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


class Daemon:
    """One qorud process. Events written with send_events reach it on standard input when it was
    started with --events -."""

    def __init__(self, args, tmpdir, preexec_fn=None, env=None):
        self.args = list(args)
        self.stderr_path = os.path.join(tmpdir, "qorud-%d.stderr" % id(self))
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([QORUD, *self.args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr, preexec_fn=preexec_fn, env=env)
        self.first_line = self._read_line()
        prefix = "listening on "
        self.url = self.first_line[len(prefix):] if self.first_line.startswith(prefix) else None

    def _read_line(self):
        """The first line of standard output, or "" when the daemon ends before writing one."""
        data = b""
        deadline = time.monotonic() + DEADLINE
        with selectors.DefaultSelector() as selector:
            selector.register(self.proc.stdout, selectors.EVENT_READ)
            while b"\n" not in data:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("qorud wrote no line within %.0f s: %s" % (DEADLINE, self.stderr()))
                if not selector.select(remaining):
                    continue
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\n", 1)[0].decode()

    def send_events(self, *events):
        for ev in events:
            line = ev if isinstance(ev, str) else json.dumps(ev)
            self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def wait(self):
        return self.proc.wait(timeout=DEADLINE)

    def stop(self, sig=signal.SIGTERM):
        """Signals the daemon and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait()

    def stderr(self):
        self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for_stderr(self, text):
        """Waits until standard error holds `text`; returns all of it."""
        deadline = time.monotonic() + DEADLINE
        while text not in self.stderr():
            assert self.proc.poll() is None, "qorud ended before writing %r: %s" % (text, self.stderr())
            assert time.monotonic() < deadline, "qorud never wrote %r: %s" % (text, self.stderr())
            time.sleep(0.02)
        return self.stderr()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self.proc.stdout.close()
        self._stderr.close()


@pytest.fixture
def tmpdir_path():
    with tempfile.TemporaryDirectory(prefix="qorud-test-") as path:
        yield path


@pytest.fixture
def qorud(tmpdir_path):
    """Starts qorud with the given arguments; every daemon still running at the end of the test
    must stop cleanly on SIGTERM."""
    daemons = []

    def start(*args, preexec_fn=None, env=None):
        daemon = Daemon(args, tmpdir_path, preexec_fn, env)
        daemons.append(daemon)
        return daemon

    yield start

    failures = []
    for daemon in daemons:
        if daemon.proc.poll() is None:
            status = daemon.stop()
            if status != 0:
                failures.append("qorud %s exited with %s: %s" % (daemon.args, status, daemon.stderr()))
        daemon.kill()
    assert not failures, "\n".join(failures)


@pytest.fixture
def certificate(tmpdir_path):
    """A self-signed certificate for 127.0.0.1 and localhost: (certificate file, key file)."""
    cert = os.path.join(tmpdir_path, "server.crt")
    key = os.path.join(tmpdir_path, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True, timeout=DEADLINE)
    return cert, key


class Peer:
    """A JSON-RPC peer on one WebSocket connection. Messages that are not the answer being
    waited for (notifications, mostly) are kept in order in `inbox`."""

    def __init__(self, ws):
        self.ws = ws
        self.inbox = []
        self._next_id = 0

    async def receive(self):
        return json.loads(await asyncio.wait_for(self.ws.recv(), DEADLINE))

    async def send(self, message):
        await self.ws.send(message if isinstance(message, str) else json.dumps(message))

    async def answer(self, request_id):
        """Waits for the answer with `request_id`, keeping whatever comes before it."""
        while True:
            message = await self.receive()
            if message.get("id", "absent") == request_id and ("result" in message or "error" in message):
                return message
            self.inbox.append(message)

    async def call(self, method, params=None):
        """Sends a request with a new id and returns its answer."""
        self._next_id += 1
        request = {"jsonrpc": "2.0", "id": self._next_id, "method": method}
        if params is not None:
            request["params"] = params
        await self.send(request)
        return await self.answer(self._next_id)

    async def result(self, method, params=None):
        answer = await self.call(method, params)
        assert "result" in answer, answer
        return answer["result"]

    async def notification(self):
        """The next message that is a JSON-RPC notification (no id)."""
        message = self.inbox.pop(0) if self.inbox else await self.receive()
        assert "id" not in message, message
        return message


def connect(url, **kwargs):
    """A connection to a qorud URL: ws://, wss:// or unix:SOCKET:PATH."""
    if url.startswith("unix:"):
        socket_path, path = url[len("unix:"):].rsplit(":", 1)
        return websockets.unix_connect(socket_path, "ws://localhost" + path, **kwargs)
    return websockets.connect(url, **kwargs)


def host_port(url):
    """(host, port) of a ws:// or wss:// URL, for a raw socket to the daemon."""
    host, port = url.split("://", 1)[1].split("/", 1)[0].rsplit(":", 1)
    return host, int(port)


def raw_connection(address, tls=False):
    """A new socket to (host, port); with `tls`, wrapped in TLS without a check of the certificate."""
    raw = socket.create_connection(address, timeout=DEADLINE)
    if not tls:
        return raw
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(raw)


def property_event(topic, source, token, state, deleted=False, time=None, state_key="LogicalState"):
    """A property event of `topic` for qorud's --events input: source item `source` is `token`,
    its state item `state_key` is `state`; `deleted` makes it the instance's DELETED event."""
    ev = {"topic": topic,
          "keys": [{"name": source, "value": token, "tags": ["onvif-source"]},
                   {"name": state_key, "value": state, "tags": ["onvif-data", "property-state"]}],
          "property": True}
    if deleted:
        ev["tags"] = ["onvif-delete"]
    if time:
        ev["time"] = time
    return ev


def _status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def peak_memory_kib(pid):
    """The peak resident memory of process `pid` (VmHWM), in KiB."""
    return _status_kib(pid, "VmHWM")


def resident_memory_kib(pid):
    """The resident memory of process `pid` now (VmRSS), in KiB."""
    return _status_kib(pid, "VmRSS")


def run(coroutine):
    """Runs one test's conversation, with a deadline for the whole of it."""
    return asyncio.run(asyncio.wait_for(coroutine, 3 * DEADLINE))
