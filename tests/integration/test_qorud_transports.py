"""qorud's listening forms (Unix socket, wss://), its failures to listen and its shutdown."""

import asyncio
import os
import resource
import socket
import signal
import ssl

import pytest

from conftest import Peer, connect, host_port, run

RELAY = {"topic": "tns1:Device/tns1:Trigger/tns1:Relay",
         "keys": [{"name": "RelayToken", "value": "1", "tags": ["onvif-source"]}], "property": True}
RELAY_NOTE = {"topic": "tns1:Device/Trigger/Relay", "property": "CHANGED",
              "data": {"Source": {"SimpleItem": [{"Name": "RelayToken", "Value": "1"}]}}}


async def subscribe_and_receive(daemon, url, **connect_args):
    async with connect(url, **connect_args) as ws:
        peer = Peer(ws)
        supported = await peer.result("getSupported")
        await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay"]})
        daemon.send_events(RELAY)
        return supported, (await peer.notification())["params"]["notifications"]


def test_unix_socket(qorud, tmpdir_path):
    socket_path = os.path.join(tmpdir_path, "qoru.sock")
    daemon = qorud("--listen", socket_path, "--path", "/events", "--simulate", "0", "--events", "-")
    assert daemon.url == "unix:%s:/events" % socket_path

    supported, notes = run(subscribe_and_receive(daemon, daemon.url))
    assert supported["functions"] == ["qoru:notify"]
    assert notes == [RELAY_NOTE]

    assert daemon.stop() == 0
    assert not os.path.exists(socket_path)


def test_wss_with_a_certificate_made_now(qorud, certificate):
    cert, key = certificate
    daemon = qorud("--listen", "wss://127.0.0.1:0", "--cert", cert, "--key", key, "--simulate", "0",
                   "--events", "-")
    assert daemon.url.startswith("wss://127.0.0.1:") and daemon.url.endswith("/ws")

    context = ssl.create_default_context(cafile=cert)
    supported, notes = run(subscribe_and_receive(daemon, daemon.url, ssl=context))
    assert "infos" in supported
    assert notes == [RELAY_NOTE]


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not has_ipv6_loopback(), reason="this machine has no IPv6 loopback")
@pytest.mark.parametrize("address, options, ipv4_served", [
    ("ws://[::1]:0", (), False),
    # Every interface without credentials is --allow-anonymous's to allow.
    ("ws://[::]:0", ("--allow-anonymous",), True),
    ("http://[::]:0", ("--ipv6-only", "--allow-anonymous"), False),
    ("wss://[::1]:0", (), False),
])
def test_ipv6_serves_ipv6_clients_and_on_every_address_ipv4_ones_too(qorud, certificate, address, options,
                                                                       ipv4_served):
    cert, key = certificate
    tls = ("--cert", cert, "--key", key) if address.startswith("wss") else ()
    daemon = qorud("--listen", address, *options, *tls, "--simulate", "0", "--events", "-")
    host = address.split("//")[1].rsplit(":", 1)[0]
    scheme = "wss" if tls else "ws"
    port = int(daemon.url.rsplit(":", 1)[1].split("/")[0])
    assert daemon.url == "%s://%s:%d/ws" % (scheme, host, port), daemon.first_line

    connect_args = {}
    if tls:
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False  # the test certificate names 127.0.0.1 and localhost
        connect_args["ssl"] = context
    _, notes = run(subscribe_and_receive(daemon, "%s://[::1]:%d/ws" % (scheme, port), **connect_args))
    assert notes == [RELAY_NOTE]
    assert "connection 1 opened from [::1]:" in daemon.wait_for_stderr("connection 1 opened")

    ipv4 = "%s://127.0.0.1:%d/ws" % (scheme, port)
    if ipv4_served:
        _, notes = run(subscribe_and_receive(daemon, ipv4, **connect_args))
        assert notes == [RELAY_NOTE]
        # A client of the IPv4 family is named by its IPv4 address, not as mapped into IPv6.
        assert "connection 2 opened from 127.0.0.1:" in daemon.wait_for_stderr("connection 2 opened")
    else:
        with pytest.raises(OSError):
            run(subscribe_and_receive(daemon, ipv4, **connect_args))


def test_plain_websocket_path_is_the_one_given(qorud):
    daemon = qorud("--listen", "http://127.0.0.1:0", "--path", "/api/qoru", "--simulate", "0")
    assert daemon.url.startswith("ws://127.0.0.1:") and daemon.url.endswith("/api/qoru")

    async def conversation():
        async with connect(daemon.url) as ws:
            return await Peer(ws).result("getSupported")

    assert run(conversation())["functions"] == ["qoru:notify"]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_shuts_down_with_connections_open(qorud, sig):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "50")

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            await peer.result("subscribe", {"topics": ["*"]})
            await peer.notification()
            assert daemon.stop(sig) == 0
            # The daemon closed the connection on its way out.
            await ws.wait_closed()

    run(conversation())


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_as_soon_as_it_listens_shuts_down_cleanly(qorud, sig):
    # A supervisor may signal the moment it has read the listening line.
    for _ in range(5):
        assert qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0").stop(sig) == 0


def test_exit_1_with_a_reason_when_nothing_listens(qorud, tmpdir_path, certificate):
    first = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0")
    taken = first.url[:-len("/ws")]
    cert, key = certificate
    not_a_directory = os.path.join(tmpdir_path, "file")
    open(not_a_directory, "w").close()

    cases = [
        (("--listen", taken), "Cannot listen on " + taken),
        (("--listen", os.path.join(not_a_directory, "qoru.sock")), "qoru.sock"),
        (("--listen", "wss://127.0.0.1:0"), "--cert and --key"),
        (("--listen", "wss://127.0.0.1:0", "--cert", key, "--key", cert), "wss://127.0.0.1:0"),
    ]
    for args, reason in cases:
        daemon = qorud(*args, "--simulate", "0")
        assert daemon.first_line == "", args
        assert daemon.wait() == 1, args
        assert reason in daemon.stderr(), (args, daemon.stderr())


def test_bad_options_are_usage_errors(qorud, tmpdir_path):
    missing = os.path.join(tmpdir_path, "missing.json")
    for args, status in [(("--simulate", "fast"), 2), (("--cert", "x.pem"), 2), (("--bogus",), 2),
                         (("--catalog", missing), 1), (("--events", missing), 1)]:
        daemon = qorud("--listen", "ws://127.0.0.1:0", *args)
        assert daemon.first_line == "", args
        assert daemon.wait() == status, (args, daemon.stderr())
        assert daemon.stderr().startswith("qorud: "), (args, daemon.stderr())


def socket_flags(pid):
    """The open-file flags of every socket descriptor of process `pid`."""
    flags = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if not os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                for line in info:
                    if line.startswith("flags:"):
                        flags[int(fd)] = int(line.split()[1], 8)
        except FileNotFoundError:
            pass
    return flags


@pytest.mark.parametrize("form", ["tcp", "unix"])
def test_listening_and_accepted_sockets_are_close_on_exec(qorud, tmpdir_path, form):
    # A program that the host starts must not inherit a socket of the service.
    address = "ws://127.0.0.1:0" if form == "tcp" else os.path.join(tmpdir_path, "qoru.sock")
    daemon = qorud("--listen", address, "--simulate", "0")

    async def conversation():
        async with connect(daemon.url) as ws:
            await Peer(ws).result("getSupported")
            return socket_flags(daemon.proc.pid)

    flags = run(conversation())
    assert len(flags) >= 2, flags
    assert all(f & os.O_CLOEXEC for f in flags.values()), {fd: oct(f) for fd, f in flags.items()}


def test_a_failed_socket_call_is_reported(qorud):
    # With descriptors only for what qorud opens before it listens, socket() is the call that
    # fails; the smallest limit at which qorud gets that far must say so.
    for limit in range(4, 64):
        def low_limit(limit=limit):
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", preexec_fn=low_limit)
        assert daemon.url is None, "listening with %d descriptors and no socket() failure seen" % limit
        daemon.wait()
        if "Cannot listen on ws://127.0.0.1:0: Too many open files" in daemon.stderr():
            assert daemon.proc.returncode == 1
            return
    raise AssertionError("qorud never got as far as socket()")


def test_a_slow_wss_reader_receives_every_notification_intact(qorud, certificate):
    # The reader takes far less than qorud writes (a small receive buffer, one message queued), so
    # TLS records wait for the socket over and over; every byte must still arrive, in order.
    cert, key = certificate
    daemon = qorud("--listen", "wss://127.0.0.1:0", "--cert", cert, "--key", key, "--simulate", "0",
                   "--events", "-", "--max-send-backlog", "0")
    count, value = 1500, "v" * 8000

    async def conversation():
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(host_port(daemon.url))
        context = ssl.create_default_context(cafile=cert)
        async with connect(daemon.url, ssl=context, sock=s, server_hostname="127.0.0.1", max_queue=1,
                           max_size=None) as ws:
            peer = Peer(ws)
            await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay"]})
            await asyncio.to_thread(daemon.send_events, *[
                dict(RELAY, keys=[{"name": "RelayToken", "value": "%d-%s" % (i, value), "tags": ["onvif-source"]}])
                for i in range(count)])
            tokens = []
            for _ in range(count):
                note = (await peer.notification())["params"]["notifications"][0]
                tokens.append(note["data"]["Source"]["SimpleItem"][0]["Value"])
            return tokens

    assert run(conversation()) == ["%d-%s" % (i, value) for i in range(count)]
