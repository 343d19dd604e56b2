"""Every healthy client at full speed, whatever the others do. Each row is a hostile crowd beside
one reader that reads everything, with events fed at 2,000 a second: the reader gets at least 95%
of them in time, another client's getSupported is answered within 200 ms, qorud's memory stays
within its bounds, and the hostile peers are cut or refused with the right code."""

import json
import os
import re
import time

import pytest

from conftest import DEADLINE, EVENTS_DAEMON
from crowd import (Feed, Flood, RawPeer, masked_frame, measure, raise_descriptor_limit, request, resident_memory_kib,
                   stalled_subscribers, upgrade)

RATE = 2000
SECONDS = 10
MAX_TOTAL_BACKLOG_MIB = 32

# The log lines of a connection cut for what it holds unsent, by whichever limit acted first.
BACKLOG_CUTS = ("max-send-backlog", "max-total-backlog", "slow-reader-backlog")


def cut_count(daemon, names):
    """Connections the log says were cut by one of the limits `names`: lines and summed-up rest."""
    text = daemon.stderr()
    lines = sum(len(re.findall(r"Connection \d+ \([^)]*\): [^\n]*%s" % re.escape(name), text)) for name in names)
    summed = 0
    for counts in re.findall(r"more connections were refused or closed in the last second \(([^)]*)\)", text):
        for name, count in re.findall(r"([\w-]+) (\d+)", counts):
            if name in names:
                summed += int(count)
    return lines + summed


def refusal_count(daemon, name):
    """Connections the log says `name` refused before they were served: lines and summed-up rest."""
    text = daemon.stderr()
    summed = sum(int(count) for counts in re.findall(r"more connections were refused or closed in the last second "
                                                     r"\(([^)]*)\)", text)
                 for found, count in re.findall(r"([\w-]+) (\d+)", counts) if found == name)
    return len(re.findall(r"Connection from \S+: [^\n]*%s" % re.escape(name), text)) + summed


def wait_until(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while not condition():
        assert time.monotonic() < end, "no %s within %.0f s" % (what, deadline)
        time.sleep(0.05)


class Stalled:
    """`count` subscribers to everything that never read, over TCP or the Unix socket."""

    def __init__(self, count):
        self.count = count

    def start(self, daemon):
        self.peers = stalled_subscribers(daemon.url, self.count)

    def check(self, daemon):
        wait_until(lambda: cut_count(daemon, BACKLOG_CUTS) >= self.count, "cut of every stalled subscriber")
        # On the wire too, for a few of them: a close frame with 1008 after what they were sent,
        # or, when the close frame was still waiting on qorud's side behind what fills the
        # socket's buffers as the close gave up (they read nothing until now), the connection's end.
        for peer in self.peers[:3]:
            code = peer.close_code()
            assert code == 1008 or (code is None and peer.ended(0.1)), code

    def stop(self):
        for peer in self.peers:
            peer.close()


class ClosedByKeepalive(Stalled):
    """Stalled subscribers that keepalive closes before the reader comes: what they held must be
    given back, so that the reader afterwards is served at full speed."""

    def start(self, daemon):
        super().start(daemon)
        feed = Feed(daemon, 100, 100 * 20, first=10 ** 6)
        feed.start()
        wait_until(lambda: cut_count(daemon, ("keepalive-interval",)) >= self.count, "keepalive close of all", 20)
        feed.join()

    def check(self, daemon):
        pass


class AnswerFlooder:
    """One connection that asks getSupported again and again and never reads the answers."""

    def start(self, daemon):
        self.peer = RawPeer(daemon.url)
        for i in range(10000):
            try:
                self.peer.send(request("getSupported", None, i))
            except (BrokenPipeError, ConnectionResetError):
                break

    def check(self, daemon):
        assert cut_count(daemon, BACKLOG_CUTS) >= 1
        # Its socket's buffers are full of answers, so the close frame waits on qorud's side; a
        # peer that reads nothing until the close is done gets the end of the connection (or a
        # reset, its requests being unread) instead: the log says the code.
        assert self.peer.ended()

    def stop(self):
        self.peer.close()


class ManyTopics:
    """Connections that each subscribe with 25,000 topics (some 900 KB): refused, and what they
    asked for costs the others nothing."""

    def __init__(self, count):
        self.count = count

    def start(self, daemon):
        topics = ["tns1:Device/tns1:Level%d" % i for i in range(25000)]
        self.peers = [RawPeer(daemon.url) for _ in range(self.count)]
        for peer in self.peers:
            peer.send(request("subscribe", {"topics": topics}))
        self.answers = [json.loads(peer.read_text()) for peer in self.peers]

    def check(self, daemon):
        for answer in self.answers:
            assert answer["error"]["code"] == -32602, answer
            assert "max-subscription-alternatives" in answer["error"]["message"], answer

    def stop(self):
        for peer in self.peers:
            peer.close()


class Flooder:
    """One connection that sends `frame` as fast as it can and never reads, from the start to the
    end of the measurement; cut with 1008 by one of the limits `names`. A receive buffer of
    `rcvbuf` holds what qorud answers before a cut for the rate, so that the close frame reaches
    it; with a small one the answers wait on qorud's side, and the close frame behind them is lost
    when qorud ends the connection with input unread (a reset): then the log says the code."""

    def __init__(self, frame, names, rcvbuf=1 << 20):
        self.frame, self.names, self.rcvbuf = frame, names, rcvbuf
        self.code_on_the_wire = rcvbuf >= 1 << 20

    def start(self, daemon):
        self.peer = RawPeer(daemon.url, rcvbuf=self.rcvbuf)
        self.flood = Flood(self.peer, self.frame)
        self.flood.start()

    def check(self, daemon):
        wait_until(lambda: cut_count(daemon, self.names) >= 1, "cut of the flooder by %s" % " or ".join(self.names))
        self.flood.stop()
        if self.code_on_the_wire:
            assert self.peer.close_code() == 1008
        else:
            assert self.peer.ended()

    def stop(self):
        self.flood.stop()
        self.peer.close()


class OnePeerCrowd:
    """`count` connections from 127.0.0.2 (the reader and the prober connect from 127.0.0.1), held
    open: past max-connections-per-peer (a quarter of max-connections) each is refused with 503."""

    def __init__(self, count, allowed):
        self.count, self.allowed = count, allowed

    def start(self, daemon):
        self.sockets, self.heads = [], []
        for _ in range(self.count):
            sock, head = upgrade(daemon.url, source="127.0.0.2")
            self.sockets.append(sock)
            self.heads.append(head)

    def check(self, daemon):
        statuses = [head.split(" ", 2)[1] if head else "closed" for head in self.heads]
        assert statuses.count("101") == self.allowed, statuses
        assert statuses.count("503") == self.count - self.allowed, statuses
        wait_until(lambda: refusal_count(daemon, "max-connections-per-peer") >= self.count - self.allowed,
                   "log of every refusal")

    def stop(self):
        for sock in self.sockets:
            sock.close()


RATE_CUT = ("max-request-rate",)

ROWS = [
    pytest.param(Stalled(100), [], id="100 stalled TCP subscribers"),
    # What the kernel holds for each of them is bounded too (the connection stream's send
    # buffer): left to grow, their buffers put all of TCP under memory pressure.
    pytest.param(Stalled(1000), ["--max-connections", "2000", "--max-connections-per-peer", "0"],
                 id="1000 stalled TCP subscribers"),
    pytest.param(Stalled(50), ["unix"], id="50 stalled subscribers over the Unix socket"),
    pytest.param(ClosedByKeepalive(50), ["--keepalive-interval", "1"], id="50 closed by keepalive, then a fresh reader"),
    pytest.param(ManyTopics(10), [], id="10 connections with 25,000 topics"),
    # Without a request rate, so that what bounds the answers it does not read is what acts.
    pytest.param(AnswerFlooder(), ["--max-request-rate", "0"], id="one answer flooder"),
    pytest.param(Flooder(masked_frame("x"), RATE_CUT), [], id="one text flooder"),
    # The read slice alone keeps the others served; the flooder's -32700 answers, unread, cut it.
    pytest.param(Flooder(masked_frame("x"), BACKLOG_CUTS, rcvbuf=4096), ["--max-request-rate", "0"],
                 id="one text flooder without max-request-rate"),
    pytest.param(Flooder(masked_frame(b"", 0x9), RATE_CUT), [], id="one ping flooder"),
    pytest.param(OnePeerCrowd(200, 50), ["--max-connections", "200"], id="200 connections from one address"),
]


@pytest.mark.parametrize("crowd,args", ROWS)
def test_a_reader_is_served_beside_a_hostile_crowd(qorud, tmpdir_path, crowd, args):
    raise_descriptor_limit(4096)
    if args[:1] == ["unix"]:
        args = ["--listen", os.path.join(tmpdir_path, "qoru.sock")] + args[1:]
    daemon = qorud(*EVENTS_DAEMON, *args)
    baseline = resident_memory_kib(daemon.proc.pid)
    crowd.start(daemon)
    try:
        seen = measure(daemon, RATE, SECONDS)
        assert seen.share >= 0.95, seen
        assert seen.slowest_answer_s <= 0.2, seen
        assert seen.peak_rss_kib <= baseline + (MAX_TOTAL_BACKLOG_MIB + 16) * 1024, seen
        crowd.check(daemon)
    finally:
        crowd.stop()
