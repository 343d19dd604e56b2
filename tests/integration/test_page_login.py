"""The page, its files, /session and /metrics behind the credentials of the WebSocket: over plain
HTTP, and in headless Chromium logging in through the browser's own Basic prompt (answered over
the DevTools protocol as a person would type it), reading events within its rights, and a page of
another origin refused even though the browser holds the credentials."""

import asyncio
import base64
import http.server
import json
import threading
import time
import urllib.error
import urllib.request

import pytest
import websockets

from conftest import DEADLINE, EVENTS_DAEMON
from test_access import sha512_crypt
from test_qorud_page import BROWSER_DEADLINE, DevTools, chromium, page_url  # noqa: F401 (a fixture)

RELAY = {"topic": "tns1:Device/tns1:Trigger/tns1:Relay",
         "keys": [{"name": "RelayToken", "value": "3", "tags": ["onvif-source"]},
                  {"name": "LogicalState", "value": "active", "tags": ["onvif-data", "property-state"]}],
         "property": True}
MOTION = {"topic": "tns1:VideoSource/tns1:MotionAlarm",
          "keys": [{"name": "Source", "value": "0", "tags": ["onvif-source"]},
                   {"name": "State", "value": "true", "tags": ["onvif-data", "property-state"]}],
          "property": True}

ACL = """user alice
read tns1:Device/tns1:Trigger/*
notify qoru:notify

user bob
"""
SESSIONS = {
    "alice": {"user": "alice", "read": ["tns1:Device/tns1:Trigger/*"], "notify": ["qoru:notify"]},
    "bob": {"user": "bob", "read": [], "notify": []},
}
PASSWORDS = {"alice": "alice-secret", "bob": "bob-secret"}


@pytest.fixture
def login_daemon(qorud, tmpdir_path):
    passwords = tmpdir_path + "/passwords"
    with open(passwords, "w") as f:
        f.write("".join("%s:%s\n" % (user, sha512_crypt(pw)) for user, pw in PASSWORDS.items()))
    acl = tmpdir_path + "/acl"
    with open(acl, "w") as f:
        f.write(ACL)
    return qorud(*EVENTS_DAEMON, "--password-file", passwords, "--acl-file", acl)


def get(url, user=None, password=None):
    """The status, the headers and the body of GET `url`, with Basic credentials if given."""
    request = urllib.request.Request(url)
    if user is not None:
        pair = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        request.add_header("Authorization", "Basic " + pair)
    try:
        with urllib.request.urlopen(request, timeout=DEADLINE) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.headers, refused.read()


# ---- over plain HTTP ------------------------------------------------------------------------------

def test_page_session_and_metrics_ask_for_the_websockets_credentials(login_daemon):
    base = page_url(login_daemon).rstrip("/")
    rows = [
        # (description, path, user, password, status)
        ("the page without credentials", "/", None, None, 401),
        ("a file of the page without credentials", "/viewer.js", None, None, 401),
        ("who is logged in, without credentials", "/session", None, None, 401),
        ("metrics without credentials", "/metrics", None, None, 401),
        ("the page with a wrong password", "/", "alice", "not-it", 401),
        ("metrics for an unknown user", "/metrics", "mallory", "alice-secret", 401),
        ("the page with the right password", "/", "alice", "alice-secret", 200),
        ("a file of the page, logged in", "/viewer.css", "alice", "alice-secret", 200),
        ("metrics for a user with rights", "/metrics", "alice", "alice-secret", 200),
        ("metrics for a user without any right", "/metrics", "bob", "bob-secret", 200),
        ("a missing file, logged in", "/missing.js", "alice", "alice-secret", 404),
    ]
    for description, path, user, password, status in rows:
        got, headers, body = get(base + path, user, password)
        assert got == status, description
        if status == 401:
            # The browser's own prompt is asked for; nothing of the page goes out.
            assert 'Basic realm="qoru"' in headers.get_all("WWW-Authenticate"), description
            assert b"qoru" not in body and b"qoru_events_total" not in body, description
    assert b"qoru_events_total" in get(base + "/metrics", "alice", "alice-secret")[2]

    for user, session in SESSIONS.items():
        status, headers, body = get(base + "/session", user, PASSWORDS[user])
        assert (status, headers["Content-Type"]) == (200, "application/json"), user
        assert json.loads(body) == session
    # A failed login is logged without its password.
    assert "not-it" not in login_daemon.stderr()


def test_without_credentials_configured_the_page_is_open(qorud):
    daemon = qorud(*EVENTS_DAEMON)
    base = page_url(daemon).rstrip("/")
    assert get(base + "/")[0] == 200
    assert get(base + "/metrics")[0] == 200
    status, _, body = get(base + "/session")
    assert (status, json.loads(body)) == (200, {"user": None})


# ---- in a browser ---------------------------------------------------------------------------------

class BrowserSession(DevTools):
    """A DevTools session that reads on its own, so that the requests the Fetch domain holds are let
    go and a Basic prompt is answered (or refused) while the test waits for something else."""

    def __init__(self, ws, credentials):
        super().__init__(ws)
        self.credentials = credentials  # (user, password), or None to cancel every prompt
        self.prompts = []
        self.answers = {}
        self.reader = asyncio.get_running_loop().create_task(self.read())

    async def read(self):
        async for text in self.ws:
            message = json.loads(text)
            if "id" in message:
                # The answers to what the reader sent itself are not waited for.
                future = self.answers.pop(message["id"], None)
                if future:
                    future.set_result(message)
                continue
            self.events.append(message)
            method, params = message.get("method"), message.get("params", {})
            if method == "Fetch.requestPaused":
                await self.send("Fetch.continueRequest", requestId=params["requestId"])
            elif method == "Fetch.authRequired":
                self.prompts.append(params["request"]["url"])
                if self.credentials:
                    user, password = self.credentials
                    answer = {"response": "ProvideCredentials", "username": user, "password": password}
                else:
                    answer = {"response": "CancelAuth"}
                await self.send("Fetch.continueWithAuth", requestId=params["requestId"], authChallengeResponse=answer)

    async def send(self, method, **params):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        return self.next_id

    async def call(self, method, **params):
        future = asyncio.get_running_loop().create_future()
        message_id = self.next_id + 1
        self.answers[message_id] = future
        await self.send(method, **params)
        message = await asyncio.wait_for(future, BROWSER_DEADLINE)
        assert "error" not in message, (method, message)
        return message["result"]

    async def start(self):
        for domain in ("Page", "Runtime", "Network", "Log"):
            await self.call(domain + ".enable")
        await self.call("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])

    async def seen(self, method, within=DEADLINE):
        """The params of the events `method` so far, once there is one: the browser's network events
        may come after what the page already shows."""
        deadline = time.monotonic() + within
        while True:
            found = [event["params"] for event in self.events if event.get("method") == method]
            if found:
                return found
            assert time.monotonic() < deadline, "no %s came" % method
            await asyncio.sleep(0.05)


class ForeignPage:
    """A page of another origin (a second local HTTP server) that opens a WebSocket to `ws_url` and
    writes what became of it into its #result."""

    def __init__(self, ws_url):
        page = ("<!DOCTYPE html><title>elsewhere</title><p id='result'>waiting</p><script>"
                "const result = document.getElementById('result');"
                "const ws = new WebSocket(%s);"
                "ws.onopen = () => { result.textContent = 'open'; };"
                "ws.onclose = (event) => { if (result.textContent === 'waiting')"
                " result.textContent = 'refused ' + event.code; };"
                "</script>" % json.dumps(ws_url)).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def test_browser_logs_in_reads_within_its_rights_and_other_origins_are_refused(login_daemon, chromium):
    daemon = login_daemon
    relay_box = 'input[data-topic-box="tns1:Device/Trigger/Relay"]'
    motion_box = 'input[data-topic-box="tns1:VideoSource/MotionAlarm"]'
    rows = "[...document.querySelectorAll('#events tbody tr:not(.mark)')]"
    subscription = "document.getElementById('subscription').innerText"

    async def session():
        async with websockets.connect(chromium, max_size=None) as ws:
            tools = BrowserSession(ws, ("alice", "alice-secret"))
            await tools.start()
            await tools.call("Page.navigate", url=page_url(daemon))

            # The prompt was answered once, for the page; the browser sent what it cached on the
            # WebSocket upgrade of the same origin, which the page's catalogue shows.
            await tools.wait_for("document.getElementById('status').dataset.state === 'open'"
                                 " && document.querySelector('%s') !== null" % relay_box,
                                 "the connection and the catalogue", BROWSER_DEADLINE)
            assert tools.prompts == [page_url(daemon)], tools.prompts
            handshakes = await tools.seen("Network.webSocketHandshakeResponseReceived")
            assert [params["response"]["status"] for params in handshakes] == [101]
            await tools.wait_for("!document.getElementById('session').hidden", "who is logged in")
            assert await tools.evaluate("document.getElementById('session').dataset.user") == "alice"
            header = await tools.evaluate("document.getElementById('session').textContent")
            assert header == "alice: reads tns1:Device/tns1:Trigger/*; notifies qoru:notify", header

            # A topic outside the rights is refused; one within them is served, and the events of
            # the other topic never reach the page.
            await tools.evaluate("document.querySelector('%s').click()" % motion_box)
            await tools.wait_for(subscription + ".startsWith('refused: not allowed: params.topics')",
                                 "the refusal of the topic outside the rights")
            await tools.evaluate("document.querySelector('%s').click()" % motion_box)
            await tools.evaluate("document.querySelector('%s').click()" % relay_box)
            await tools.wait_for(subscription + " === 'topic0=Device topic1=Trigger topic2=Relay'",
                                 "the subscription within the rights")
            daemon.send_events(MOTION, RELAY)
            await tools.wait_for(rows + ".length === 1", "the relay event")
            assert await tools.evaluate(rows + "[0].cells[1].innerText") == "tns1:Device/Trigger/Relay"
            # Every file of the page and /session came with the cached credentials.
            assert tools.page_errors() == [], tools.page_errors()

            # A page of another origin, in the same browser that holds alice's credentials, opens a
            # WebSocket to qorud: the upgrade is refused with 403 and the page learns that it failed.
            with ForeignPage(daemon.url) as foreign:
                await tools.call("Page.navigate", url=foreign.url)
                shown = "document.title === 'elsewhere' && document.getElementById('result').textContent"
                await tools.wait_for("(%s) !== 'waiting'" % shown, "what became of the foreign page's WebSocket",
                                     BROWSER_DEADLINE)
                assert await tools.evaluate(shown) == "refused 1006"
                origin = foreign.url.rstrip("/")
            refusals = [params["errorMessage"] for params in await tools.seen("Network.webSocketFrameError")]
            assert refusals == ["Error during WebSocket handshake: Unexpected response code: 403"], refusals
            daemon.wait_for_stderr("origin '%s' not in allowed-origins, refused with 403" % origin)
            tools.reader.cancel()

    asyncio.run(asyncio.wait_for(session(), 2 * BROWSER_DEADLINE))


def test_browser_without_credentials_gets_401(login_daemon, chromium):
    url = page_url(login_daemon)

    async def session():
        async with websockets.connect(chromium, max_size=None) as ws:
            tools = BrowserSession(ws, None)
            await tools.start()
            await tools.call("Page.navigate", url=url)
            # The prompt was dismissed: the browser shows the 401 as its own error page.
            await tools.wait_for("document.readyState === 'complete' && location.href.startsWith('chrome-error:')",
                                 "the browser's error page", BROWSER_DEADLINE)
            statuses = [params["response"]["status"] for params in await tools.seen("Network.responseReceived")
                        if params["response"]["url"] == url]
            assert statuses == [401] and tools.prompts == [url], (statuses, tools.prompts)
            # Nothing of the dashboard was loaded, and no WebSocket opened.
            requested = [event["params"]["request"]["url"] for event in tools.events
                         if event.get("method") == "Network.requestWillBeSent"
                         and event["params"]["request"]["url"].startswith(url)]
            assert requested == [url], requested
            assert not [event for event in tools.events if event.get("method") == "Network.webSocketCreated"]
            tools.reader.cancel()

    asyncio.run(asyncio.wait_for(session(), 2 * BROWSER_DEADLINE))
