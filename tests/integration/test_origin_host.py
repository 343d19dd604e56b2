"""The Origin and Host checks of qorud, row by row on raw sockets: a browser page may open the
WebSocket only from qorud's own page origins (or an --allow-origin entry), compared exactly, and
every request, the page's and the WebSocket's, must name the device by its address, localhost or a
--server-name. DNS rebinding (a foreign name made to point at the device) sends a Host and an Origin
of its own name, which are both refused."""

import socket
import time

from conftest import DEADLINE, host_port, raw_connection

ALLOWED = "https://console.example:8443"


def status_of(address, request, tls=False):
    """The status code of the response to `request` (bytes), read from a new connection."""
    with raw_connection(address, tls) as raw:
        raw.sendall(request)
        head = b""
        deadline = time.monotonic() + DEADLINE
        while b"\r\n\r\n" not in head:
            assert time.monotonic() < deadline, head
            chunk = raw.recv(4096)
            if not chunk:
                break
            head += chunk
    assert head.startswith(b"HTTP/1."), head
    return int(head.split(b" ", 2)[1])


def upgrade(headers):
    """An upgrade request on /ws with the given header lines (each "Name: value")."""
    lines = ["GET /ws HTTP/1.1", *headers, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def page(headers, version="1.1"):
    return ("\r\n".join(["GET / HTTP/" + version, *headers]) + "\r\n\r\n").encode()


def test_origin_and_host_rows(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--server-name", "camera.local",
                   "--allow-origin", ALLOWED)
    address = host_port(daemon.url)
    p = address[1]
    rows = [
        # (description, request, status)
        ("no Origin: a program", upgrade(["Host: 127.0.0.1:%d" % p]), 101),
        ("qorud's page at its address", upgrade(["Host: 127.0.0.1:%d" % p, "Origin: http://127.0.0.1:%d" % p]), 101),
        ("qorud's page at localhost", upgrade(["Host: localhost:%d" % p, "Origin: http://localhost:%d" % p]), 101),
        ("qorud's page at a server name",
         upgrade(["Host: camera.local:%d" % p, "Origin: http://camera.local:%d" % p]), 101),
        ("an allowed origin", upgrade(["Host: 127.0.0.1:%d" % p, "Origin: " + ALLOWED]), 101),
        ("DNS rebinding: a foreign name for the device",
         upgrade(["Host: evil.example:%d" % p, "Origin: http://evil.example:%d" % p]), 421),
        ("a foreign page", upgrade(["Host: 127.0.0.1:%d" % p, "Origin: http://evil.example:%d" % p]), 403),
        ("https for qorud's http page", upgrade(["Host: 127.0.0.1:%d" % p, "Origin: https://127.0.0.1:%d" % p]), 403),
        ("ws is no page's origin", upgrade(["Host: 127.0.0.1:%d" % p, "Origin: ws://127.0.0.1:%d" % p]), 403),
        ("no port in Host nor Origin", upgrade(["Host: 127.0.0.1", "Origin: http://127.0.0.1"]), 403),
        ("port 80 written out", upgrade(["Host: 127.0.0.1", "Origin: http://127.0.0.1:80"]), 403),
        ("IPv6 loopback cannot be the IPv4 listener's page",
         upgrade(["Host: 127.0.0.1:%d" % p, "Origin: http://[::1]:%d" % p]), 403),
        ("an origin's port with a leading 0", upgrade(["Host: 127.0.0.1:%d" % p, "Origin: http://127.0.0.1:0%d" % p]),
         403),
        ("an origin's port with a sign", upgrade(["Host: 127.0.0.1:%d" % p, "Origin: http://127.0.0.1:+%d" % p]), 403),
        ("a Host port with a leading 0", upgrade(["Host: 127.0.0.1:0%d" % p]), 421),
        ("a Host port with a sign", upgrade(["Host: 127.0.0.1:+%d" % p]), 421),
        ("two Origins, the foreign one first",
         upgrade(["Host: 127.0.0.1:%d" % p, "Origin: http://evil.example", "Origin: http://127.0.0.1:%d" % p]), 403),
        ("two Origins, the own one first",
         upgrade(["Host: 127.0.0.1:%d" % p, "Origin: http://127.0.0.1:%d" % p, "Origin: http://evil.example"]), 403),
        ("an allowed origin with a trailing slash", upgrade(["Host: 127.0.0.1:%d" % p, "Origin: " + ALLOWED + "/"]),
         403),
        ("an own origin with a path", upgrade(["Host: 127.0.0.1:%d" % p, "Origin: http://127.0.0.1:%d/ws" % p]), 403),
        ("a sandboxed page", upgrade(["Host: 127.0.0.1:%d" % p, "Origin: null"]), 403),
        ("the page at its address", page(["Host: 127.0.0.1:%d" % p]), 200),
        ("the page at localhost", page(["Host: localhost:%d" % p]), 200),
        ("the page at a server name", page(["Host: Camera.Local:%d" % p]), 200),
        ("the page under a rebound name", page(["Host: evil.example:%d" % p]), 421),
        ("the page with a Host port with a sign", page(["Host: 127.0.0.1:+%d" % p]), 421),
        ("the page without Host", page([]), 400),
        ("the page without Host in HTTP/1.0", page([], "1.0"), 400),
        ("the page with two Hosts", page(["Host: 127.0.0.1:%d" % p, "Host: evil.example"]), 400),
    ]
    for description, request, status in rows:
        assert status_of(address, request) == status, description
    errors = daemon.wait_for_stderr("host 'evil.example:%d' not in server-names, refused with 421" % p)
    assert "origin 'http://evil.example:%d' not in allowed-origins, refused with 403" % p in errors


def test_origin_of_a_tls_listener_is_https(qorud, certificate):
    cert, key = certificate
    daemon = qorud("--listen", "wss://127.0.0.1:0", "--cert", cert, "--key", key, "--simulate", "0")
    address = host_port(daemon.url)
    p = address[1]
    rows = [
        ("the https page", upgrade(["Host: localhost:%d" % p, "Origin: https://localhost:%d" % p]), 101),
        ("http for an https page", upgrade(["Host: localhost:%d" % p, "Origin: http://localhost:%d" % p]), 403),
        ("the page under a rebound name", page(["Host: evil.example:%d" % p]), 421),
    ]
    for description, request, status in rows:
        assert status_of(address, request, tls=True) == status, description


def test_the_unix_socket_checks_the_host_too(qorud, tmpdir_path):
    """A proxy in front of the Unix socket may pass any Host on: a local client names localhost."""
    path = tmpdir_path + "/qoru.sock"
    daemon = qorud("--listen", path, "--simulate", "0")
    for host, status in [("localhost", 101), ("evil.example", 421)]:
        with socket.socket(socket.AF_UNIX) as raw:
            raw.settimeout(DEADLINE)
            raw.connect(path)
            raw.sendall(upgrade(["Host: " + host]))
            head = raw.recv(4096)
        assert int(head.split(b" ", 2)[1]) == status, (host, head, daemon.stderr())
