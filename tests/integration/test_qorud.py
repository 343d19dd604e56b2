"""qorud over ws://: getSupported, subscriptions with the events they select, unsubscribe, the
notify action and the JSON-RPC errors."""

import json
import os

from conftest import EVENTS_DAEMON, Peer, connect, peak_memory_kib, run

# Events as qorud reads them (--events -), and the notification each one becomes.
RELAY_ON = {
    "topic": "tns1:Device/tns1:Trigger/tns1:Relay",
    "keys": [{"name": "RelayToken", "value": "3", "tags": ["onvif-source"]},
             {"name": "LogicalState", "value": "active", "type": "string", "tags": ["onvif-data", "property-state"]}],
    "property": True, "time": "2026-12-22T15:17:58.123Z"}
RELAY_ON_NOTE = {
    "topic": "tns1:Device/Trigger/Relay", "property": "CHANGED", "timestamp": "2026-12-22T15:17:58.123Z",
    "data": {"Source": {"SimpleItem": [{"Name": "RelayToken", "Value": "3"}]},
             "Data": {"SimpleItem": [{"Name": "LogicalState", "Value": "active"}]}}}

# A level without a name space between two of the same: no prefix on either side.
RELAY_GONE = {
    "topic": "tns1:Device/Trigger/tns1:Relay",
    "keys": [{"name": "RelayToken", "value": "4", "tags": ["onvif-source"]}],
    "property": True, "tags": ["onvif-delete"], "time": "2026-12-22T15:18:00.000Z"}
RELAY_GONE_NOTE = {
    "topic": "tns1:Device/Trigger/Relay", "property": "DELETED", "timestamp": "2026-12-22T15:18:00.000Z",
    "data": {"Source": {"SimpleItem": [{"Name": "RelayToken", "Value": "4"}]}}}


def digital_input(token, state):
    return {"topic": "tns1:Device/tns1:Trigger/tns1:DigitalInput",
            "keys": [{"name": "InputToken", "value": token, "tags": ["onvif-source"]},
                     {"name": "Channel", "value": "A", "tags": ["onvif-key"]},
                     {"name": "LogicalState", "value": state, "type": "boolean", "tags": ["onvif-data"]}],
            "property": True}


def digital_input_note(token, state):
    # No time in the event: no timestamp.
    return {"topic": "tns1:Device/Trigger/DigitalInput", "property": "CHANGED",
            "data": {"Source": {"SimpleItem": [{"Name": "InputToken", "Value": token}]},
                     "Key": {"SimpleItem": [{"Name": "Channel", "Value": "A"}]},
                     "Data": {"SimpleItem": [{"Name": "LogicalState", "Value": state}]}}}


# Not a property event; an untagged key goes to Data; the name space changes within the path.
TEMPERATURE = {"topic": "tns1:Device/tnsqoru:Temperature/tnsqoru:Reading",
               "keys": [{"name": "Celsius", "value": "41.5", "type": "double"}]}
TEMPERATURE_NOTE = {"topic": "tns1:Device/tnsqoru:Temperature/Reading",
                    "data": {"Data": {"SimpleItem": [{"Name": "Celsius", "Value": "41.5"}]}}}

MOTION = {"topic": "tns1:VideoSource/tns1:MotionAlarm",
          "keys": [{"name": "Source", "value": "0", "tags": ["onvif-source"]},
                   {"name": "State", "value": "true", "type": "boolean", "tags": ["onvif-data", "property-state"]}],
          "property": True, "time": "2026-12-22T16:00:00.500Z"}
MOTION_NOTE = {"topic": "tns1:VideoSource/MotionAlarm", "property": "CHANGED", "timestamp": "2026-12-22T16:00:00.500Z",
               "data": {"Source": {"SimpleItem": [{"Name": "Source", "Value": "0"}]},
                        "Data": {"SimpleItem": [{"Name": "State", "Value": "true"}]}}}


def notes_of(message):
    """The notifications of one notify message, which the service sends as a JSON-RPC notification."""
    assert message["jsonrpc"] == "2.0" and message["method"] == "notify", message
    assert set(message) == {"jsonrpc", "method", "params"}, message
    return message["params"]["notifications"]


async def receive_notes(peer, count):
    notes = []
    for _ in range(count):
        notes.extend(notes_of(await peer.notification()))
    return notes


# ---- getSupported --------------------------------------------------------------------------------

def find_info(infos, topic):
    matches = [info for info in infos if info["topic"] == topic]
    assert len(matches) == 1, [info["topic"] for info in infos]
    return matches[0]


def test_get_supported_describes_the_built_in_camera(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0")

    async def conversation():
        async with connect(daemon.url) as ws:
            return await Peer(ws).result("getSupported")

    result = run(conversation())
    assert result["functions"] == ["qoru:notify"]
    assert result["styles"] == ["keyvalue", "ttMessage"]
    assert result["topics"] == [info["topic"] for info in result["infos"]]
    # Parents come before their children; a node without a nice name or templates has no record,
    # and a name-space change is written where it happens.
    assert result["topics"] == [
        "tns1:Device", "tns1:Device/Trigger", "tns1:Device/Trigger/DigitalInput", "tns1:Device/Trigger/Relay",
        "tns1:Device/HardwareFailure", "tns1:Device/HardwareFailure/StorageFailure",
        "tns1:Device/tnsqoru:Temperature", "tns1:Device/tnsqoru:Temperature/Alarm",
        "tns1:Device/tnsqoru:Temperature/Reading", "tns1:VideoSource", "tns1:VideoSource/MotionAlarm",
        "tns1:VideoSource/GlobalSceneChange/ImagingService"]

    assert find_info(result["infos"], "tns1:Device/Trigger/DigitalInput") == {
        "topic": "tns1:Device/Trigger/DigitalInput", "name": "Digital input", "isProperty": True,
        "keyvalues": [
            {"key": "InputToken", "name": "Input", "type": "tt:ReferenceToken",
             "values": [{"value": "0", "name": "Input 1"}, {"value": "1", "name": "Input 2"}],
             "tags": ["onvif-source"]},
            {"key": "LogicalState", "name": "Active", "type": "boolean", "isPropertyState": True,
             "values": [{"value": "true", "name": "Active"}, {"value": "false", "name": "Inactive"}],
             "tags": ["onvif-data"]}],
        "tags": ["category=io"]}
    reading = find_info(result["infos"], "tns1:Device/tnsqoru:Temperature/Reading")
    assert "isProperty" not in reading
    assert reading["keyvalues"][1] == {"key": "Celsius", "name": "Temperature", "type": "double",
                                       "tags": ["onvif-data"]}
    assert find_info(result["infos"], "tns1:Device") == {"topic": "tns1:Device", "name": "Device"}


def test_get_supported_of_a_catalogue_file_and_functions(qorud, tmpdir_path):
    catalog = os.path.join(tmpdir_path, "catalog.json")
    with open(catalog, "w") as f:
        json.dump({"topics": [{"ns": "ns1", "name": "Door", "children": [
            {"name": "Lock", "niceName": "Lock", "tags": {"onvif-key": "x", "zone": ""}, "children": [
                {"ns": "ns1", "name": "Alarm", "templates": [
                    {"keys": [{"name": "Level", "value": "3", "type": "int", "valueUserString": "high"}]}]}]}]}]}, f)
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--catalog", catalog,
                   "--functions", "host:status,qoru:notify")

    async def conversation():
        async with connect(daemon.url) as ws:
            return await Peer(ws).result("getSupported")

    assert run(conversation()) == {
        "styles": ["keyvalue", "ttMessage"],
        "topics": ["ns1:Door/Lock", "ns1:Door/Lock/ns1:Alarm"],
        "infos": [{"topic": "ns1:Door/Lock", "name": "Lock", "tags": ["zone"]},
                  {"topic": "ns1:Door/Lock/ns1:Alarm",
                   "keyvalues": [{"key": "Level", "type": "int", "values": [{"value": "3", "name": "high"}]}]}],
        "functions": ["host:status", "qoru:notify"]}


def test_get_supported_without_a_callback_reports_the_functions_alone(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--functions-only", "--functions", "a:x,b:y")

    async def conversation():
        async with connect(daemon.url) as ws:
            return await Peer(ws).result("getSupported")

    assert run(conversation()) == {"functions": ["a:x", "b:y"]}


# ---- subscribe and unsubscribe ---------------------------------------------------------------------

def test_subscribe_with_topics_receives_exactly_the_matching_events(qorud):
    daemon = qorud(*EVENTS_DAEMON)

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            result = await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay",
                                                                "tns1:VideoSource/tns1:MotionAlarm"]})
            assert result == {"subscriptionId": "topic0=Device topic1=Trigger topic2=Relay"
                                                " | topic0=VideoSource topic1=MotionAlarm"}
            # The events that do not match come before the last one that does, so they would
            # have arrived by then.
            daemon.send_events(RELAY_ON, digital_input("1", "true"), TEMPERATURE, MOTION, RELAY_GONE)
            return await receive_notes(peer, 3)

    assert run(conversation()) == [RELAY_ON_NOTE, MOTION_NOTE, RELAY_GONE_NOTE]


def test_subscribe_with_filters_selects_by_key_value(qorud):
    daemon = qorud(*EVENTS_DAEMON)

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            result = await peer.result("subscribe", {
                "filters": [{"topic": "tns1:Device/tns1:Trigger/tns1:DigitalInput",
                             "keyvalues": [{"key": "InputToken", "values": [{"value": "1"}]}]},
                            {"topic": "tns1:Device/tnsqoru:Temperature/tnsqoru:Reading"}]})
            assert result == {"subscriptionId": "topic0=Device topic1=Trigger topic2=DigitalInput InputToken=1"
                                                " | topic0=Device topic1=Temperature topic2=Reading"}
            daemon.send_events(digital_input("0", "true"), digital_input("1", "false"), RELAY_ON,
                               digital_input("2", "true"), TEMPERATURE)
            return await receive_notes(peer, 2)

    assert run(conversation()) == [digital_input_note("1", "false"), TEMPERATURE_NOTE]


def test_each_connection_gets_its_own_subscription(qorud):
    daemon = qorud(*EVENTS_DAEMON)

    async def conversation():
        async with connect(daemon.url) as ws_relay, connect(daemon.url) as ws_all:
            relay, everything = Peer(ws_relay), Peer(ws_all)
            await relay.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay"]})
            # "*" asks only for the level to be there: every event has a topic0.
            assert await everything.result("subscribe", {"topics": ["*"]}) == {"subscriptionId": "topic0=*"}
            daemon.send_events(MOTION, RELAY_ON)
            return await receive_notes(relay, 1), await receive_notes(everything, 2)

    assert run(conversation()) == ([RELAY_ON_NOTE], [MOTION_NOTE, RELAY_ON_NOTE])


def test_unsubscribe_stops_the_events(qorud):
    daemon = qorud(*EVENTS_DAEMON)

    async def conversation():
        async with connect(daemon.url) as ws, connect(daemon.url) as ws_witness:
            peer, witness = Peer(ws), Peer(ws_witness)
            subscription = await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay"]})
            await witness.result("subscribe", {"topics": ["*"]})

            # Without a subscriptionId nothing changes.
            assert await peer.result("unsubscribe", {}) == {}
            daemon.send_events(RELAY_ON)
            before = await receive_notes(peer, 1)
            await receive_notes(witness, 1)

            assert await peer.result("unsubscribe", subscription) == {}
            daemon.send_events(RELAY_GONE, MOTION)
            # Events reach the connections in the order they were sent, so once the witness has
            # the motion event, a relay notification for the peer would have been written before
            # the answer that the peer asks for now.
            assert await receive_notes(witness, 2) == [RELAY_GONE_NOTE, MOTION_NOTE]
            await peer.call("getSupported")
            return before, peer.inbox

    assert run(conversation()) == ([RELAY_ON_NOTE], [])


def test_a_second_subscribe_replaces_the_first(qorud):
    daemon = qorud(*EVENTS_DAEMON)

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay"]})
            await peer.result("subscribe", {"topics": ["tns1:VideoSource/tns1:MotionAlarm"]})
            daemon.send_events(RELAY_ON, MOTION)
            return await receive_notes(peer, 1)

    assert run(conversation()) == [MOTION_NOTE]


def test_simulated_events_reach_a_subscriber(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "200")

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:DigitalInput"]})
            return await receive_notes(peer, 3)

    for note in run(conversation()):
        assert note["topic"] == "tns1:Device/Trigger/DigitalInput"
        assert note["property"] == "CHANGED"
        assert note["timestamp"].endswith("Z")
        assert note["data"]["Source"]["SimpleItem"][0]["Name"] == "InputToken"
        assert note["data"]["Data"]["SimpleItem"][0]["Value"] in ("true", "false")


def test_bad_event_lines_are_reported_and_the_input_goes_on(qorud):
    daemon = qorud(*EVENTS_DAEMON)

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay"]})
            daemon.send_events("not json", "", '{"keys":[]}', RELAY_ON)
            notes = await receive_notes(peer, 1)
            # The end of the input ends only the input.
            daemon.close_input()
            assert "functions" in await peer.result("getSupported")
            return notes

    assert run(conversation()) == [RELAY_ON_NOTE]
    errors = daemon.stderr()
    assert "line 1" in errors and "line 3" in errors and "line 2" not in errors and "line 4" not in errors


def test_an_overlong_event_line_is_refused_and_the_next_one_served(qorud):
    daemon = qorud(*EVENTS_DAEMON)
    huge = dict(RELAY_ON, keys=[{"name": "RelayToken", "value": "x" * (4 * 1024 * 1024)}])
    just_fits = dict(RELAY_ON, keys=[{"name": "RelayToken", "value": "", "tags": ["onvif-source"]}])
    just_fits["keys"][0]["value"] = "y" * (64 * 1024 - len(json.dumps(just_fits)))
    assert len(json.dumps(just_fits)) == 64 * 1024

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/tns1:Relay"]})
            before = peak_memory_kib(daemon.proc.pid)
            daemon.send_events(huge, RELAY_ON, just_fits)
            notes = await receive_notes(peer, 2)
            return notes, peak_memory_kib(daemon.proc.pid) - before

    notes, growth = run(conversation())
    assert notes[0] == RELAY_ON_NOTE
    assert notes[1]["data"]["Source"]["SimpleItem"][0]["Value"] == just_fits["keys"][0]["value"]
    assert "line 1: longer than 65536 bytes, refused" in daemon.stderr()
    assert "line 2" not in daemon.stderr() and "line 3" not in daemon.stderr()
    # The 4 MB line was never held whole (the 64 KiB one makes a notification of its own size).
    assert growth < 2048, "qorud grew by %d KiB" % growth


# ---- notify ------------------------------------------------------------------------------------------

def test_notify_is_forwarded_to_the_connections_that_subscribed_to_it(qorud):
    daemon = qorud(*EVENTS_DAEMON)
    answered = {"notification": {"topic": "host:Door/Open", "eventId": "e1", "data": {"door": 3}}}
    unanswered = {"notifications": [{"topic": "host:Door/Closed", "property": "DELETED",
                                     "timestamp": "2026-12-22T15:17:58.123Z"}]}

    async def conversation():
        async with connect(daemon.url) as ws_sender, connect(daemon.url) as ws_listener, \
                connect(daemon.url) as ws_other:
            sender, listener, other = Peer(ws_sender), Peer(ws_listener), Peer(ws_other)
            await sender.result("subscribe", {"functions": ["qoru:notify"]})
            await listener.result("subscribe", {"topics": ["tns1:VideoSource"], "functions": ["qoru:notify"]})
            await other.result("subscribe", {"topics": ["tns1:VideoSource"], "functions": ["host:other"]})

            assert await sender.call("notify", answered) == {"jsonrpc": "2.0", "id": 2, "result": {}}
            await sender.send({"jsonrpc": "2.0", "method": "notify", "params": unanswered})
            # The sender's next answer comes after the notify without id was handled, and nothing
            # came back for that one but the forwarded notifications.
            await sender.call("getSupported")
            sent_back = [m for m in sender.inbox if "id" in m]
            to_sender = [m["params"] for m in sender.inbox if "id" not in m]

            to_listener = [(await listener.notification())["params"] for _ in range(2)]
            # The event comes after both broadcasts, so neither reached the connection that did
            # not subscribe to "qoru:notify".
            daemon.send_events(MOTION)
            to_other = await other.notification()
            return sent_back, to_sender, to_listener, to_other

    sent_back, to_sender, to_listener, to_other = run(conversation())
    assert sent_back == []
    assert to_sender == [answered, unanswered]
    assert to_listener == [answered, unanswered]
    assert notes_of(to_other) == [MOTION_NOTE]


# ---- JSON-RPC errors -----------------------------------------------------------------------------

ERROR_CASES = [
    # (what is sent, expected id, expected code, text the message must contain)
    ("this is not JSON", None, -32700, None),
    ('{"jsonrpc":"2.0","id":1,"method":"getSupported"', None, -32700, None),
    # Anything but white space after the first value makes the text no JSON-RPC request at all.
    ('{"jsonrpc":"2.0","id":12,"method":"getSupported"} x', None, -32700, None),
    ('{"jsonrpc":"2.0","id":13,"method":"getSupported"}{"jsonrpc":"2.0","id":14,"method":"getSupported"}',
     None, -32700, None),
    ('[1,2,3]', None, -32600, None),
    ('{"id":2,"method":"getSupported"}', 2, -32600, None),
    ('{"jsonrpc":"1.0","id":3,"method":"getSupported"}', 3, -32600, None),
    ('{"jsonrpc":"2.0","id":4,"method":7}', 4, -32600, None),
    ('{"jsonrpc":"2.0","id":"five","method":"subscribe","params":["topics"]}', "five", -32600, None),
    ('{"jsonrpc":"2.0","id":6,"method":"publish"}', 6, -32601, None),
    ('{"jsonrpc":"2.0","id":7,"method":"subscribe","params":{"topics":"tns1:Device"}}', 7, -32602, "params.topics"),
    ('{"jsonrpc":"2.0","id":8,"method":"subscribe","params":{"filters":[{"topic":"a","keyvalues":'
     '[{"key":"k"},{"key":"j","values":"1"}]}]}}', 8, -32602, "params.filters[0].keyvalues[1].values"),
    ('{"jsonrpc":"2.0","id":9,"method":"notify","params":{"notification":{"topic":"t","property":"LOST"}}}',
     9, -32602, "params.notification.property"),
    ('{"jsonrpc":"2.0","id":10,"method":"unsubscribe","params":{"subscriptionId":5}}', 10, -32602,
     "params.subscriptionId"),
]


def test_every_bad_request_is_answered_and_the_connection_stays_open(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0")

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            answers = []
            for text, *_ in ERROR_CASES:
                await peer.send(text)
                answers.append(await peer.receive())
            # A bad request without an id is a notification: nothing comes back for it.
            await peer.send('{"jsonrpc":"2.0","method":"publish"}')
            await peer.send('{"jsonrpc":"2.0","method":"subscribe","params":{"topics":1}}')
            supported = await peer.call("getSupported")
            return answers, peer.inbox, supported

    answers, unexpected, supported = run(conversation())
    for (text, request_id, code, fragment), answer in zip(ERROR_CASES, answers):
        assert answer["jsonrpc"] == "2.0" and answer["id"] == request_id, (text, answer)
        assert answer["error"]["code"] == code, (text, answer)
        assert isinstance(answer["error"]["message"], str), (text, answer)
        if fragment:
            assert fragment in answer["error"]["message"], (text, answer)
    assert unexpected == []
    assert "result" in supported


def test_context_is_echoed_in_the_answer(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0")

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            # A request with a context but no id still asks for an answer.
            await peer.send({"jsonrpc": "2.0", "context": "c-1", "method": "unsubscribe",
                             "params": {"subscriptionId": "x"}})
            return await peer.receive()

    answer = run(conversation())
    assert answer["context"] == "c-1" and answer["result"] == {}
