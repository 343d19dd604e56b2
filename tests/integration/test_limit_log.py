"""The log of limits seen from outside: a burst of cut-offs followed by silence is ten lines and
one summary that comes by itself, naming the right count; a limit that leaves the connection open
is written once for it however often it acts."""

import asyncio
import re

from conftest import EVENTS_DAEMON, Peer, connect, run

SUMMARY = re.compile(r"(\d+) more connections were refused or closed in the last second \(([^)]*)\)")


def test_a_burst_of_cut_offs_is_summed_up_without_anything_after_it(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--max-message-size", "100")

    async def burst():
        clients = [await connect(daemon.url) for _ in range(15)]
        # Every client is over max-message-size at once; then nothing happens at all.
        await asyncio.gather(*(ws.send("x" * 200) for ws in clients))
        for ws in clients:
            await ws.wait_closed()
            assert ws.close_code == 1009
        return clients

    run(burst())
    text = daemon.wait_for_stderr("more connections were refused or closed")
    assert text.count("message over max-message-size, closing with 1009") == 10, text
    assert SUMMARY.findall(text) == [("5", "max-message-size 5")], text


def test_a_refusal_that_repeats_on_one_connection_is_one_line(qorud):
    daemon = qorud(*EVENTS_DAEMON, "--max-filter-alternatives", "1")
    two_values = {"filters": [{"topic": "tns1:B", "keyvalues": [{"key": "a", "values": [{"value": "1"}, {"value": "2"}]}]}]}

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            for _ in range(15):
                answer = await peer.call("subscribe", two_values)
                assert answer["error"]["code"] == -32602 and "max-filter-alternatives" in answer["error"]["message"], answer
            # Still served after the refusals.
            return await peer.result("getSupported")

    assert "functions" in run(conversation())
    text = daemon.wait_for_stderr("over max-filter-alternatives")
    assert text.count("subscribe refused, filter values over max-filter-alternatives (1)") == 1, text
