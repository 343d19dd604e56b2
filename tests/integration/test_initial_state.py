"""qorud with --initial-state, --event-ids and --device-id: the current state of the matching
property instances after a subscribe, ids that tell events apart, and, with the options off, the
wire exactly as it was."""

import asyncio
import json
import re

from conftest import EVENTS_DAEMON, Peer, connect, property_event, run

EVENT_ID = re.compile(r"^([0-9a-f]{16})-([1-9][0-9]*)$")

DI_TOPIC = "tns1:Device/tns1:Trigger/tns1:DigitalInput"
RELAY_TOPIC = "tns1:Device/tns1:Trigger/tns1:Relay"


def digital_input(token, state, deleted=False, time=None):
    return property_event(DI_TOPIC, "InputToken", token, state, deleted, time)


def relay(token, state, deleted=False):
    return property_event(RELAY_TOPIC, "RelayToken", token, state, deleted)


MOTION = {"topic": "tns1:VideoSource/tns1:MotionAlarm",
          "keys": [{"name": "Source", "value": "0", "tags": ["onvif-source"]},
                   {"name": "State", "value": "true", "tags": ["onvif-data", "property-state"]}],
          "property": True}
# Not a property event: never part of the state.
TEMPERATURE = {"topic": "tns1:Device/tnsqoru:Temperature/tnsqoru:Reading",
               "keys": [{"name": "Celsius", "value": "41.5", "type": "double"}]}


def note_of(message):
    assert message["method"] == "notify", message
    (note,) = message["params"]["notifications"]
    return note


def state_of(note):
    """(topic, source value, data value, property) of a notification."""
    data = note["data"]
    return (note["topic"], data["Source"]["SimpleItem"][0]["Value"], data["Data"]["SimpleItem"][0]["Value"],
            note["property"])


async def raw(ws, count):
    return [json.loads(await ws.recv()) for _ in range(count)]


async def subscribe_raw(ws, params, request_id=1):
    await ws.send(json.dumps({"jsonrpc": "2.0", "id": request_id, "method": "subscribe", "params": params}))


def seq_of(note):
    match = EVENT_ID.match(note["eventId"])
    assert match, note
    return int(match.group(2))


def test_a_subscribe_is_answered_then_sent_the_matching_instances_then_live_events(qorud):
    daemon = qorud(*EVENTS_DAEMON, "--initial-state", "--event-ids", "--device-id", "cam-7")
    # Input 1 changes twice; relay 4 and input 5 come and go.
    before = [digital_input("1", "true", time="2026-12-22T15:17:58.123Z"), digital_input("2", "false"),
              relay("3", "active"), digital_input("1", "false", time="2026-12-22T15:18:00.000Z"),
              relay("4", "active"), MOTION, TEMPERATURE, relay("4", "inactive", deleted=True),
              digital_input("5", "true"), digital_input("5", "true", deleted=True)]

    async def conversation():
        async with connect(daemon.url) as ws_witness, connect(daemon.url) as ws:
            witness = Peer(ws_witness)
            # Nothing is kept yet: the witness's answer comes alone.
            await witness.result("subscribe", {"topics": ["*"]})
            daemon.send_events(*before)
            # Each event is kept before any connection receives it, so once the witness has them
            # all, the state holds them all.
            seen = [note_of(await witness.notification()) for _ in before]

            await subscribe_raw(ws, {"topics": [DI_TOPIC, RELAY_TOPIC]})
            answer, *initial = await raw(ws, 4)
            daemon.send_events(digital_input("2", "true"))
            live = note_of((await raw(ws, 1))[0])
            return seen, answer, [note_of(m) for m in initial], live

    seen, answer, initial, live = run(conversation())

    assert answer["id"] == 1 and set(answer["result"]) == {"subscriptionId", "currentTime", "lastEventId"}, answer
    assert answer["result"]["currentTime"].endswith("Z")
    # The state sent is that of every event up to the one the answer names.
    assert answer["result"]["lastEventId"] == seen[-1]["eventId"]
    # Exactly the live instances that match, in the order they last changed: input 2, relay 3,
    # input 1; neither the deleted relay 4 and input 5 nor the motion alarm.
    assert [state_of(n) for n in initial] == [
        ("tns1:Device/Trigger/DigitalInput", "2", "false", "INIT"),
        ("tns1:Device/Trigger/Relay", "3", "active", "INIT"),
        ("tns1:Device/Trigger/DigitalInput", "1", "false", "INIT")]
    # The stored event's timestamp, or none when it had none; the id of the event replayed.
    assert initial[2]["timestamp"] == "2026-12-22T15:18:00.000Z" and "timestamp" not in initial[0]
    assert [n["eventId"] for n in initial] == [seen[1]["eventId"], seen[2]["eventId"], seen[3]["eventId"]]
    assert all(n["deviceId"] == "cam-7" for n in initial + seen + [live])
    assert state_of(live) == ("tns1:Device/Trigger/DigitalInput", "2", "true", "CHANGED")
    assert seq_of(live) == seq_of(seen[-1]) + 1


def test_event_ids_count_every_event_and_agree_across_connections(qorud):
    daemon = qorud(*EVENTS_DAEMON, "--event-ids")
    events = [relay("1", "active"), MOTION, TEMPERATURE, relay("1", "inactive"), digital_input("2", "true")]

    async def conversation():
        async with connect(daemon.url) as ws_all, connect(daemon.url) as ws_relay:
            everything, relays = Peer(ws_all), Peer(ws_relay)
            answer = await everything.result("subscribe", {"topics": ["*"]})
            await relays.result("subscribe", {"topics": [RELAY_TOPIC]})
            daemon.send_events(*events)
            all_notes = [note_of(await everything.notification()) for _ in events]
            relay_notes = [note_of(await relays.notification()) for _ in range(2)]
            return answer, all_notes, relay_notes

    answer, all_notes, relay_notes = run(conversation())
    # Without initial state there is nothing before the live events, but the answer has the time
    # and the id of the newest event, the one before the first sent live.
    assert set(answer) == {"subscriptionId", "currentTime", "lastEventId"}
    assert int(answer["lastEventId"].split("-")[1]) + 1 == seq_of(all_notes[0])
    epochs = {EVENT_ID.match(n["eventId"]).group(1) for n in all_notes + relay_notes}
    assert len(epochs) == 1
    seqs = [seq_of(n) for n in all_notes]
    assert seqs == list(range(seqs[0], seqs[0] + len(events)))
    # The same event has the same id on both connections.
    assert [n["eventId"] for n in relay_notes] == [all_notes[0]["eventId"], all_notes[3]["eventId"]]
    assert all("deviceId" not in n for n in all_notes)


def test_a_change_during_the_subscribe_arrives_once_after_the_snapshot(qorud):
    # One instance changes all the time while connections subscribe: each connection sees the
    # state once (INIT) and then every later change once, in order, with nothing missing.
    daemon = qorud(*EVENTS_DAEMON, "--initial-state", "--event-ids")
    # Few enough that a connection whose reader falls behind stays far below max-send-backlog.
    changes = 1200
    subscribers = 6

    def change(i):
        return {"topic": DI_TOPIC, "property": True,
                "keys": [{"name": "InputToken", "value": "9", "tags": ["onvif-source"]},
                         {"name": "Count", "value": str(i), "tags": ["onvif-data"]}]}

    async def follow(ws):
        """What one connection receives after its answer: (property, count) of each notification."""
        answer = json.loads(await ws.recv())
        assert "result" in answer, answer
        received = []
        while not received or received[-1][1] != changes - 1:
            note = note_of(json.loads(await ws.recv()))
            received.append((note["property"], int(note["data"]["Data"]["SimpleItem"][0]["Value"])))
        return received

    async def conversation():
        sockets = [await connect(daemon.url) for _ in range(subscribers)]
        try:
            # The changes go in in slices, the subscriptions between them, so that some land while
            # events are being delivered.
            step = changes // subscribers
            for k, ws in enumerate(sockets):
                daemon.send_events(*[change(i) for i in range(k * step, (k + 1) * step)])
                await subscribe_raw(ws, {"topics": [DI_TOPIC]})
            daemon.send_events(*[change(i) for i in range(subscribers * step, changes)])
            return await asyncio.gather(*[follow(ws) for ws in sockets])
        finally:
            for ws in sockets:
                await ws.close()

    for received in run(conversation()):
        # The state first, when there was one; then every later change, once each, in order.
        start = received[0][1] + 1 if received[0][0] == "INIT" else 0
        live = received[1:] if received[0][0] == "INIT" else received
        assert live == [("CHANGED", i) for i in range(start, changes)], received[:3]


def test_with_the_options_off_the_wire_is_unchanged(qorud):
    daemon = qorud(*EVENTS_DAEMON)

    async def conversation():
        async with connect(daemon.url) as ws_first, connect(daemon.url) as ws:
            first = Peer(ws_first)
            await first.result("subscribe", {"topics": ["*"]})
            daemon.send_events(digital_input("1", "true", time="2026-12-22T15:17:58.123Z"), TEMPERATURE)
            # Events are delivered one at a time, so once the temperature reading (which the
            # second subscription does not take) has arrived, the input's event has reached
            # every consumer it will ever reach.
            await first.notification()
            await first.notification()
            await subscribe_raw(ws, {"topics": [DI_TOPIC]}, request_id=5)
            answer = await ws.recv()
            daemon.send_events(digital_input("1", "false", deleted=True))
            return answer, await ws.recv()

    answer, note = run(conversation())
    # No currentTime, no INIT of the input's state, no eventId.
    assert answer == ('{"jsonrpc":"2.0","id":5,"result":{"subscriptionId":'
                      '"topic0=Device topic1=Trigger topic2=DigitalInput"}}')
    assert note == ('{"jsonrpc":"2.0","method":"notify","params":{"notifications":[{'
                    '"topic":"tns1:Device/Trigger/DigitalInput","property":"DELETED","data":{'
                    '"Source":{"SimpleItem":[{"Name":"InputToken","Value":"1"}]},'
                    '"Data":{"SimpleItem":[{"Name":"LogicalState","Value":"false"}]}}}]}}')


def test_max_state_instances_must_be_a_whole_number(qorud):
    daemon = qorud("--max-state-instances", "many")
    assert daemon.wait() == 2
    assert "--max-state-instances: not a whole number: 'many'" in daemon.stderr()
