"""GET /metrics during a fan-out: the counters against what the test sent and received, read with
a small parser of the Prometheus text format (so a malformed line fails too)."""

import json
import re
import socket
import ssl
import time
import urllib.request

from conftest import DEADLINE, EVENTS_DAEMON, UPGRADE_REQUEST, Peer, connect, host_port, run
from test_qorud_stream_limits import RELAY, SUBSCRIBE, RawPeer, frame

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\})? (\S+)$')


def parse(text):
    """{(name, label value): value}, checking every line's form and that each family is typed once."""
    samples, typed = {}, set()
    for line in text.splitlines():
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            name, kind = line[7:].split(" ")
            assert kind in ("counter", "gauge") and name not in typed, line
            typed.add(name)
            continue
        found = SAMPLE.match(line)
        assert found, "not a sample line: %r" % line
        name, _, label, value = found.groups()
        assert name in typed, "sample before its TYPE: %r" % line
        samples[(name, label or "")] = float(value)
    return samples


def scrape(url):
    host, port = host_port(url)
    with urllib.request.urlopen("http://%s:%d/metrics" % (host, port), timeout=DEADLINE) as response:
        assert response.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        return parse(response.read().decode())


def refused_upgrade(url, origin):
    """Sends an upgrade with `origin`; the status line the daemon answers."""
    with socket.create_connection(host_port(url), timeout=DEADLINE) as sock:
        sock.sendall(UPGRADE_REQUEST.replace(b"\r\n\r\n", b"\r\nOrigin: %s\r\n\r\n" % origin.encode()))
        return sock.recv(4096).split(b"\r\n", 1)[0]


def test_the_counters_follow_a_fan_out_a_cut_and_a_refusal(qorud):
    daemon = qorud(*EVENTS_DAEMON, "--max-send-backlog", "65536", "--allow-origin", "http://page.example:80")
    assert scrape(daemon.url)[("qoru_connections", "ws")] == 0

    # A subscriber that never reads: cut for max-send-backlog.
    stalled = RawPeer(daemon.url, receive_buffer=4096)
    stalled.send(frame(1, json.dumps(SUBSCRIBE).encode()))
    assert b'"result"' in stalled.read_frame()[1]
    assert refused_upgrade(daemon.url, "http://elsewhere.example") == b"HTTP/1.1 403 Forbidden"

    # Enough that the stalled peer's socket buffers fill and its backlog passes the bound.
    events = 12000

    async def fan_out():
        async with connect(daemon.url) as a, connect(daemon.url) as b:
            readers = [Peer(a), Peer(b)]
            for peer in readers:
                await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay"]})
            during = scrape(daemon.url)
            assert during[("qoru_connections", "ws")] == 3
            assert during[("qoru_subscriptions", "")] == 3
            received = 0
            # In batches that both readers take before the next, so only the stalled one falls behind.
            for _ in range(events // 250):
                daemon.send_events(*([json.dumps(RELAY)] * 250))
                for peer in readers:
                    for _ in range(250):
                        received += len(json.dumps(await peer.notification(), separators=(",", ":")))
            return received, scrape(daemon.url)

    received, after = run(fan_out())
    assert stalled.close_frame() == 1008
    assert after[("qoru_events_total", "")] == events
    # Every event to both readers, their two answers, and what the stalled one took before its cut.
    assert after[("qoru_notifications_sent_total", "")] >= 2 * events + 3
    # What the readers received is less than the frames that carried it (their params alone).
    assert after[("qoru_bytes_sent_total", "")] >= received
    assert after[("qoru_limit_actions_total", "max-send-backlog")] == 1
    assert after[("qoru_limit_actions_total", "max-message-size")] == 0
    assert after[("qoru_refusals_total", "allowed-origins")] == 1
    assert after[("qoru_queued_bytes", "")] >= 0
    # The closed connections leave the gauges once the daemon has seen them go.
    deadline = time.monotonic() + DEADLINE
    while scrape(daemon.url)[("qoru_connections", "ws")] != 0:
        assert time.monotonic() < deadline, "closed connections still counted"
        time.sleep(0.02)
    assert scrape(daemon.url)[("qoru_subscriptions", "")] == 0


def test_metrics_takes_only_get_and_head(qorud):
    daemon = qorud(*EVENTS_DAEMON)
    host, port = host_port(daemon.url)
    request = urllib.request.Request("http://%s:%d/metrics" % (host, port), data=b"x", method="POST")
    try:
        urllib.request.urlopen(request, timeout=DEADLINE)
        raise AssertionError("POST /metrics was answered")
    except urllib.error.HTTPError as error:
        assert error.code == 405



def test_wss_connections_are_counted_as_wss(qorud, certificate):
    """They reach the server through the TLS stream under the request head's replay."""
    cert, key = certificate
    secure = qorud("--listen", "wss://127.0.0.1:0", "--cert", cert, "--key", key, "--simulate", "0")
    context = ssl.create_default_context(cafile=cert)

    def https_scrape():
        host, port = host_port(secure.url)
        with urllib.request.urlopen("https://%s:%d/metrics" % (host, port), timeout=DEADLINE,
                                    context=context) as response:
            return parse(response.read().decode())

    async def counted():
        async with connect(secure.url, ssl=context) as ws:
            await Peer(ws).result("getSupported")
            return https_scrape()

    scraped = run(counted())
    assert (scraped[("qoru_connections", "wss")], scraped[("qoru_connections", "ws")]) == (1, 0)
