"""What no peer may do to qorud: hold connections open with half a handshake, shut other clients out
with TLS handshakes that never end, take every descriptor, or keep the daemon from stopping. Each
case runs a well-behaved client beside the misbehaving peers; peers are raw sockets where a
WebSocket client would not misbehave."""

import asyncio
import os
import re
import resource
import signal
import socket
import ssl
import stat
import time

import pytest

from conftest import DEADLINE, UPGRADE_REQUEST, Peer, connect, host_port, peak_memory_kib, run


def raw_connections(url, count, first_bytes=b""):
    """`count` TCP connections to the daemon at `url`, each sending `first_bytes` and then nothing."""
    peers = []
    for _ in range(count):
        s = socket.create_connection(host_port(url), timeout=DEADLINE)
        if first_bytes:
            s.sendall(first_bytes)
        s.setblocking(False)
        peers.append(s)
    return peers


def client_hello():
    """The first flight of a TLS client: what a peer sends before it goes silent."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def is_closed(s):
    """Whether the daemon has closed raw connection `s` (what it sent before is read and dropped)."""
    try:
        while True:
            if not s.recv(65536):
                return True
    except BlockingIOError:
        return False
    except ConnectionError:
        return True


def has_answered(s):
    """Whether the daemon has sent something on raw connection `s` (it stays unread)."""
    try:
        return bool(s.recv(1, socket.MSG_PEEK))
    except BlockingIOError:
        return False


def wait_until(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("no %s within %.0f s" % (what, deadline))
        time.sleep(0.02)


def logged(daemon, what):
    """How many connections a log line of `what` covers: its own lines and the summed-up rest."""
    text = daemon.stderr()
    lines = text.count(what)
    summed = sum(int(n) for n in re.findall(r"(\d+) more connections were refused or closed", text))
    return lines, summed


async def served(url, **connect_args):
    """The time a new client takes to connect and have a getSupported answer."""
    start = time.monotonic()
    async with connect(url, **connect_args) as ws:
        assert "functions" in await Peer(ws).result("getSupported")
    return time.monotonic() - start


def test_half_request_heads_are_closed_after_the_handshake_timeout(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--handshake-timeout", "1")
    half_heads = raw_connections(daemon.url, 40, UPGRADE_REQUEST[:40])
    silent = raw_connections(daemon.url, 5)

    async def conversation():
        # A client that finishes its upgrade in time stays, also past the time-out.
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            await peer.result("getSupported")
            await asyncio.to_thread(wait_until, lambda: all(is_closed(s) for s in half_heads + silent),
                                    "close of every half handshake")
            return await peer.result("getSupported")

    try:
        assert "functions" in run(conversation())
    finally:
        for s in half_heads + silent:
            s.close()
    wait_until(lambda: sum(logged(daemon, "handshake not complete within handshake-timeout")) == 45,
               "log of 45 time-outs")
    lines, _ = logged(daemon, "handshake not complete within handshake-timeout")
    assert lines <= 20, daemon.stderr()  # rate-limited: the rest is summed up
    assert "Connection from 127.0.0.1:" in daemon.stderr()


@pytest.mark.parametrize("head", [
    b"POST /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n",
    b"POST /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000\r\n",
], ids=["content-length", "chunked"])
def test_a_request_body_over_max_request_body_is_not_read(qorud, head):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0")
    before = peak_memory_kib(daemon.proc.pid)
    s = socket.create_connection(host_port(daemon.url), timeout=DEADLINE)
    s.sendall(head)
    sent, chunk = 0, b"x" * 65536
    try:
        while sent < 64 * 1024 * 1024:
            s.sendall(chunk)
            sent += len(chunk)
    except (ConnectionError, socket.timeout):
        pass
    finally:
        s.close()
    assert sent < 64 * 1024 * 1024, "qorud read a body of %d bytes" % sent
    growth = peak_memory_kib(daemon.proc.pid) - before
    assert growth < 4096, "qorud grew by %d KiB" % growth
    assert "request body over max-request-body, refused with 413" in daemon.stderr()
    assert run(served(daemon.url)) < DEADLINE


@pytest.mark.parametrize("length, refused", [(100, True), (16, False)])
def test_max_request_body_is_qoruds_to_set(qorud, length, refused):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--max-request-body", "16")
    with socket.create_connection(host_port(daemon.url), timeout=DEADLINE) as s:
        s.sendall(b"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % length + b"x" * length)
        status = s.recv(4096).split(b"\r\n", 1)[0]
    assert (status == b"HTTP/1.1 413 Request Entity Too Large") == refused, status


def test_silent_tls_hellos_do_not_shut_out_a_new_client(qorud, certificate):
    cert, key = certificate
    daemon = qorud("--listen", "wss://127.0.0.1:0", "--cert", cert, "--key", key, "--simulate", "0",
                   "--handshake-timeout", "30")
    hellos = raw_connections(daemon.url, 150, client_hello())
    context = ssl.create_default_context(cafile=cert)
    try:
        # Every hello is answered (the daemon has read it) before the new client comes.
        wait_until(lambda: all(has_answered(s) for s in hellos), "answer to every hello")
        took = run(served(daemon.url, ssl=context))
        print("served in %.3f s" % took)
        assert took < 2.0, "a new wss client waited %.1f s beside 150 silent TLS handshakes" % took
        assert not any(is_closed(s) for s in hellos)
    finally:
        for s in hellos:
            s.close()


def test_silent_tls_hellos_are_closed_after_the_handshake_timeout(qorud, certificate):
    cert, key = certificate
    daemon = qorud("--listen", "wss://127.0.0.1:0", "--cert", cert, "--key", key, "--simulate", "0",
                   "--handshake-timeout", "1")
    hellos = raw_connections(daemon.url, 20, client_hello())
    try:
        wait_until(lambda: all(is_closed(s) for s in hellos), "close of every silent TLS handshake")
    finally:
        for s in hellos:
            s.close()
    assert "handshake not complete within handshake-timeout" in daemon.stderr()
    assert run(served(daemon.url, ssl=ssl.create_default_context(cafile=cert))) < DEADLINE


def test_connections_past_max_connections_are_refused_at_once(qorud):
    # All from one address: max-connections-per-peer is off, so that max-connections is what acts.
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--max-connections", "3",
                   "--max-connections-per-peer", "0")

    async def conversation():
        async with connect(daemon.url) as a, connect(daemon.url) as b, connect(daemon.url) as c:
            for ws in (a, b, c):
                await Peer(ws).result("getSupported")
            refused = await asyncio.to_thread(raw_connections, daemon.url, 1, UPGRADE_REQUEST)
            answer = await asyncio.to_thread(read_all, refused[0])
            refused[0].close()
        # The three are gone: a new client is served again.
        return answer, await served_after_closes(daemon.url)

    answer, took = run(conversation())
    assert answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), answer
    assert took < DEADLINE
    assert "connections at max-connections, refused" in daemon.stderr()


def read_all(s):
    s.setblocking(True)
    s.settimeout(DEADLINE)
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except ConnectionError:
        pass
    return data


async def served_after_closes(url):
    """A new client is served once the daemon has seen earlier connections close (with a deadline)."""
    end = time.monotonic() + DEADLINE
    while True:
        try:
            return await served(url)
        except Exception:
            if time.monotonic() > end:
                raise
            await asyncio.sleep(0.05)


def test_running_out_of_descriptors_pauses_accepting_and_it_resumes(qorud):
    limit = 64

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    # No connection limit, so that accept itself runs out of descriptors.
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--max-connections", "0",
                   preexec_fn=few_descriptors)
    peers = raw_connections(daemon.url, limit + 20)
    try:
        daemon.wait_for_stderr("Cannot accept connections: Too many open files")
    finally:
        for s in peers:
            s.close()
    # The listening socket is still served once the peers are gone.
    assert run(served_after_closes(daemon.url)) < DEADLINE
    daemon.wait_for_stderr("Accepting connections again")


@pytest.mark.parametrize("form", ["ws", "wss"])
def test_sigterm_ends_qorud_within_two_seconds_whatever_its_peers_do(qorud, certificate, form):
    cert, key = certificate
    tls = ("--cert", cert, "--key", key) if form == "wss" else ()
    daemon = qorud("--listen", form + "://127.0.0.1:0", *tls, "--simulate", "100")
    context = ssl.create_default_context(cafile=cert) if form == "wss" else None
    stuck = raw_connections(daemon.url, 50, client_hello() if form == "wss" else UPGRADE_REQUEST[:40])

    async def conversation():
        async with connect(daemon.url, ssl=context) as ws:
            peer = Peer(ws)
            await peer.result("subscribe", {"topics": ["*"]})
            await peer.notification()
            start = time.monotonic()
            daemon.proc.send_signal(signal.SIGTERM)
            status = await asyncio.to_thread(daemon.proc.wait, DEADLINE)
            return status, time.monotonic() - start

    try:
        status, took = run(conversation())
    finally:
        for s in stuck:
            s.close()
    assert status == 0, daemon.stderr()
    assert took < 2.0, "qorud took %.1f s to stop" % took


@pytest.mark.parametrize("args, mode", [((), 0o660), (("--socket-mode", "0600"), 0o600)])
def test_the_unix_socket_mode_does_not_follow_the_umask(qorud, tmpdir_path, args, mode):
    socket_path = os.path.join(tmpdir_path, "qoru.sock")
    daemon = qorud("--listen", socket_path, "--simulate", "0", *args, preexec_fn=lambda: os.umask(0))
    assert daemon.url, daemon.stderr()
    assert stat.S_IMODE(os.stat(socket_path).st_mode) == mode
    assert run(served(daemon.url)) < DEADLINE
    # The connection's peer is named as a Unix-domain one.
    daemon.wait_for_stderr("opened from unix socket")


def test_a_request_that_is_no_upgrade_is_answered_with_connection_close(qorud):
    # The server reads one request per connection; a client that is not upgrading is told so.
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0")
    s = socket.create_connection(host_port(daemon.url), timeout=DEADLINE)
    s.sendall(b"GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = read_all(s).split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    s.close()
    assert head[0] == b"HTTP/1.1 404 Not Found" and b"Connection: close" in head, head
