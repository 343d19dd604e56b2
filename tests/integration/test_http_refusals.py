"""What qorud answers to requests it does not serve, on raw sockets: each row the bytes sent and the
status line expected, at once (the daemon's handshake time-out is a minute, far past the wait for an
answer, so an answer that only the time-out would bring fails the row), then the end of the
connection; TLS 1.0 and 1.1 refused and 1.2 and 1.3 accepted (openssl s_client); a TLS ClientHello
on a plain port answered with 400."""

import shutil
import socket
import ssl
import subprocess
import time

import pytest

from conftest import DEADLINE, host_port, raw_connection

# Far past DEADLINE: an answer that waits for it never comes in time.
SLOW_TIMEOUT = ("--handshake-timeout", "60")

KEY = "dGhlIHNhbXBsZSBub25jZQ=="
UPGRADE = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
           % KEY)


def client_hello():
    """The first flight of a real TLS client."""
    context = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    return outgoing.read()


def answer(address, data, tls=False):
    """The status line that `data` is answered with, once the connection has ended (b"" if none)."""
    s = raw_connection(address, tls)
    with s:
        try:
            s.sendall(data)
        except ConnectionError:
            pass  # refused before all of it was taken; the answer is still there to read
        received = b""
        deadline = time.monotonic() + DEADLINE
        while True:
            assert time.monotonic() < deadline, received
            try:
                chunk = s.recv(65536)
            except (ConnectionError, ssl.SSLEOFError):
                break
            if not chunk:
                break
            received += chunk
            if received.startswith(b"HTTP/1.1 101"):
                break
    return received.split(b"\r\n", 1)[0]


def rows(port):
    host = "Host: 127.0.0.1:%d\r\n" % port
    return [
        # (description, bytes sent, status line expected)
        ("a header line of 100 KiB", "GET / HTTP/1.1\r\n" + host + "X-A: " + "a" * 100 * 1024 + "\r\n\r\n",
         "431 Request Header Fields Too Large"),
        ("10,000 headers", "GET / HTTP/1.1\r\n" + host + "X-A: b\r\n" * 10000 + "\r\n",
         "431 Request Header Fields Too Large"),
        ("101 header lines", "GET / HTTP/1.1\r\n" + host + "X-A: b\r\n" * 100 + "\r\n",
         "431 Request Header Fields Too Large"),
        ("a URL of 100 KiB", "GET /" + "a" * 100 * 1024 + " HTTP/1.1\r\n" + host + "\r\n", "414 Request-URI Too Long"),
        ("two different Content-Length values",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "400 Bad Request"),
        ("Content-Length -1", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", "400 Bad Request"),
        ("Content-Length 1e18", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1e18\r\n\r\n", "400 Bad Request"),
        ("Content-Length of 19 digits",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 1000000000000000000\r\n\r\n", "400 Bad Request"),
        ("a chunked GET", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "400 Bad Request"),
        ("a chunked upgrade", "GET /ws HTTP/1.1\r\n" + host + UPGRADE + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "400 Bad Request"),
        ("two Sec-WebSocket-Key", "GET /ws HTTP/1.1\r\n" + host + UPGRADE + "Sec-WebSocket-Key: %s\r\n\r\n" % KEY,
         "400 Bad Request"),
        ("an upgrade with a body", "GET /ws HTTP/1.1\r\n" + host + UPGRADE + "Content-Length: 5\r\n\r\nhello",
         "400 Bad Request"),
        ("an encoded NUL in the path", "GET /index.html%00.txt HTTP/1.1\r\n" + host + "\r\n", "400 Bad Request"),
        ("a NUL in the path", "GET /index.html\0.txt HTTP/1.1\r\n" + host + "\r\n", "400 Bad Request"),
        ("a body over max-request-body", "POST / HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n",
         "413 Request Entity Too Large"),
        ("a chunked POST", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "413 Request Entity Too Large"),
        ("a body within max-request-body", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello",
         "405 Method Not Allowed"),
        ("the page", "GET / HTTP/1.1\r\n" + host + "\r\n", "200 OK"),
        ("the upgrade", "GET /ws HTTP/1.1\r\n" + host + UPGRADE + "\r\n", "101 Switching Protocols"),
        ("an upgrade with an empty body", "GET /ws HTTP/1.1\r\n" + host + UPGRADE + "Content-Length: 0\r\n\r\n",
         "101 Switching Protocols"),
    ]


def test_http_rows_are_answered_with_their_status(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", *SLOW_TIMEOUT)
    address = host_port(daemon.url)
    for description, data, status in rows(address[1]):
        assert answer(address, data.encode("latin-1")) == b"HTTP/1.1 " + status.encode(), description
    errors = daemon.stderr()
    assert "request head over max-header-bytes (16384), refused with 431" in errors
    assert "request header lines over max-header-count (100), refused with 431" in errors
    assert "request target over max-url-length (8192), refused with 414" in errors
    assert "bad request (two different Content-Length values), refused with 400" in errors


def test_http_rows_over_tls(qorud, certificate):
    cert, key = certificate
    daemon = qorud("--listen", "wss://127.0.0.1:0", "--cert", cert, "--key", key, "--simulate", "0", *SLOW_TIMEOUT)
    address = host_port(daemon.url)
    for description, data, status in rows(address[1]):
        assert answer(address, data.encode("latin-1"), tls=True) == b"HTTP/1.1 " + status.encode(), description


def test_http_bounds_follow_their_options(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--max-header-bytes", "200",
                   "--max-header-count", "3", "--max-url-length", "10", *SLOW_TIMEOUT)
    address = host_port(daemon.url)
    host = "Host: 127.0.0.1\r\n"
    for data, status in [
        ("GET /012345678 HTTP/1.1\r\n" + host + "\r\n", "404 Not Found"),
        ("GET /0123456789 HTTP/1.1\r\n" + host + "\r\n", "414 Request-URI Too Long"),
        ("GET / HTTP/1.1\r\n" + host + "X-A: b\r\nX-A: b\r\n\r\n", "200 OK"),
        ("GET / HTTP/1.1\r\n" + host + "X-A: b\r\nX-A: b\r\nX-A: b\r\n\r\n", "431 Request Header Fields Too Large"),
        ("GET / HTTP/1.1\r\n" + host + "X-A: " + "a" * 200 + "\r\n\r\n", "431 Request Header Fields Too Large"),
    ]:
        assert answer(address, data.encode()) == b"HTTP/1.1 " + status.encode(), data


def test_a_tls_client_hello_on_a_plain_port_is_answered_at_once(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", *SLOW_TIMEOUT)
    address = host_port(daemon.url)
    assert answer(address, client_hello()) == b"HTTP/1.1 400 Bad Request"
    # A TLS client learns at once that this is no TLS server.
    with socket.create_connection(address, timeout=DEADLINE) as s:
        with pytest.raises(ssl.SSLError):
            ssl.create_default_context().wrap_socket(s, server_hostname="localhost")
    assert "bad request (a TLS handshake on a plain port), refused with 400" in daemon.stderr()


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl")
def test_tls_versions(qorud, certificate):
    cert, key = certificate
    daemon = qorud("--listen", "wss://127.0.0.1:0", "--cert", cert, "--key", key, "--simulate", "0")
    host, port = host_port(daemon.url)
    for option, accepted in [("-tls1", False), ("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)]:
        # OpenSSL's own default security level refuses TLS 1.0 and 1.1 already; level 0 offers them.
        done = subprocess.run(["openssl", "s_client", "-connect", "%s:%d" % (host, port), option,
                               "-cipher", "DEFAULT@SECLEVEL=0"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=DEADLINE)
        output = done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")
        negotiated = "Cipher is (NONE)" not in output and "Cipher is " in output
        assert negotiated == accepted, (option, output)
        if not accepted:
            assert "protocol version" in output, (option, output)
