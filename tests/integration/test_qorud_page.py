"""qorud's event viewer page and the handshake rules a browser meets: the page at "/", driven in
headless Chromium over the DevTools protocol; the Origin check and the jsonrpc subprotocol."""

import asyncio
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest
import websockets

from conftest import DEADLINE, EVENTS_DAEMON, Peer, connect, run

RELAY = {"topic": "tns1:Device/tns1:Trigger/tns1:Relay",
         "keys": [{"name": "RelayToken", "value": "3", "tags": ["onvif-source"]},
                  {"name": "LogicalState", "value": "active", "tags": ["onvif-data", "property-state"]}],
         "property": True, "time": "2026-12-22T15:17:58.123Z"}
RELAY_OFF = {**RELAY, "keys": [RELAY["keys"][0], {**RELAY["keys"][1], "value": "inactive"}],
             "time": "2026-12-22T15:18:02.000Z"}
MOTION = {"topic": "tns1:VideoSource/tns1:MotionAlarm",
          "keys": [{"name": "Source", "value": "0", "tags": ["onvif-source"]}], "property": True}

# Chromium takes a while to start on a loaded machine.
BROWSER_DEADLINE = 60.0
ARTEFACTS = os.path.join(os.environ.get("QORU_BUILD_DIR", tempfile.gettempdir()), "test-artefacts")


def page_url(daemon):
    assert daemon.url.startswith("ws://") and daemon.url.endswith("/ws"), daemon.url
    return "http://" + daemon.url[len("ws://"):-len("/ws")] + "/"


# ---- the page over plain HTTP ----------------------------------------------------------------------

def test_page_files_are_served_beside_the_websocket(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--path", "/events/ws")
    base = "http://" + daemon.url[len("ws://"):-len("/events/ws")]
    with urllib.request.urlopen(base + "/") as answer:
        page = answer.read().decode()
        assert answer.headers["Content-Type"] == "text/html; charset=utf-8"
        assert "connect-src 'self'" in answer.headers["Content-Security-Policy"]
    assert '<meta name="qoru-websocket-path" content="/events/ws">' in page
    for name, kind in (("viewer.js", "text/javascript"), ("viewer.css", "text/css")):
        with urllib.request.urlopen(base + "/" + name) as answer:
            assert answer.headers["Content-Type"].startswith(kind) and answer.read()
    # No framework or font is fetched from anywhere else.
    assert not re.search(r"(src|href)=\"(https?:)?//", page)

    for path, status in (("/missing.js", 404), ("/../etc/passwd", 404)):
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(base + path)
        assert refused.value.code == status, path
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(urllib.request.Request(base + "/", data=b"x", method="POST"))
    assert refused.value.code == 405


# ---- the handshake: Origin and subprotocol ----------------------------------------------------------

async def handshake(url, origin=None, subprotocols=None):
    """The HTTP status of the upgrade (101 when it succeeded) and the subprotocol chosen."""
    try:
        async with connect(url, origin=origin, subprotocols=subprotocols) as ws:
            assert "functions" in await Peer(ws).result("getSupported")
            return 101, ws.subprotocol
    except websockets.exceptions.InvalidStatusCode as refused:
        return refused.status_code, None


def test_origin_check_and_the_jsonrpc_subprotocol(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--allow-origin", "https://console.example:8443")
    own = page_url(daemon).rstrip("/")
    host_port = own[len("http://"):]
    cases = [
        # (description, Origin, subprotocols asked for, status, subprotocol chosen)
        ("no Origin: not a browser", None, None, 101, None),
        ("the page qorud serves", own, ["jsonrpc"], 101, "jsonrpc"),
        ("an origin allowed by --allow-origin", "https://console.example:8443", None, 101, None),
        ("a foreign page", "http://evil.example", ["jsonrpc"], 403, None),
        ("the same host on another port", "http://127.0.0.1:1", None, 403, None),
        ("the allowed host on another port", "https://console.example", None, 403, None),
        ("a page that hides its origin", "null", None, 403, None),
        ("jsonrpc among others", None, ["chat", "jsonrpc"], 101, "jsonrpc"),
        ("only other subprotocols: served without one", None, ["chat"], 101, None),
    ]
    for description, origin, protocols, status, chosen in cases:
        assert run(handshake(daemon.url, origin, protocols)) == (status, chosen), (description, host_port)
    errors = daemon.wait_for_stderr("origin 'null' not in allowed-origins")
    assert "origin 'http://evil.example' not in allowed-origins, refused with 403" in errors


def test_allow_origin_star_lets_every_page_connect(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--allow-origin", "*")
    assert run(handshake(daemon.url, "http://evil.example")) == (101, None)


# ---- the page in a browser --------------------------------------------------------------------------

class DevTools:
    """A Chrome DevTools protocol session with one page target."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []

    async def call(self, method, **params):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), BROWSER_DEADLINE))
            if message.get("id") == self.next_id:
                assert "error" not in message, (method, message)
                return message["result"]
            self.events.append(message)

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        assert "exceptionDetails" not in result, (expression, result)
        return result["result"].get("value")

    async def wait_for(self, expression, what, within=DEADLINE):
        """Polls `expression` in the page until it is true. Right after a navigation the document may
        still be the previous one (or a blank one while a login prompt is answered), so an element
        that is not there yet counts as "not yet"; the last such error is shown if time runs out."""
        guarded = ("(() => { try { return [Boolean(%s), null]; } catch (e) {"
                   " if (e instanceof TypeError) return [false, String(e)]; throw e; } })()" % expression)
        deadline = time.monotonic() + within
        while True:
            shown, error = await self.evaluate(guarded)
            if shown:
                return
            assert time.monotonic() < deadline, "the page never showed %s (%s)" % (what, error or "false")
            await asyncio.sleep(0.05)

    def page_errors(self):
        errors = []
        for event in self.events:
            if event.get("method") == "Runtime.exceptionThrown":
                errors.append(event["params"]["exceptionDetails"])
            elif event.get("method") == "Runtime.consoleAPICalled" and event["params"]["type"] == "error":
                errors.append(event["params"]["args"])
            elif event.get("method") == "Log.entryAdded" and event["params"]["entry"]["level"] == "error":
                errors.append(event["params"]["entry"])
        return errors


@pytest.fixture
def chromium(tmpdir_path):
    """A headless Chromium with an empty profile; yields the DevTools address of its one page."""
    binary = shutil.which("chromium")
    if binary is None:
        pytest.fail("chromium is not on PATH (scripts/install-deps.sh installs it)")
    profile = tempfile.mkdtemp(prefix="chromium-", dir=tmpdir_path)
    args = [binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0", "--window-size=1400,900"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    log = open(os.path.join(tmpdir_path, "chromium.log"), "w+b")
    # A session of its own, so that its helper processes end with it (they write into the profile).
    proc = subprocess.Popen([*args, "about:blank"], stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    try:
        deadline = time.monotonic() + BROWSER_DEADLINE
        port = None
        while port is None:
            assert proc.poll() is None, "chromium ended: " + open(log.name, errors="replace").read()
            assert time.monotonic() < deadline, "chromium opened no DevTools port"
            found = re.search(rb"DevTools listening on ws://127\.0\.0\.1:(\d+)/", open(log.name, "rb").read())
            port = int(found.group(1)) if found else None
            if port is None:
                time.sleep(0.05)
        while True:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port) as answer:
                pages = [t for t in json.load(answer) if t["type"] == "page"]
            if pages:
                break
            assert time.monotonic() < deadline, "chromium has no page"
            time.sleep(0.05)
        yield pages[0]["webSocketDebuggerUrl"]
    finally:
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                pass
        proc.wait()
        log.close()
        # A helper may still be leaving the profile as the group ends: remove it before the test's
        # folder goes, until it is gone.
        deadline = time.monotonic() + DEADLINE
        while os.path.exists(profile) and time.monotonic() < deadline:
            shutil.rmtree(profile, ignore_errors=True)
            time.sleep(0.05)


def test_the_page_shows_the_catalogue_subscribes_and_lists_events(qorud, chromium):
    daemon = qorud(*EVENTS_DAEMON)
    relay = 'input[data-topic-box="tns1:Device/Trigger/Relay"]'
    rows = "document.querySelectorAll('#events tbody tr')"

    async def session():
        async with websockets.connect(chromium, max_size=None) as ws:
            tools = DevTools(ws)
            for domain in ("Page", "Runtime", "Log"):
                await tools.call(domain + ".enable")
            await tools.call("Page.navigate", url=page_url(daemon))

            # The catalogue as a tree: every topic, nested, with its keys and their values.
            await tools.wait_for("document.querySelectorAll('#catalogue input[data-topic-box]').length >= 12",
                                 "the catalogue", BROWSER_DEADLINE)
            tree = await tools.evaluate("document.getElementById('catalogue').innerText")
            for text in ("Relay output", "tns1:Device/Trigger/Relay", "RelayToken (Output)", "0 (Relay 1)",
                         "LogicalState (State)", "active (Closed)", "Motion alarm", "Temperature reading"):
                assert text in tree, (text, tree)
            assert await tools.evaluate(
                "document.querySelector('%s').closest('ul').closest('li').querySelector('label').textContent.trim()"
                % relay) == "Trigger"
            assert await tools.evaluate("document.getElementById('status').dataset.state") == "open"

            # Choosing a topic subscribes to it; a key value narrows it.
            await tools.evaluate("document.querySelector('%s').click()" % relay)
            await tools.wait_for("document.getElementById('subscription').innerText === "
                                 "'topic0=Device topic1=Trigger topic2=Relay'", "the subscription")
            await tools.evaluate("document.querySelector('input[data-topic=\"tns1:Device/Trigger/Relay\"]"
                                 "[data-key=\"RelayToken\"][data-value=\"0\"]').click()")
            await tools.wait_for("document.getElementById('subscription').innerText === "
                                 "'topic0=Device topic1=Trigger topic2=Relay RelayToken=0'", "the narrowed subscription")
            await tools.evaluate("document.querySelector('input[data-key=\"RelayToken\"]').click()")
            await tools.wait_for("document.getElementById('subscription').innerText === "
                                 "'topic0=Device topic1=Trigger topic2=Relay'", "the subscription again")

            # An event sent to qorud's event input appears in the table; one of another topic does not.
            daemon.send_events(MOTION, RELAY)
            await tools.wait_for(rows + ".length === 1", "the relay event")
            row = await tools.evaluate("[...%s[0].cells].map(c => c.innerText)" % rows)
            assert row[1:] == ["tns1:Device/Trigger/Relay", "CHANGED", "RelayToken=3", "LogicalState=active"], row
            assert re.fullmatch(r"\d\d:\d\d:\d\d\.123", row[0]), row

            # Paused, the count goes on and the table waits; resumed, the newest comes first.
            await tools.evaluate("document.getElementById('pause').click()")
            daemon.send_events(RELAY_OFF)
            await tools.wait_for("document.getElementById('count').innerText === '2'", "the count")
            assert await tools.evaluate(rows + ".length") == 1
            await tools.evaluate("document.getElementById('pause').click()")
            await tools.wait_for(rows + ".length === 2", "the held event")
            assert await tools.evaluate(rows + "[0].cells[4].innerText") == "LogicalState=inactive"

            screenshot = await tools.call("Page.captureScreenshot", format="png")
            os.makedirs(ARTEFACTS, exist_ok=True)
            with open(os.path.join(ARTEFACTS, "event-viewer.png"), "wb") as f:
                f.write(base64.b64decode(screenshot["data"]))
            return tools.page_errors()

    errors = asyncio.run(asyncio.wait_for(session(), 2 * BROWSER_DEADLINE))
    assert errors == [], errors
    # The page's own origin passed qorud's check.
    assert "connection 1 opened" in daemon.stderr()
