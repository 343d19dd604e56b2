"""Subscription filters end to end: a real WebSocket client subscribes to qorud, gets the filter
expression back as its subscription ID, and receives exactly the events that its filter describes;
filters that cannot mean what they say are refused with -32602."""

import json
import os

from conftest import EVENTS_DAEMON, Peer, connect, resident_memory_kib, run


def event(topic, **keys):
    """An event of `topic` with the given keys; the key `probe` tells events apart in what arrives."""
    return {"topic": topic, "keys": [{"name": name, "value": value} for name, value in keys.items()]}


def key_values(key, *values):
    """One key value of a filter; no values: the key without a values member."""
    entry = {"key": key}
    if values:
        entry["values"] = [{"value": value} for value in values]
    return entry


def on_b(*key_value_list):
    return {"filters": [{"topic": "tns1:B", "keyvalues": list(key_value_list)}]}


# (what it shows, subscribe params, subscription ID, topic and keys of an event that must arrive,
#  of one that must not)
CASES = [
    ("topic levels", {"topics": ["tns1:Device/tns1:Trigger/Relay"]}, "topic0=Device topic1=Trigger topic2=Relay",
     ("tns1:Device/tns1:Trigger/Relay", {}), ("tns1:Device/tns1:Trigger/DigitalInput", {})),
    ("one value per key", on_b(key_values("port", "1")), "topic0=B port=1",
     ("tns1:B", {"port": "1"}), ("tns1:B", {"port": "2"})),
    ("a key without values at the end of its entry",
     {"filters": [{"topic": "tns1:B", "keyvalues": [key_values("k")]}, {"topic": "tns1:C"}]},
     "topic0=B k | topic0=C", ("tns1:B", {"k": "x"}), ("tns1:B", {"j": "x"})),
    ("a value with an equals sign", on_b(key_values("k", "1=2")), "topic0=B k=1=2",
     ("tns1:B", {"k": "1=2"}), ("tns1:B", {"k": "1"})),
    ("a key without values, then a key with a value", on_b(key_values("k"), key_values("m", "1")),
     "topic0=B k=* m=1", ("tns1:B", {"k": "x", "m": "1"}), ("tns1:B", {"m": "1"})),
    ("two keys without values", on_b(key_values("k1"), key_values("k2")), "topic0=B k1 k2",
     ("tns1:B", {"k1": "x", "k2": "y"}), ("tns1:B", {"k2": "y"})),
    ("two values of one key",
     {"topics": ["tns1:A"], "filters": [{"topic": "tns1:B", "keyvalues": [key_values("k", "1", "2")]}]},
     "topic0=A | topic0=B k=1 | topic0=B k=2", ("tns1:B", {"k": "2"}), ("tns1:B", {"k": "1=2"})),
    ("two keys of two values each", on_b(key_values("k", "1", "2"), key_values("m", "a", "b")),
     "topic0=B k=1 m=a | topic0=B k=1 m=b | topic0=B k=2 m=a | topic0=B k=2 m=b",
     ("tns1:B", {"k": "2", "m": "b"}), ("tns1:B", {"k": "2", "m": "c"})),
    ("a topic level with a blank", {"topics": ["tns1:My Topic"]}, r"topic0=My\ Topic",
     ("tns1:My Topic", {}), ("tns1:My", {})),
    ("a value with a blank", on_b(key_values("k", "a b")), r"topic0=B k=a\ b",
     ("tns1:B", {"k": "a b"}), ("tns1:B", {"k": "a"})),
    ("a key holding a bar between blanks", on_b(key_values("x | y", "1")), r"topic0=B x \| y=1",
     ("tns1:B", {"x | y": "1"}), ("tns1:B", {"y": "1"})),
    ("a key with an equals sign", on_b(key_values("a=b", "c")), r"topic0=B a\=b=c",
     ("tns1:B", {"a=b": "c"}), ("tns1:B", {"a": "b=c"})),
    ("a value that ends in a backslash", on_b(key_values("k", "a\\"), key_values("m", "1")), r"topic0=B k=a\\ m=1",
     ("tns1:B", {"k": "a\\", "m": "1"}), ("tns1:B", {"k": "a m=1"})),
]


async def next_probe(peer):
    """The probe value of the next notification."""
    message = await peer.notification()
    [note] = message["params"]["notifications"]
    return json.dumps(note)


def test_every_filter_receives_exactly_what_it_describes(qorud):
    daemon = qorud(*EVENTS_DAEMON)

    async def conversation():
        seen = []
        for number, (description, params, expected, taken, left) in enumerate(CASES):
            async with connect(daemon.url) as ws:
                peer = Peer(ws)
                result = await peer.result("subscribe", params)
                # Events are delivered in the order they were sent: the one that must not arrive
                # goes first, so that it would be the first to be received.
                left_topic, left_keys = left
                taken_topic, taken_keys = taken
                daemon.send_events(event(left_topic, probe="left-%d" % number, **left_keys),
                                   event(taken_topic, probe="taken-%d" % number, **taken_keys))
                seen.append((description, result, expected, await next_probe(peer), number))
        return seen

    for description, result, expected, note, number in run(conversation()):
        assert result == {"subscriptionId": expected}, description
        assert '"taken-%d"' % number in note, (description, note)


def test_filters_that_cannot_mean_what_they_say_are_refused(qorud):
    daemon = qorud(*EVENTS_DAEMON)
    six_keys = [key_values(name, "1", "2") for name in "abcdef"]
    refusals = [
        ({"filters": [{"topic": "tns1:B", "keyvalues": [key_values("k", "1"), {"key": "m", "values": [{}]}]}]},
         "params.filters[0].keyvalues[1].values[0]"),
        ({"filters": [{"topic": "tns1:B", "keyvalues": [{"values": [{"value": "1"}]}]}]},
         "params.filters[0].keyvalues[0]"),
        ({"filters": [{"topic": "tns1:A"}, {"topic": "tns1:B", "keyvalues": six_keys}]},
         "params.filters[1]"),
    ]

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            await peer.result("subscribe", {"topics": ["tns1:Kept"]})
            answers = [await peer.call("subscribe", params) for params, _ in refusals]
            # Without an id the refusal is not answered; with a context alone it is, and the
            # context comes back.
            bad = {"filters": [{"topic": "tns1:B", "keyvalues": [{"key": "m", "values": [{}]}]}]}
            await peer.send({"jsonrpc": "2.0", "method": "subscribe", "params": bad})
            await peer.send({"jsonrpc": "2.0", "context": "c \"1\"", "method": "subscribe", "params": bad})
            with_context = await peer.receive()
            # A refused subscribe changes nothing: the first subscription still holds.
            daemon.send_events(event("tns1:B", probe="left", k="1", m="", a="1"), event("tns1:Kept", probe="kept"))
            return answers, with_context, await next_probe(peer)

    answers, with_context, note = run(conversation())
    assert with_context["id"] is None and with_context["context"] == 'c "1"', with_context
    assert with_context["error"]["code"] == -32602, with_context
    for (params, member), answer in zip(refusals, answers):
        assert answer["error"]["code"] == -32602, answer
        assert member in answer["error"]["message"], answer
    assert '"kept"' in note, note


def test_the_bound_on_alternatives_is_the_hosts(qorud):
    daemon = qorud(*EVENTS_DAEMON, "--max-filter-alternatives", "64")
    six_keys = [key_values(name, "1", "2") for name in "abcdef"]
    seven_keys = six_keys + [key_values("g", "1", "2")]

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            refused = await peer.call("subscribe", {"filters": [{"topic": "tns1:B", "keyvalues": seven_keys}]})
            result = await peer.result("subscribe", {"filters": [{"topic": "tns1:B", "keyvalues": six_keys}]})
            return refused, result

    refused, result = run(conversation())
    assert refused["error"]["code"] == -32602 and "more than 64 alternatives" in refused["error"]["message"]
    assert result["subscriptionId"].count(" | ") == 63
    daemon.wait_for_stderr("over max-filter-alternatives")
    assert "filter values over max-filter-alternatives (64)" in daemon.stderr()


def test_a_long_filter_of_keys_without_values_costs_what_it_weighs(qorud):
    daemon = qorud(*EVENTS_DAEMON)
    # About 100 KB of keys without values: a parser that hands on the rest of the text after each
    # key makes this some hundred megabytes.
    keys = [key_values("k%d" % i) for i in range(12000)]

    async def conversation():
        async with connect(daemon.url, max_size=None) as ws:
            peer = Peer(ws)
            await peer.result("subscribe", {"topics": ["tns1:Warmup"]})
            before = resident_memory_kib(daemon.proc.pid)
            result = await peer.result("subscribe", {"filters": [{"topic": "tns1:B", "keyvalues": keys}]})
            after = resident_memory_kib(daemon.proc.pid)
            return before, after, result

    before, after, result = run(conversation())
    assert len(json.dumps({"filters": [{"topic": "tns1:B", "keyvalues": keys}]})) > 100000
    assert result["subscriptionId"].startswith("topic0=B k0 k1 k2 ")
    assert after - before < 20 * 1024, "qorud grew by %d KiB" % (after - before)
