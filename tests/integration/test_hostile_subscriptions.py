"""Subscriptions that ask for very many topics must not slow anyone else down. Ten connections
each subscribe with 25,000 topics next to the events' own (tns1:Device/tns1:Trigger/tns1:H00001,
...), which match none of them but share their first levels; meanwhile one reader subscribed to
every event is fed a steady stream of events and another client asks for getSupported. By default
max-subscription-alternatives refuses such subscriptions; with the bound off they are taken, and
the event system's index by topic levels keeps what each event costs to the subscriptions on its
own topic path."""

import asyncio
import json
import time

import pytest

from conftest import DEADLINE, EVENTS_DAEMON, Peer, connect, run

HOSTILE_CONNECTIONS = 10
TOPICS = 25000
EVENT_RATE = 300  # events per second
SECONDS = 3
# The reader must keep up: this share of the events has reached it within KEEP_UP seconds of the
# last one sent.
SHARE = 0.95
KEEP_UP = 1.0
GET_SUPPORTED_WITHIN = 0.2

MANY_TOPICS = {"topics": ["tns1:Device/tns1:Trigger/tns1:H%05d" % i for i in range(TOPICS)]}


def relay_event(seq):
    return {"topic": "tns1:Device/tns1:Trigger/tns1:Relay",
            "keys": [{"name": "RelayToken", "value": "0", "tags": ["onvif-source"]},
                     {"name": "Seq", "value": str(seq), "tags": ["onvif-data"]}]}


async def count_notifications(ws, seen):
    """Adds every event notification that reaches `ws` to `seen` (each carries its event's Seq),
    until cancelled."""
    while True:
        message = json.loads(await ws.recv())
        for notification in message.get("params", {}).get("notifications", []):
            seen.add(json.dumps(notification, sort_keys=True))


async def send_steadily(daemon, count, rate):
    """Writes `count` events to the daemon's input at `rate` a second, in ticks of 10 ms; returns
    the time the last one was sent."""
    start = time.monotonic()
    sent = 0
    while sent < count:
        due = min(count, int((time.monotonic() - start) * rate) + 1)
        daemon.send_events(*(relay_event(seq) for seq in range(sent, due)))
        sent = due
        await asyncio.sleep(0.01)
    return time.monotonic()


async def get_supported_times(url, stop):
    """How long each getSupported of a client of its own takes, asked again and again until `stop`."""
    times = []
    async with connect(url) as ws:
        peer = Peer(ws)
        while not stop.is_set():
            start = time.monotonic()
            assert "functions" in await peer.result("getSupported")
            times.append(time.monotonic() - start)
            await asyncio.sleep(0.05)
    return times


@pytest.mark.parametrize("bound_off", [False, True], ids=["refused-by-default", "taken-with-the-bound-off"])
def test_many_topics_on_many_connections_slow_no_one_down(qorud, bound_off):
    args = ["--max-subscription-alternatives", "0"] if bound_off else []
    daemon = qorud(*EVENTS_DAEMON, *args)
    total = EVENT_RATE * SECONDS

    async def conversation():
        hostile = [await connect(daemon.url, max_size=None) for _ in range(HOSTILE_CONNECTIONS)]
        try:
            answers = await asyncio.gather(*(Peer(ws).call("subscribe", MANY_TOPICS) for ws in hostile))
            for answer in answers:
                if bound_off:
                    assert "result" in answer, str(answer)[:200]
                else:
                    assert answer["error"]["code"] == -32602, answer
                    assert answer["error"]["message"].endswith(
                        "params.topics has 25000 alternatives, more than 256 (max-subscription-alternatives)"), answer

            async with connect(daemon.url) as reader:
                assert "result" in await Peer(reader).call("subscribe", {"topics": ["*"]})
                seen = set()
                counting = asyncio.ensure_future(count_notifications(reader, seen))
                stop = asyncio.Event()
                asking = asyncio.ensure_future(get_supported_times(daemon.url, stop))

                last_sent = await send_steadily(daemon, total, EVENT_RATE)
                while len(seen) < total and time.monotonic() < last_sent + KEEP_UP:
                    await asyncio.sleep(0.01)
                received = len(seen)
                stop.set()
                times = await asyncio.wait_for(asking, DEADLINE)
                counting.cancel()
                return received, times
        finally:
            for ws in hostile:
                await ws.close()

    received, times = run(conversation())
    assert received >= SHARE * total, "the reader got %d of %d events" % (received, total)
    assert times and max(times) <= GET_SUPPORTED_WITHIN, "getSupported took up to %.3f s" % max(times)
    if not bound_off:
        daemon.wait_for_stderr("subscribe refused, topics and filters over max-subscription-alternatives (256)")
