"""qorud with --event-ids: a client that reconnects and subscribes with "resumeFrom" (the id of the
last event it handled) is sent every event it missed, then the live ones, none twice and none
missing; when that cannot be done the answer says why. A subscribe's "initialState" asks for the
kept states itself."""

import asyncio
import json
import os
import signal

import pytest
import websockets

from conftest import DEADLINE, EVENTS_DAEMON, Peer, connect, property_event, run

DI_TOPIC = "tns1:Device/tns1:Trigger/tns1:DigitalInput"
RELAY_TOPIC = "tns1:Device/tns1:Trigger/tns1:Relay"
TEMPERATURE_TOPIC = "tns1:Device/tnsqoru:Temperature/tnsqoru:Reading"


def digital_input(token, state="true"):
    return property_event(DI_TOPIC, "InputToken", str(token), state)


def relay(token, state="active"):
    return property_event(RELAY_TOPIC, "RelayToken", str(token), state)


def reading(value):
    return {"topic": TEMPERATURE_TOPIC, "keys": [{"name": "Celsius", "value": str(value), "type": "double"}]}


def notes_of(message):
    assert message.get("method") == "notify", message
    return message["params"]["notifications"]


def seq_of(event_id):
    return int(event_id.split("-")[1])


def level_names(topic):
    return [level.split(":")[-1] for level in topic.split("/")]


def matches(note, topics):
    """Whether a notification's topic falls under one of the subscribe topics (names compared
    level by level, as the service compares them; "*" is any name)."""
    names = level_names(note["topic"])

    def under(topic):
        wanted = level_names(topic)
        return len(names) >= len(wanted) and all(w in ("*", n) for w, n in zip(wanted, names))
    return any(under(t) for t in topics)


class Reader:
    """Reads every notification of one connection into `notes`, in the background."""

    def __init__(self, peer):
        self.peer = peer
        self.notes = []
        self.closed = False
        self.task = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            while True:
                message = await self.peer.notification()
                self.notes.extend(notes_of(message))
        except websockets.ConnectionClosed:
            self.closed = True

    async def until(self, predicate, what, seconds=DEADLINE):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        while not predicate():
            assert not self.task.done(), self.task.exception() if not self.task.cancelled() else "cancelled"
            assert loop.time() < deadline, "no %s within %.0f s (%d notes)" % (what, seconds, len(self.notes))
            await asyncio.sleep(0.01)

    def stop(self):
        self.task.cancel()


async def reader_of(ws, params):
    """A Reader of connection `ws` once it has subscribed with `params`; `answer` is the result."""
    peer = Peer(ws)
    answer = await peer.result("subscribe", params)
    reader = Reader(peer)
    reader.answer = answer
    return reader


async def subscribe(url, params):
    """A new connection subscribed with `params`: (its peer, the answer's result)."""
    ws = await connect(url).__aenter__()
    peer = Peer(ws)
    result = await peer.result("subscribe", params)
    return ws, peer, result


async def answer_of(url, params):
    async with connect(url) as ws:
        return await Peer(ws).call("subscribe", params)


# Room for more than the 3 s of events a client is away, whatever the simulated events' size.
SIMULATED = ("--listen", "ws://127.0.0.1:0", "--simulate", "500", "--event-ids", "--max-replay-bytes", "33554432")


@pytest.mark.parametrize("narrower", [False, True], ids=["same filter", "narrower filter"])
def test_a_client_cut_while_events_flow_resumes_with_exactly_what_it_missed(qorud, narrower):
    daemon = qorud(*SIMULATED)

    async def conversation():
        async with connect(daemon.url) as ws_witness:
            witness = await reader_of(ws_witness, {"topics": ["*"]})
            ws, peer, _ = await subscribe(daemon.url, {"topics": ["*"]})
            victim = Reader(peer)
            await victim.until(lambda: len(victim.notes) >= 200, "events before the cut")
            victim.stop()
            # Cut, not closed: the socket goes away under the service while it sends.
            ws.transport.abort()
            before = list(victim.notes)
            last = before[-1]["eventId"]
            # 3 s of events at 500/s pass while it is away.
            await witness.until(lambda: sum(seq_of(n["eventId"]) > seq_of(last) for n in witness.notes) >= 1500,
                                "3 s of events after the cut")
            topics = ["*"]
            if narrower:
                topics = [next(n["topic"] for n in witness.notes if seq_of(n["eventId"]) > seq_of(last))]
            ws2, peer2, answer = await subscribe(daemon.url, {"topics": topics, "resumeFrom": last})
            again = Reader(peer2)
            goal = max(seq_of(n["eventId"]) for n in witness.notes if matches(n, topics))
            await again.until(lambda: again.notes and seq_of(again.notes[-1]["eventId"]) >= goal,
                              "the replay up to the witness's last event")
            await witness.until(lambda: seq_of(witness.notes[-1]["eventId"]) >= seq_of(again.notes[-1]["eventId"]),
                                "the witness catching up")
            again.stop()
            witness.stop()
            await ws2.close()
            return before, last, topics, answer, list(again.notes), list(witness.notes)

    before, last, topics, answer, after, seen = run(conversation())
    assert answer["resumed"] is True and "reason" not in answer, answer
    assert seq_of(answer["lastEventId"]) >= seq_of(last)
    first, final = seq_of(before[0]["eventId"]), seq_of(after[-1]["eventId"])
    stayed = [n for n in seen if first <= seq_of(n["eventId"]) <= final]
    expected = [n for n in stayed if seq_of(n["eventId"]) <= seq_of(last) or matches(n, topics)]
    # The same notifications, whole, in the same order: nothing missing, nothing twice.
    assert before + after == expected
    assert sum(seq_of(n["eventId"]) > seq_of(last) for n in stayed) >= 1500
    if topics != ["*"]:
        assert len(expected) < len(stayed)


def test_resumes_that_cannot_be_made_say_why_and_go_on_live(qorud):
    daemon = qorud(*EVENTS_DAEMON, "--event-ids", "--initial-state", "--max-replay-events", "5")

    async def conversation():
        async with connect(daemon.url) as ws_witness:
            witness = await reader_of(ws_witness, {"topics": ["*"]})
            daemon.send_events(relay(1), relay(2), relay(3))
            await witness.until(lambda: len(witness.notes) == 3, "the first events")
            first = witness.notes[0]["eventId"]
            # Within the bound: resumed, with the two events after the first.
            ws, peer, kept = await subscribe(daemon.url, {"topics": [RELAY_TOPIC], "resumeFrom": first})
            replayed = [notes_of(await peer.notification())[0] for _ in range(2)]
            await ws.close()
            daemon.send_events(*[reading(i) for i in range(5)])
            await witness.until(lambda: len(witness.notes) == 8, "the events that pass the bound")
            # Past max-replay-events: event 2 is dropped; the kept states come instead, then live.
            ws, peer, gone = await subscribe(daemon.url, {"topics": [RELAY_TOPIC], "resumeFrom": first})
            states = [notes_of(await peer.notification())[0] for _ in range(3)]
            daemon.send_events(relay(9))
            live = notes_of(await peer.notification())[0]
            await ws.close()
            witness.stop()
            return kept, replayed, gone, states, live, list(witness.notes)

    kept, replayed, gone, states, live, seen = run(conversation())
    assert kept["resumed"] is True and "reason" not in kept, kept
    assert replayed == seen[1:3]
    assert gone["resumed"] is False and gone["reason"] == "gone", gone
    assert [n["property"] for n in states] == ["INIT"] * 3
    assert live["property"] == "CHANGED" and live["data"]["Source"]["SimpleItem"][0]["Value"] == "9"
    assert daemon.wait_for_stderr("Replay store over max-replay-events (5)").count("max-replay-events (5)") == 1


def test_a_resume_after_a_restart_of_the_service_is_told_the_epoch_changed(qorud):
    first = qorud(*EVENTS_DAEMON, "--event-ids")

    async def last_id(url):
        async with connect(url) as ws:
            return (await Peer(ws).result("subscribe", {"topics": ["*"]}))["lastEventId"]

    first.send_events(relay(1))
    old = run(last_id(first.url))
    assert first.stop() == 0
    second = qorud(*EVENTS_DAEMON, "--event-ids")
    answer = run(answer_of(second.url, {"topics": ["*"], "resumeFrom": old}))
    assert answer["result"]["resumed"] is False and answer["result"]["reason"] == "epoch", answer
    assert answer["result"]["lastEventId"].split("-")[0] != old.split("-")[0]


BAD_IDS = [
    ("no dash", "0123456789abcdef"),
    ("no number", "0123456789abcdef-"),
    ("short epoch", "0123456789abcde-1"),
    ("upper-case epoch", "0123456789ABCDEF-1"),
    ("not a number", "0123456789abcdef-1x"),
    ("a sign", "0123456789abcdef-+1"),
    ("over 64 bits", "0123456789abcdef-18446744073709551616"),
    ("not a string", 12),
]


def test_a_malformed_resume_from_is_refused_and_the_connection_keeps_its_subscription(qorud):
    daemon = qorud(*EVENTS_DAEMON, "--event-ids")
    plain = qorud(*EVENTS_DAEMON)

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            answer = await peer.result("subscribe", {"topics": [RELAY_TOPIC]})
            current = answer["lastEventId"]
            refusals = [(why, await peer.call("subscribe", {"topics": ["*"], "resumeFrom": bad}))
                        for why, bad in BAD_IDS]
            # One past the newest event is no id this run has given.
            future = current.split("-")[0] + "-" + str(seq_of(current) + 1)
            refusals.append(("a future event", await peer.call("subscribe", {"topics": ["*"], "resumeFrom": future})))
            # The relay subscription is still in place: the reading is not sent, the relay is.
            daemon.send_events(reading(1), relay(1))
            note = notes_of(await peer.notification())[0]
        async with connect(plain.url) as ws:
            refusals.append(("event ids off", await Peer(ws).call("subscribe", {"topics": ["*"],
                                                                                "resumeFrom": current})))
        return refusals, note

    refusals, note = run(conversation())
    for why, answer in refusals:
        assert answer.get("error", {}).get("code") == -32602, (why, answer)
        assert "resumeFrom" in answer["error"]["message"], (why, answer)
    assert note["topic"].endswith("Relay")


# (host's initial-state, the request's initialState, INIT states sent, the answer's initialState)
INITIAL_STATE_CASES = [
    (True, True, True, True),
    (True, False, False, False),
    (True, None, True, None),
    (False, True, False, False),
    (False, False, False, False),
    (False, None, False, None),
]


@pytest.mark.parametrize("host,asked,sent,answered", INITIAL_STATE_CASES)
def test_initial_state_asked_for_by_the_subscription(qorud, host, asked, sent, answered):
    daemon = qorud(*EVENTS_DAEMON, *(["--initial-state"] if host else []))

    async def conversation():
        async with connect(daemon.url) as ws_witness:
            witness = await reader_of(ws_witness, {"topics": ["*"]})
            daemon.send_events(relay(1), relay(2))
            await witness.until(lambda: len(witness.notes) == 2, "the events kept")
            params = {"topics": [RELAY_TOPIC]}
            if asked is not None:
                params["initialState"] = asked
            ws, peer, answer = await subscribe(daemon.url, params)
            daemon.send_events(relay(3))
            first = notes_of(await peer.notification())[0]
            await ws.close()
            witness.stop()
            return answer, first

    answer, first = run(conversation())
    assert answer.get("initialState") == answered, answer
    assert first["property"] == ("INIT" if sent else "CHANGED"), first
    # With either store or the member, the answer says when it was made.
    assert ("currentTime" in answer) == (host or asked is not None), answer


# Filters of the resuming clients: every topic, one, two.
RACE_FILTERS = [["*"], [RELAY_TOPIC], [DI_TOPIC, TEMPERATURE_TOPIC]]
RACE_EVENTS = 20000
RACE_CLIENTS = 12
RACE_SLICE = 500


def test_clients_resuming_while_the_event_thread_sends_miss_nothing_and_get_nothing_twice(qorud):
    # Room for every event and every replay: this test is about the hand-over, not the bounds.
    daemon = qorud(*EVENTS_DAEMON, "--event-ids", "--max-replay-events", str(RACE_EVENTS + 10),
                   "--max-replay-bytes", str(1 << 30), "--max-send-backlog", "0", "--max-total-backlog", "0",
                   "--slow-reader-backlog", "0")
    makers = [relay, digital_input, reading]
    events = [makers[i % 3](i) for i in range(RACE_EVENTS)]

    async def feed(witness):
        # In slices, each once the witness has most of the one before: the events go on flowing
        # while every client resumes, however fast the service is.
        for start in range(0, RACE_EVENTS, RACE_SLICE):
            await witness.until(lambda: len(witness.notes) >= start - RACE_SLICE, "the slice before")
            await asyncio.to_thread(daemon.send_events, *events[start:start + RACE_SLICE])

    async def client(index, witness):
        # Each resumes from its own point of the witness's stream, while events go on.
        point = index * RACE_EVENTS // (RACE_CLIENTS + 2)
        await witness.until(lambda: len(witness.notes) >= point, "the resume point")
        since = witness.notes[point - 1]["eventId"] if point else witness.answer["lastEventId"]
        topics = RACE_FILTERS[index % len(RACE_FILTERS)]
        ws, peer, answer = await subscribe(daemon.url, {"topics": topics, "resumeFrom": since})
        got = Reader(peer)
        await witness.until(lambda: len(witness.notes) == RACE_EVENTS, "every event", 6 * DEADLINE)
        final = [n["eventId"] for n in witness.notes if matches(n, topics)][-1]
        await got.until(lambda: got.notes and seq_of(got.notes[-1]["eventId"]) >= seq_of(final), "the last event")
        got.stop()
        await ws.close()
        return since, topics, answer, got.notes

    async def conversation():
        async with connect(daemon.url) as ws_witness:
            witness = await reader_of(ws_witness, {"topics": ["*"]})
            feeder = asyncio.ensure_future(feed(witness))
            results = await asyncio.gather(*[client(i, witness) for i in range(RACE_CLIENTS)])
            await feeder
            witness.stop()
            return results, list(witness.notes)

    results, seen = run(conversation())
    assert len(seen) == RACE_EVENTS
    for since, topics, answer, notes in results:
        assert answer["resumed"] is True, answer
        expected = [n["eventId"] for n in seen if seq_of(n["eventId"]) > seq_of(since) and matches(n, topics)]
        got = [n["eventId"] for n in notes]
        assert got == expected, (since, topics, len(got), len(expected))
        # It resumed while events were still being sent.
        assert seq_of(answer["lastEventId"]) < seq_of(seen[-1]["eventId"]), answer


QORU = os.environ.get("QORU", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "qoru"))


async def tool_run(url, resume_file, enough):
    """Runs `qoru subscribe --resume-file` until `enough(ids)` holds for the ids it printed, then
    stops it with SIGTERM; returns every id it printed and its standard error."""
    proc = await asyncio.create_subprocess_exec(QORU, "subscribe", url, "-t", "*", "--resume-file", resume_file,
                                                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    ids = []

    async def read_until(condition):
        while not condition():
            line = await asyncio.wait_for(proc.stdout.readline(), DEADLINE)
            if not line:
                return
            ids.extend(n["eventId"] for n in json.loads(line)["notifications"])

    await read_until(lambda: enough(ids))
    proc.send_signal(signal.SIGTERM)
    # What it printed before it ended is handled too.
    await read_until(lambda: False)
    stderr = (await asyncio.wait_for(proc.stderr.read(), DEADLINE)).decode()
    assert await asyncio.wait_for(proc.wait(), DEADLINE) == 0, stderr
    return ids, stderr


def test_the_tool_resumes_across_its_own_restart(qorud, tmpdir_path):
    daemon = qorud(*SIMULATED)
    resume_file = os.path.join(tmpdir_path, "last-event")

    async def conversation():
        async with connect(daemon.url) as ws_witness:
            witness = await reader_of(ws_witness, {"topics": ["*"]})
            first, _ = await tool_run(daemon.url, resume_file, lambda ids: len(ids) >= 100)
            with open(resume_file) as f:
                kept = f.read()
            # Away while 500 events pass.
            await witness.until(lambda: sum(seq_of(n["eventId"]) > seq_of(first[-1]) for n in witness.notes) >= 500,
                                "events while the tool is away")
            goal = seq_of(witness.notes[-1]["eventId"])
            second, stderr = await tool_run(daemon.url, resume_file, lambda ids: ids and seq_of(ids[-1]) > goal)
            await witness.until(lambda: seq_of(witness.notes[-1]["eventId"]) >= seq_of(second[-1]), "the witness")
            witness.stop()
            return first, kept, second, stderr, [n["eventId"] for n in witness.notes]

    first, kept, second, stderr, seen = run(conversation())
    # Written whole at the end of the first run: the last event it printed.
    assert kept == first[-1] + "\n"
    assert "could not resume" not in stderr
    start, end = seen.index(first[0]), seen.index(second[-1])
    assert first + second == seen[start:end + 1]


def test_the_tool_says_when_it_could_not_resume(qorud, tmpdir_path):
    daemon = qorud(*SIMULATED)
    resume_file = os.path.join(tmpdir_path, "last-event")
    with open(resume_file, "w") as f:
        f.write("00000000000000ab-5\n")
    ids, stderr = run(tool_run(daemon.url, resume_file, lambda ids: len(ids) >= 1))
    assert "could not resume after event 00000000000000ab-5: the service has restarted since" in stderr, stderr
    with open(resume_file) as f:
        assert f.read() == ids[-1] + "\n"
