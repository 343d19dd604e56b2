"""The dashboard page driven in headless Chromium as a person would use it: the state board from
INIT states and live events, the filter, a row's JSON and the export, the catalogue tree, Pause
under a flood, and what the page does when the connection goes and comes back."""

import asyncio
import base64
import contextlib
import glob
import http
import json
import os
import re
import time

import websockets

from conftest import DEADLINE, EVENTS_DAEMON, Peer, connect, property_event
from test_qorud_page import ARTEFACTS, BROWSER_DEADLINE, DevTools, chromium, page_url  # noqa: F401 (a fixture)

EVENT_ID = re.compile(r"^[0-9a-f]{16}-[1-9][0-9]*$")
DEVICE = "tns1:Device"
RELAY_TOPIC = "tns1:Device/tns1:Trigger/tns1:Relay"
DI_TOPIC = "tns1:Device/tns1:Trigger/tns1:DigitalInput"
STORAGE_TOPIC = "tns1:Device/tns1:HardwareFailure/tns1:StorageFailure"
MOTION_TOPIC = "tns1:VideoSource/tns1:MotionAlarm"
STATE_DAEMON = (*EVENTS_DAEMON, "--initial-state", "--event-ids")

ROWS = "[...document.querySelectorAll('#events tbody tr:not(.mark)')]"
SHOWN_ROWS = ROWS + ".filter(r => !r.hidden)"
TILES = "[...document.querySelectorAll('#board .tile')]"


# The topic cells of the table and the paths in the tree: the text pieces that a line broke inside
# of, and how many of them take more than one line.
WRAPPING = """(() => {
    const broken = [];
    let wrapped = 0;
    for (const cell of document.querySelectorAll('#events tbody tr:not(.mark) td:nth-child(2), #catalogue .topic-path')) {
        const tops = new Set();
        for (const node of cell.childNodes) {
            if (node.nodeType !== Node.TEXT_NODE) continue;
            const range = document.createRange();
            range.selectNodeContents(node);
            const rects = [...range.getClientRects()].filter((r) => r.width > 0);
            if (new Set(rects.map((r) => Math.round(r.top))).size > 1) broken.push(node.textContent);
            if (rects.length) tops.add(Math.round(rects[0].top));
        }
        if (tops.size > 1) wrapped += 1;
    }
    return [broken, wrapped];
})()"""


def relay(token, state, **kw):
    return property_event(RELAY_TOPIC, "RelayToken", token, state, **kw)


def digital_input(token, state, **kw):
    return property_event(DI_TOPIC, "InputToken", token, state, **kw)


def storage(failed):
    return property_event(STORAGE_TOPIC, "Token", "SD_DISK", failed, state_key="Failed")


def motion(state):
    return property_event(MOTION_TOPIC, "Source", "0", state, state_key="State")


async def notifications(peer, count):
    got = []
    while len(got) < count:
        got.extend((await peer.notification())["params"]["notifications"])
    return got


async def subscription_id(url, params):
    """What the service names a subscription: the page must show the same."""
    async with connect(url) as ws:
        return (await Peer(ws).result("subscribe", params))["subscriptionId"]


@contextlib.asynccontextmanager
async def dashboard_of(devtools_url, url, topics):
    """The page loaded and showing a catalogue of `topics` topics."""
    async with websockets.connect(devtools_url, max_size=None) as ws:
        tools = DevTools(ws)
        for domain in ("Page", "Runtime", "Log"):
            await tools.call(domain + ".enable")
        await tools.call("Page.navigate", url=url)
        await tools.wait_for("document.querySelectorAll('#catalogue input[data-topic-box]').length >= %d" % topics,
                             "the catalogue", BROWSER_DEADLINE)
        yield tools


def dashboard(devtools_url, url):
    """The page loaded from qorud, showing its built-in catalogue."""
    return dashboard_of(devtools_url, url, 12)


async def tick(tools, topic):
    await tools.evaluate("document.querySelector('input[data-topic-box=\"%s\"]').click()" % topic)


async def wait_subscription(tools, expected):
    await tools.wait_for("document.getElementById('subscription').innerText === %s" % json.dumps(expected),
                         "the subscription " + expected)


async def tile_texts(tools):
    return await tools.evaluate(TILES + ".map(t => t.innerText)")


async def type_filter(tools, text):
    """Types into the filter box as a person would, replacing what is there."""
    await tools.evaluate("document.getElementById('filter').select()")
    if text:
        await tools.call("Input.insertText", text=text)
    else:
        await tools.call("Input.dispatchKeyEvent", type="keyDown", key="Backspace", code="Backspace",
                         windowsVirtualKeyCode=8)


async def save_screenshot(tools, name):
    screenshot = await tools.call("Page.captureScreenshot", format="png")
    os.makedirs(ARTEFACTS, exist_ok=True)
    with open(os.path.join(ARTEFACTS, name), "wb") as f:
        f.write(base64.b64decode(screenshot["data"]))


def only_exceptions(tools):
    """The page's own faults; a refused connection while the device is away is the browser's line."""
    return [e for e in tools.page_errors() if not ("WebSocket connection" in json.dumps(e))]


# ---- the board, the table, the filter, the export and the tree ----------------------------------

def test_the_dashboard_shows_states_filters_rows_and_exports_them(qorud, chromium, tmpdir_path):
    daemon = qorud(*STATE_DAEMON)
    daemon.send_events(relay("0", "active"), digital_input("0", "true"), digital_input("1", "false"),
                       storage("false"))
    downloads = os.path.join(tmpdir_path, "downloads")
    os.makedirs(downloads)

    async def session():
        # The four instances are in the service's state before the page subscribes.
        async with connect(daemon.url) as ws:
            watcher = Peer(ws)
            await watcher.result("subscribe", {"topics": [DEVICE]})
            assert [n["property"] for n in await notifications(watcher, 4)] == ["INIT"] * 4
        async with dashboard(chromium, page_url(daemon)) as tools:
            await tools.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads)
            await tick(tools, DEVICE)
            await wait_subscription(tools, await subscription_id(daemon.url, {"topics": [DEVICE]}))

            # One tile per instance, named as the catalogue names things, from the INIT states.
            await tools.wait_for(TILES + ".length === 4", "four tiles")
            tiles = await tile_texts(tools)
            expected = [
                ("Digital input", "Input: Input 1", "Active: Active"),
                ("Digital input", "Input: Input 2", "Active: Inactive"),
                ("Relay output", "Output: Relay 1", "State: Closed"),
                ("Storage failure", "Storage: SD card", "Failed: Working"),
            ]
            assert sorted(tuple(t.split("\n")[:3]) for t in tiles) == expected, tiles
            assert all("state since" in t for t in tiles), tiles
            assert await tools.evaluate(ROWS + ".map(r => r.cells[2].innerText)") == ["INIT"] * 4

            # A live change updates its tile; a DELETED removes it; another topic stays away.
            daemon.send_events(motion("true"), relay("0", "inactive", time="2026-12-22T15:18:02.250Z"), digital_input("1", "false", deleted=True))
            await tools.wait_for(TILES + ".length === 3 && " + TILES + ".some(t => t.innerText.includes('State: Open'))",
                                 "the relay opened and input 2 gone")
            relay_tile = [t for t in await tile_texts(tools) if t.startswith("Relay output")][0]
            assert "changed" in relay_tile and "Closed" not in relay_tile, relay_tile
            assert not [t for t in await tile_texts(tools) if "Input 2" in t]
            await tools.wait_for(ROWS + ".length === 6", "six rows")

            # The filter narrows the table: one word, then words that must all be there.
            cases = [
                # (typed, the rows left as (topic, property, source))
                ("Relay", [("tns1:Device/Trigger/Relay", "CHANGED", "RelayToken=0"),
                           ("tns1:Device/Trigger/Relay", "INIT", "RelayToken=0")]),
                ("inputtoken=1 digital", [("tns1:Device/Trigger/DigitalInput", "DELETED", "InputToken=1"),
                                          ("tns1:Device/Trigger/DigitalInput", "INIT", "InputToken=1")]),
                ("Failed=false", [("tns1:Device/HardwareFailure/StorageFailure", "INIT", "Token=SD_DISK")]),
                ("nothing-like-this", []),
            ]
            for typed, rows in cases:
                await type_filter(tools, typed)
                shown = await tools.evaluate(SHOWN_ROWS + ".map(r => [1, 2, 3].map(i => r.cells[i].innerText))")
                assert [tuple(r) for r in shown] == rows, (typed, shown)

            # In a narrow window, topic paths wrap after a "/" and never inside a level's name.
            await tools.call("Emulation.setDeviceMetricsOverride", width=720, height=900, deviceScaleFactor=1, mobile=False)
            await type_filter(tools, "")
            broken, wrapped = await tools.evaluate(WRAPPING)
            assert broken == [] and wrapped > 0, (broken, wrapped)
            await tools.call("Emulation.clearDeviceMetricsOverride")

            # What is shown is exported as JSON lines, oldest first, as the notifications came.
            await type_filter(tools, "Relay")
            await tools.evaluate("document.getElementById('export').click()")
            deadline = time.monotonic() + DEADLINE
            while not glob.glob(os.path.join(downloads, "*.jsonl")):
                assert time.monotonic() < deadline, "no export: %s" % os.listdir(downloads)
                await asyncio.sleep(0.05)
            with open(glob.glob(os.path.join(downloads, "*.jsonl"))[0]) as f:
                exported = [json.loads(line) for line in f]
            assert [(n["property"], n["data"]["Data"]["SimpleItem"][0]["Value"]) for n in exported] == \
                [("INIT", "active"), ("CHANGED", "inactive")], exported
            assert all(EVENT_ID.match(n["eventId"]) for n in exported), exported

            # A row's whole JSON on click: the newest relay row is the CHANGED one exported last.
            await tools.evaluate(SHOWN_ROWS + "[0].cells[1].click()")
            await tools.wait_for("!document.getElementById('detail').hidden", "the row's JSON")
            assert json.loads(await tools.evaluate("document.getElementById('row-json').textContent")) == exported[1]
            await type_filter(tools, "")
            assert await tools.evaluate(SHOWN_ROWS + ".length") == 6

            # The time on hover has the date and the zone, beside the time as the device sent it.
            title = await tools.evaluate(ROWS + ".find(r => r.cells[2].innerText === 'CHANGED').cells[0].title")
            sent = exported[1]["timestamp"]
            assert sent in title and sent[:4] in title.split(" (sent")[0], title
            assert re.search(r"\d\d:\d\d:\d\d [A-Z][A-Za-z0-9+:-]*", title), title

            # Events per second per top-level topic (INIT states are not events of now).
            await tools.wait_for("document.querySelector('#rate-legend li[data-topic=\"tns1:Device\"]') !== null",
                                 "the rate of Device")
            assert await tools.evaluate("document.querySelector('#rate-legend li[data-topic=\"tns1:VideoSource\"]')") is None

            await save_screenshot(tools, "dashboard.png")

            # The tree: a topic whose parent is not declared sits under a parent marked as such.
            undeclared = "input[data-topic-box=\"tns1:VideoSource/GlobalSceneChange\"]"
            assert await tools.evaluate(
                "document.querySelector('%s').closest('li').classList.contains('undeclared')" % undeclared)
            assert await tools.evaluate(
                "document.querySelector('input[data-topic-box=\"tns1:VideoSource/GlobalSceneChange/ImagingService\"]')"
                ".closest('ul').closest('li').querySelector('input') === document.querySelector('%s')" % undeclared)
            # Ticking the undeclared parent chooses the topic below it.
            await tick(tools, "tns1:VideoSource/GlobalSceneChange")
            await wait_subscription(tools, await subscription_id(
                daemon.url, {"topics": [DEVICE, "tns1:VideoSource/GlobalSceneChange/ImagingService"]}))
            # A ticked parent shows its tick on every topic below it, and is subscribed once.
            await tick(tools, "tns1:VideoSource")
            await wait_subscription(tools, await subscription_id(daemon.url, {"topics": [DEVICE, "tns1:VideoSource"]}))
            below = await tools.evaluate(
                "[...document.querySelector('input[data-topic-box=\"tns1:VideoSource\"]').closest('li')"
                ".querySelectorAll(':scope ul input[data-topic-box]')].map(b => [b.checked, b.disabled])")
            assert below and all(state == [True, True] for state in below), below
            # Unticked, the parent gives back the choice made below it.
            await tick(tools, "tns1:VideoSource")
            await wait_subscription(tools, await subscription_id(
                daemon.url, {"topics": [DEVICE, "tns1:VideoSource/GlobalSceneChange/ImagingService"]}))

            # Clear empties the table and the count.
            await tools.evaluate("document.getElementById('clear-table').click()")
            await tools.wait_for("document.getElementById('count').innerText === '0'", "the count cleared")
            assert await tools.evaluate(ROWS + ".length") == 0
            return only_exceptions(tools)

    errors = asyncio.run(asyncio.wait_for(session(), 3 * BROWSER_DEADLINE))
    assert errors == [], errors


# ---- Pause under a flood ------------------------------------------------------------------------

def test_pause_holds_what_the_table_keeps_and_resume_draws_it_at_once(qorud, chromium):
    # 10,000 events at once are some 4 MB: a browser on a loaded machine may take them slower than
    # they come, and the send path's bounds are not what this test is about.
    daemon = qorud(*EVENTS_DAEMON, "--max-send-backlog", str(64 << 20), "--slow-reader-backlog", "0")
    offered = 10000
    # Each event's time tells it apart: the table shows the newest ones.
    stamp = lambda i: "2026-12-22T15:%02d:%02d.%03dZ" % (i // 60000, i // 1000 % 60, i % 1000)  # noqa: E731

    async def session():
        async with dashboard(chromium, page_url(daemon)) as tools:
            await tick(tools, "tns1:Device/Trigger/Relay")
            await wait_subscription(tools, await subscription_id(daemon.url, {"topics": ["tns1:Device/Trigger/Relay"]}))
            await tools.evaluate("document.getElementById('pause').click()")
            daemon.send_events(*(relay("0", "active" if i % 2 else "inactive", time=stamp(i)) for i in range(offered)))
            await tools.wait_for("document.getElementById('count').innerText === '%d'" % offered,
                                 "every event counted", BROWSER_DEADLINE)
            await tools.wait_for("document.getElementById('held-count').innerText === '500'", "500 held")
            assert await tools.evaluate("document.getElementById('skipped-count').innerText") == str(offered - 500)
            assert await tools.evaluate(ROWS + ".length") == 0

            # Resume draws only what was held (the 500 above): how long that takes is the page
            # benchmark's to measure (make bench-page), not a bound of a test on a shared machine.
            await tools.evaluate("document.getElementById('pause').click()")
            await tools.wait_for(ROWS + ".length >= 500", "the held rows drawn")
            assert await tools.evaluate(ROWS + ".length") == 500
            times = await tools.evaluate(ROWS + ".map(r => r.cells[0].title.split('sent as ')[1])")
            assert times == [stamp(i) + ")" for i in range(offered - 1, offered - 501, -1)], times[:3]
            mark = await tools.evaluate("document.querySelector('#events tbody tr.mark').innerText")
            assert "%d notifications came while paused" % (offered - 500) in mark, mark
            return only_exceptions(tools)

    errors = asyncio.run(asyncio.wait_for(session(), 3 * BROWSER_DEADLINE))
    assert errors == [], errors


# ---- the connection lost and found again ----------------------------------------------------------

def sent_subscribes(tools):
    """The subscribe requests the page sent, as the WebSocket frames went out."""
    frames = [e["params"]["response"]["payloadData"] for e in tools.events
              if e.get("method") == "Network.webSocketFrameSent"]
    return [m for m in map(json.loads, frames) if m.get("method") == "subscribe"]


def failed_attempts(tools):
    """When the page's connection attempts were refused (ms, the browser's clock)."""
    return [e["params"]["entry"]["timestamp"] for e in tools.events
            if e.get("method") == "Log.entryAdded" and "WebSocket connection" in e["params"]["entry"].get("text", "")]


async def mark_texts(tools):
    return await tools.evaluate("[...document.querySelectorAll('#events tbody tr.mark')].map(r => r.className + ': ' + r.innerText)")


async def resume_supported(url, topic, event_id):
    """Whether the service answers a subscribe that resumes (it ignores the member otherwise)."""
    async with connect(url) as ws:
        return "resumed" in await Peer(ws).result("subscribe", {"topics": [topic], "resumeFrom": event_id})


def test_a_restarted_service_shows_a_gap_and_the_page_subscribes_again(qorud, chromium):
    daemon = qorud(*STATE_DAEMON)
    port = int(daemon.url.rsplit(":", 1)[1].split("/")[0])
    topic = "tns1:Device/Trigger/Relay"

    async def session():
        async with dashboard(chromium, page_url(daemon)) as tools:
            await tools.call("Network.enable")
            await tick(tools, topic)
            expected = await subscription_id(daemon.url, {"topics": [topic]})
            await wait_subscription(tools, expected)
            daemon.send_events(relay("0", "active"))
            await tools.wait_for(ROWS + ".length === 1", "the first event")
            assert await tools.evaluate("document.getElementById('device-time').innerText.startsWith('device time ')")

            daemon.stop()
            await tools.wait_for("document.getElementById('status').dataset.state === 'closed'", "the lost connection")
            assert await tools.evaluate("document.getElementById('subscription').innerText") == "none (disconnected)"

            # Three refused attempts, each after a longer wait than the one before.
            deadline = time.monotonic() + 4 * DEADLINE
            while len(failed_attempts(tools)) < 3:
                assert time.monotonic() < deadline, "the page stopped retrying: %s" % failed_attempts(tools)
                await tools.evaluate("1")
                await asyncio.sleep(0.05)
            attempts = failed_attempts(tools)
            waits = [later - earlier for earlier, later in zip(attempts, attempts[1:])]
            assert waits[1] > waits[0], waits

            again = qorud("--listen", "ws://127.0.0.1:%d" % port, *STATE_DAEMON[2:])
            again.send_events(relay("0", "inactive"))
            await tools.wait_for("document.getElementById('status').dataset.state === 'open' && "
                                 "document.getElementById('subscription').innerText === %s" % json.dumps(expected),
                                 "the subscription made again", 4 * DEADLINE)
            # It asked to resume from the last event it showed; the new service could not.
            resumes = [s["params"].get("resumeFrom") for s in sent_subscribes(tools)]
            assert resumes[0] is None and EVENT_ID.match(resumes[-1] or ""), resumes
            marks = await mark_texts(tools)
            assert len(marks) == 1 and marks[0].startswith("mark gap: Gap: disconnected from"), marks
            if await resume_supported(again.url, topic, resumes[-1]):
                assert "the service restarted" in marks[0], marks
            # The state comes afresh from the new service, whether as INIT or as a live event.
            await tools.wait_for(TILES + ".some(t => t.innerText.includes('State: Open') && !t.classList.contains('stale'))",
                                 "the relay's state from the new service")
            again.send_events(relay("0", "active"))
            await tools.wait_for("document.querySelector('#events tbody tr').cells.length === 5 && "
                                 "document.querySelector('#events tbody tr').cells[4].innerText === 'LogicalState=active'",
                                 "a new event above the gap")
            await save_screenshot(tools, "dashboard-gap.png")
            return only_exceptions(tools)

    errors = asyncio.run(asyncio.wait_for(session(), 4 * BROWSER_DEADLINE))
    assert errors == [], errors


class CuttingProxy:
    """A TCP relay between the browser and qorud whose connections the test can cut, and which
    refuses new ones until it is let through again."""

    def __init__(self):
        self.target = None
        self.refusing = False
        self.writers = set()

    async def start(self):
        self.server = await asyncio.start_server(self.on_client, "127.0.0.1", 0)
        return self.server.sockets[0].getsockname()[1]

    async def on_client(self, reader, writer):
        if self.refusing or self.target is None:
            writer.close()
            return
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target)
        self.writers |= {writer, up_writer}

        async def pump(source, sink):
            try:
                while data := await source.read(65536):
                    sink.write(data)
                    await sink.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                sink.close()

        await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))
        self.writers -= {writer, up_writer}

    def cut(self):
        self.refusing = True
        for writer in list(self.writers):
            writer.transport.abort()

    async def close(self):
        self.cut()
        self.server.close()
        await self.server.wait_closed()


def test_a_cut_connection_resumes_from_the_last_event_shown(qorud, chromium):
    topic = "tns1:Device/Trigger/Relay"

    async def session():
        proxy = CuttingProxy()
        proxy_port = await proxy.start()
        daemon = qorud(*STATE_DAEMON, "--allow-origin", "http://127.0.0.1:%d" % proxy_port)
        proxy.target = int(daemon.url.rsplit(":", 1)[1].split("/")[0])
        try:
            async with dashboard(chromium, "http://127.0.0.1:%d/" % proxy_port) as tools, connect(daemon.url) as ws:
                await tools.call("Network.enable")
                watcher = Peer(ws)
                await watcher.result("subscribe", {"topics": [topic]})
                await tick(tools, topic)
                await wait_subscription(tools, await subscription_id(daemon.url, {"topics": [topic]}))
                daemon.send_events(relay("0", "active", time="2026-12-22T15:00:01.000Z"))
                shown_id = (await notifications(watcher, 1))[0]["eventId"]
                await tools.wait_for(ROWS + ".length === 1", "the first event")
                resumable = await resume_supported(daemon.url, topic, shown_id)

                # Two events while the page is away; the watcher shows that the service had them.
                proxy.cut()
                await tools.wait_for("document.getElementById('status').dataset.state === 'closed'", "the cut")
                daemon.send_events(relay("0", "inactive", time="2026-12-22T15:00:02.000Z"),
                                   relay("0", "active", time="2026-12-22T15:00:03.000Z"))
                await notifications(watcher, 2)
                proxy.refusing = False
                await tools.wait_for("document.querySelectorAll('#events tbody tr.mark').length === 1",
                                     "the reconnect marked", 4 * DEADLINE)
                assert sent_subscribes(tools)[-1]["params"] == {"topics": [topic], "initialState": True,
                                                               "resumeFrom": shown_id}
                rows = "[...document.querySelectorAll('#events tbody tr')].map(r => r.classList.contains('mark') ? " \
                       "r.className : r.cells[0].title.split('sent as ')[1])"
                if resumable:
                    # Nothing missed: the events of the cut come, in order, below no gap.
                    await tools.wait_for(ROWS + ".length === 3", "the events of the cut")
                    assert await tools.evaluate(rows) == ["2026-12-22T15:00:03.000Z)", "2026-12-22T15:00:02.000Z)",
                                                          "mark resumed", "2026-12-22T15:00:01.000Z)"]
                else:
                    # A gap, and the current state asked for again comes as INIT above it.
                    await tools.wait_for(ROWS + ".length === 2", "the state after the gap")
                    assert await tools.evaluate(rows) == ["2026-12-22T15:00:03.000Z)", "mark gap",
                                                          "2026-12-22T15:00:01.000Z)"]
                    assert await tools.evaluate(ROWS + "[0].cells[2].innerText") == "INIT"
                    tiles = await tools.evaluate(TILES + ".map(t => [t.innerText, t.classList.contains('stale')])")
                    assert len(tiles) == 1 and "State: Closed" in tiles[0][0] and not tiles[0][1], tiles
                return only_exceptions(tools)
        finally:
            await proxy.close()

    errors = asyncio.run(asyncio.wait_for(session(), 4 * BROWSER_DEADLINE))
    assert errors == [], errors


# ---- the page against a service that resumes, as scripted ------------------------------------------

PAGE_DIR = os.path.join(os.environ.get("QORU_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "tools", "qorud", "page")
PAGE_FILES = {"/": ("index.html", "text/html; charset=utf-8"), "/viewer.js": ("viewer.js", "text/javascript"),
              "/viewer.css": ("viewer.css", "text/css"), "/favicon.svg": ("favicon.svg", "image/svg+xml")}
EPOCH = "0123456789abcdef"
SCRIPTED_TOPIC = "tns1:Device/Trigger/Relay"
SCRIPTED_CATALOGUE = {"topics": ["tns1:Device", "tns1:Device/Trigger", SCRIPTED_TOPIC], "infos": [
    {"topic": "tns1:Device", "name": "Device"}, {"topic": "tns1:Device/Trigger", "name": "Trigger"},
    {"topic": SCRIPTED_TOPIC, "name": "Relay output", "isProperty": True, "keyvalues": [
        {"key": "RelayToken", "name": "Output", "values": [{"value": "0", "name": "Relay 1"}], "tags": ["onvif-source"]},
        {"key": "LogicalState", "name": "State", "isPropertyState": True, "values": [], "tags": ["onvif-data"]}]}]}


def scripted_note(seq, state, prop="CHANGED"):
    return {"topic": SCRIPTED_TOPIC, "property": prop, "eventId": "%s-%d" % (EPOCH, seq),
            "timestamp": "2026-12-22T15:00:%02d.000Z" % seq,
            "data": {"Source": {"SimpleItem": [{"Name": "RelayToken", "Value": "0"}]},
                     "Data": {"SimpleItem": [{"Name": "LogicalState", "Value": state}]}}}


class ScriptedService:
    """Serves the page's own files and answers its subscribes from a script: a list of (answer,
    notifications) for the first, second... subscribe, where an answer is a result or an error."""

    def __init__(self, script):
        self.script = list(script)
        self.subscribes = []
        self.connections = []

    async def process_request(self, path, headers):
        if path == "/ws":
            return None
        if path == "/session":
            # As qorud answers while it asks for no credentials.
            return http.HTTPStatus.OK, [("Content-Type", "application/json")], b'{"user":null}'
        if path not in PAGE_FILES:
            return http.HTTPStatus.NOT_FOUND, [], b""
        name, kind = PAGE_FILES[path]
        with open(os.path.join(PAGE_DIR, name), "rb") as f:
            body = f.read().replace(b"@WS_PATH@", b"/ws")
        return http.HTTPStatus.OK, [("Content-Type", kind)], body

    async def serve(self, ws, path=None):
        self.connections.append(ws)
        async for text in ws:
            request = json.loads(text)
            if request["method"] == "getSupported":
                await ws.send(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": SCRIPTED_CATALOGUE}))
            elif request["method"] == "subscribe":
                self.subscribes.append(request.get("params", {}))
                answer, notes = self.script.pop(0)
                await ws.send(json.dumps({"jsonrpc": "2.0", "id": request["id"], **answer}))
                for note in notes:
                    await ws.send(json.dumps({"jsonrpc": "2.0", "method": "notify", "params": {"notifications": [note]}}))


def answered(**result):
    return {"result": {"subscriptionId": "topic0=Device topic1=Trigger topic2=Relay",
                       "currentTime": "2026-12-22T15:01:00.000Z", **result}}


def test_the_page_after_a_reconnect_as_the_service_answers_it(chromium):
    first = (answered(lastEventId="%s-1" % EPOCH), [scripted_note(1, "s1")])
    refused = {"error": {"code": -32602, "message": "Invalid params"}}
    cases = [
        # (description, what the service does after the reconnect, the rows then (newest first),
        #  the mark's text, resumeFrom of every subscribe)
        # An INIT that came first would hide the events it sums up: it is not taken.
        ("resumed: the events missed come, and an INIT beside them is not taken",
         [(answered(resumed=True, lastEventId="%s-3" % EPOCH),
           [scripted_note(3, "s3", "INIT"), scripted_note(2, "s2"), scripted_note(3, "s3")])],
         ["s3", "s2", "mark resumed", "s1"], "resumed with nothing missed", [None, EPOCH + "-1"]),
        ("not resumed, the events are gone: a gap, and the state comes again as INIT",
         [(answered(resumed=False, reason="gone", lastEventId="%s-9" % EPOCH), [scripted_note(7, "s7", "INIT")])],
         ["s7", "mark gap", "s1"], "the service no longer keeps them", [None, EPOCH + "-1"]),
        ("the service restarted", [(answered(resumed=False, reason="epoch"), [])],
         ["mark gap", "s1"], "the service restarted", [None, EPOCH + "-1"]),
        ("a resume refused: the page subscribes afresh, and the gap stands",
         [(refused, []), (answered(), [scripted_note(7, "s7", "INIT")])],
         ["s7", "mark gap", "s1"], "the service refused to resume", [None, EPOCH + "-1", None]),
    ]
    rows = ("[...document.querySelectorAll('#events tbody tr')].map(r => r.classList.contains('mark') ? "
            "r.className : r.cells[4].innerText.split('=')[1])")

    async def session(script, rows_after, stale_after):
        service = ScriptedService([first, *script])
        server = await websockets.serve(service.serve, "127.0.0.1", 0, process_request=service.process_request,
                                        subprotocols=["jsonrpc"])
        port = server.sockets[0].getsockname()[1]
        try:
            async with dashboard_of(chromium, "http://127.0.0.1:%d/" % port, 3) as tools:
                await tick(tools, SCRIPTED_TOPIC)
                await tools.wait_for(ROWS + ".length === 1", "the first event")
                await service.connections[0].close()
                await tools.wait_for("document.querySelectorAll('#events tbody tr.mark').length === 1 && "
                                     "document.getElementById('status').dataset.state === 'open'",
                                     "the reconnect", 4 * DEADLINE)
                deadline = time.monotonic() + DEADLINE
                while service.script:
                    assert time.monotonic() < deadline, "the page sent %s" % service.subscribes
                    await asyncio.sleep(0.05)
                await tools.wait_for(ROWS + ".length === %d" % rows_after, "the rows after the reconnect")
                # The board is drawn in the next frame after the answer: a tile dimmed (or not) by
                # it may not be yet when the rows are (with no new rows, at once).
                await tools.wait_for(TILES + ".every(t => t.classList.contains('stale') === %s)"
                                     % ("true" if stale_after else "false"), "the board after the answer")
                return (await tools.evaluate(rows), await mark_texts(tools), service.subscribes,
                        await tools.evaluate(TILES + ".map(t => t.classList.contains('stale'))"), only_exceptions(tools))
        finally:
            server.close()
            await server.wait_closed()

    for description, script, expected_rows, mark, resumes in cases:
        shown, marks, subscribes, stale, errors = asyncio.run(asyncio.wait_for(
            session(script, sum(1 for r in expected_rows if not r.startswith("mark")), expected_rows[0] == "mark gap"),
            4 * BROWSER_DEADLINE))
        assert shown == expected_rows, (description, shown)
        assert len(marks) == 1 and mark in marks[0], (description, marks)
        assert [s.get("resumeFrom") for s in subscribes] == resumes, (description, subscribes)
        assert all(s["initialState"] is True and s["topics"] == [SCRIPTED_TOPIC] for s in subscribes), subscribes
        # The board's tile is dimmed after a gap until a state comes for it again.
        assert stale == [expected_rows[0] == "mark gap"], (description, stale)
        assert errors == [], (description, errors)
