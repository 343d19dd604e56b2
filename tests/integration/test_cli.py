"""The qoru command-line client: against the python3-websockets peer of tests/peers (which shows
what the client sent and can misbehave on purpose) and against qorud over a Unix socket and wss.

Every wait has a deadline; nothing sleeps a fixed time."""

import base64
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from conftest import DEADLINE

HERE = os.path.dirname(os.path.abspath(__file__))
QORU = os.environ.get("QORU", os.path.join(HERE, "..", "..", "build", "qoru"))
PEER = os.path.join(HERE, "..", "peers", "ws_peer.py")
PYTHON = "/usr/bin/python3"

RELAY = "tns1:Device/tns1:Trigger/tns1:Relay"


class PeerProcess:
    """tests/peers/ws_peer.py; its first line says where it listens, the later ones are kept."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([PYTHON, PEER, *args], stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        assert first.startswith("listening "), first
        self.url = first[len("listening "):]
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def received(self):
        """The texts the peer received, decoded when they are JSON."""
        texts = [line[len("recv "):] for line in list(self.lines) if line.startswith("recv ")]
        return [json.loads(t) for t in texts]

    def wait_for(self, predicate):
        deadline = time.monotonic() + DEADLINE
        while not predicate():
            assert time.monotonic() < deadline, "peer lines: %s" % self.lines
            time.sleep(0.01)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=DEADLINE)
        self._reader.join(timeout=DEADLINE)


@pytest.fixture
def peer():
    peers = []

    def start(*args):
        p = PeerProcess(*args)
        peers.append(p)
        return p

    yield start
    for p in peers:
        p.stop()


def qoru(*args, env=None, timeout=DEADLINE, cwd=None):
    environment = dict(os.environ)
    environment.pop("QORU_PASSWORD", None)
    environment.update(env or {})
    return subprocess.run([QORU, *args], capture_output=True, text=True, timeout=timeout, env=environment, cwd=cwd)


def json_lines(stdout):
    return [json.loads(line) for line in stdout.splitlines()]


def test_supported_prints_the_result(peer):
    p = peer("--mode", "qoru")
    done = qoru("supported", p.url + "/ws")
    assert done.returncode == 0, done.stderr
    [result] = json_lines(done.stdout)
    assert result["functions"] == ["qoru:notify"]
    assert result["topics"] == [RELAY]
    assert p.received() == [{"jsonrpc": "2.0", "id": 1, "method": "getSupported", "params": {}}]
    p.wait_for(lambda: "closed 1000" in p.lines)


def test_subscribe_sends_topics_filters_and_functions_and_prints_each_notification(peer):
    p = peer("--mode", "qoru", "--notifications", "5")
    relay_filter = {"topic": RELAY, "keyvalues": [{"key": "RelayToken", "values": [{"value": "3"}]}]}
    done = qoru("subscribe", p.url + "/ws", "--topic", "tns1:Device", "--topic", "tns1:VideoSource",
                "--filter", json.dumps(relay_filter), "--function", "qoru:notify", "--count", "3")
    assert done.returncode == 0, done.stderr
    notes = json_lines(done.stdout)
    assert len(notes) == 3
    assert [n["notifications"][0]["data"]["Source"]["SimpleItem"][0]["Value"] for n in notes] == ["0", "1", "2"]
    [request] = p.received()
    assert request["method"] == "subscribe"
    assert request["params"] == {"topics": ["tns1:Device", "tns1:VideoSource"], "filters": [relay_filter],
                                 "functions": ["qoru:notify"]}


def test_reconnect_subscribes_again(peer):
    p = peer("--mode", "qoru", "--notifications", "3", "--drop-after", "2")
    done = qoru("subscribe", p.url + "/ws", "--topic", RELAY, "--count", "4", "--reconnect", "1")
    assert done.returncode == 0, done.stderr
    assert len(json_lines(done.stdout)) == 4
    first, again = p.received()
    assert [first["method"], again["method"]] == ["subscribe", "subscribe"]
    # The second resumes after the last event handled before the drop.
    assert "resumeFrom" not in first["params"] and again["params"]["resumeFrom"] == "00000000000000aa-2"
    assert "connecting again in 1 s" in done.stderr


@pytest.mark.parametrize("flag,member", [("--initial-state", True), ("--no-initial-state", False), (None, None)])
def test_the_initial_state_flags_ask_the_service(peer, flag, member):
    p = peer("--mode", "qoru", "--notifications", "1")
    done = qoru("subscribe", p.url + "/ws", "--topic", RELAY, "--count", "1", *([flag] if flag else []))
    assert done.returncode == 0, done.stderr
    [request] = p.received()
    assert request["params"].get("initialState") == member, request


def test_notify_sends_the_params_and_prints_nothing(peer):
    p = peer("--mode", "qoru")
    params = {"notifications": [{"topic": "tns1:Device/Trigger/Relay", "property": "CHANGED",
                                 "data": {"Source": {"SimpleItem": [{"Name": "RelayToken", "Value": "1"}]}}}]}
    done = qoru("notify", p.url + "/ws", json.dumps(params))
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""  # the result is always {}: success is the exit status, as with mosquitto_pub
    [request] = p.received()
    assert request["method"] == "notify" and request["params"] == params


def test_an_error_answer_fails(peer):
    p = peer("--mode", "qoru", "--refuse")
    done = qoru("supported", p.url + "/ws")
    assert done.returncode == 1
    assert done.stdout == ""
    assert 'the service refused the request: {"code":-32603,"message":"Internal error"}' in done.stderr


def test_idle_timeout_ends_a_silent_wait(peer):
    p = peer("--mode", "echo")  # echoes the request: neither a result nor an error, then silence
    done = qoru("supported", p.url + "/ws", "--idle-timeout", "1")
    assert done.returncode == 3  # its own status, apart from a failure
    assert done.stdout == ""
    assert "no message from %s/ws for 1 s" % p.url in done.stderr
    p.wait_for(lambda: "closed 1000" in p.lines)


@pytest.mark.parametrize("how", ["file", "environment"])
def test_basic_authentication(peer, tmpdir_path, how):
    p = peer("--mode", "qoru", "--auth", "operator:pa ss")
    password_file = os.path.join(tmpdir_path, "password")
    with open(password_file, "w") as f:
        f.write("pa ss\n")
    if how == "file":
        done = qoru("supported", p.url + "/ws", "--user", "operator", "--password-file", password_file)
    else:
        done = qoru("supported", p.url + "/ws", "--user", "operator", env={"QORU_PASSWORD": "pa ss"})
    assert done.returncode == 0, done.stderr
    assert json_lines(done.stdout)[0]["functions"] == ["qoru:notify"]


def test_wrong_credentials_fail_once(peer):
    p = peer("--mode", "qoru", "--auth", "operator:right")
    done = qoru("supported", p.url + "/ws", "--user", "operator", env={"QORU_PASSWORD": "wrong"})
    assert done.returncode == 1
    assert "401" in done.stderr
    assert 1 <= sum(line.startswith("request ") for line in p.lines) <= 2


def test_unix_socket(peer, tmpdir_path):
    p = peer("--mode", "qoru", "--unix", os.path.join(tmpdir_path, "peer.sock"), "--notifications", "2")
    done = qoru("subscribe", p.url + ":/events", "--topic", RELAY, "--count", "2")
    assert done.returncode == 0, done.stderr
    assert len(json_lines(done.stdout)) == 2
    assert "open /events" in p.lines


def test_wss_trusts_the_given_ca_file(peer, certificate):
    cert, key = certificate
    for args, status in [(["--cafile", cert], 0), ([], 1), (["--insecure"], 0)]:
        p = peer("--mode", "qoru", "--cert", cert, "--key", key)  # one server each: no TLS session is resumed
        done = qoru("supported", p.url + "/ws", *args)
        assert done.returncode == status, (args, done.stderr)
        assert len(done.stdout.splitlines()) == (1 if status == 0 else 0)


def test_nothing_listening_fails(tmpdir_path):
    for url in ["ws://127.0.0.1:1/ws", "unix:%s:/ws" % os.path.join(tmpdir_path, "none.sock")]:
        done = qoru("supported", url)
        assert done.returncode == 1, url
        assert "cannot connect to " + url in done.stderr


@pytest.mark.parametrize("args", [
    [],
    ["supported"],
    ["publish", "ws://127.0.0.1:1/ws"],
    ["supported", "http://127.0.0.1:1/ws"],
    ["supported", "ws://127.0.0.1:1/ws", "extra"],
    ["notify", "ws://127.0.0.1:1/ws"],
    ["notify", "ws://127.0.0.1:1/ws", "{\"notifications\":5}"],
    ["subscribe", "ws://127.0.0.1:1/ws", "--filter", "[1]"],
    ["supported", "ws://127.0.0.1:1/ws", "--topic", RELAY],
    ["subscribe", "ws://127.0.0.1:1/ws", "--count", "-1"],
    ["supported", "ws://127.0.0.1:1/ws", "--reconnect", "-5"],
    ["supported", "ws://127.0.0.1:1/ws", "--insecure", "--cafile", "/etc/hosts"],
    ["supported", "ws://127.0.0.1:1/ws", "--password", "secret"],  # there is no such option
    ["supported", "ws://127.0.0.1:1/ws", "--user", "operator"],    # a user needs a password
    ["supported", "ws://127.0.0.1:1/ws", "--user", "operator", "--password-file", "/nonexistent"],
    ["supported", "ws://127.0.0.1:99999/ws"],                        # port out of range
    ["supported", "ws://127.0.0.1:0/ws"],
    ["supported", "ws:///ws"],                                       # no host
    ["subscribe", "ws://127.0.0.1:1/ws", "-t", "x", "-F", "%q"],      # unknown escape
    ["subscribe", "ws://127.0.0.1:1/ws", "-t", "x", "-F", "%t\\"],   # a lone backslash at the end
    ["subscribe", "ws://127.0.0.1:1/ws", "-t", "x", "-F", "%t", "-v"],
    ["supported", "ws://127.0.0.1:1/ws", "-F", "%t"],                # -F belongs to subscribe
    ["subscribe", "ws://127.0.0.1:1/ws", "-t", "x", "-l"],            # -l belongs to notify
    ["notify", "ws://127.0.0.1:1/ws", "-l", "{}"],
    ["supported", "ws://127.0.0.1:1/ws", "-W", "-1"],
    ["supported", "ws://127.0.0.1:1/ws", "--token"],                 # a token needs QORU_TOKEN or a file
    ["supported", "ws://127.0.0.1:1/ws", "--token", "--user", "operator", "--password-file", "/etc/hostname"],
    ["supported", "ws://127.0.0.1:1/ws", "--user", "a:b", "--password-file", "/etc/hostname"],
    ["supported", "ws://127.0.0.1:1/ws", "--cert", "/etc/hostname"],  # a client certificate is for wss://
    ["supported", "wss://127.0.0.1:1/ws", "--key", "/etc/hostname"],  # a key needs its certificate
    ["supported", "wss://127.0.0.1:1/ws", "--cert", "/etc/hostname"],  # not a certificate
    ["supported", "ws://127.0.0.1:1/ws", "--resume-file", "/tmp/last-event"],
    ["notify", "ws://127.0.0.1:1/ws", "{}", "--initial-state"],
    ["subscribe", "ws://127.0.0.1:1/ws", "-t", RELAY, "--initial-state", "--no-initial-state"],
])
def test_usage_errors(args):
    done = qoru(*args)
    assert done.returncode == 2, (args, done.stdout, done.stderr)
    assert done.stdout == ""
    assert done.stderr.startswith("qoru: ")
    assert "GLib" not in done.stderr and "CRITICAL" not in done.stderr and "WARNING" not in done.stderr


def test_interrupt_ends_a_subscription_cleanly(peer):
    p = peer("--mode", "qoru")
    proc = subprocess.Popen([QORU, "subscribe", p.url + "/ws", "--topic", RELAY], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    p.wait_for(lambda: any(r["method"] == "subscribe" for r in p.received()))
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=DEADLINE) == 0
    p.wait_for(lambda: "closed 1000" in p.lines)
    proc.stdout.close()
    proc.stderr.close()


# ---- as a shell user runs it ----------------------------------------------------------------------

def run_reader_leaves(args, cwd=None, peer=None):
    """qoru with its output read until the first line; then the reader goes away, as `head -n 1`.
    Without `peer` the first line is waited for; with it, the reader goes once the peer has the
    subscription, before anything was written."""
    proc = subprocess.Popen([QORU, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
    if peer:
        peer.wait_for(lambda: any(r.get("method") == "subscribe" for r in peer.received()))
        first = ""
    else:
        first = proc.stdout.readline()
    proc.stdout.close()
    try:
        status = proc.wait(timeout=3)  # at once: it does not wait for anything more to write
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        status = "still running"
    stderr = proc.stderr.read()
    proc.stderr.close()
    return status, first, stderr


def run_to_full_device(args, cwd=None):
    with open("/dev/full", "w") as full:
        done = subprocess.run([QORU, *args], stdout=full, stderr=subprocess.PIPE, text=True, timeout=DEADLINE, cwd=cwd)
    return done.returncode, "", done.stderr


def run_interrupted(args, cwd=None, peer=None):
    """qoru interrupted (SIGINT) once the peer has its connection."""
    proc = subprocess.Popen([QORU, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd)
    peer.wait_for(lambda: "accepted" in peer.lines)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=3)
    return proc.returncode, out, err


def run_plain(args, cwd=None, env=None):
    done = qoru(*args, env=env, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


# Each row: what it shows, the peer (None: none), how qoru runs, its arguments after the URL (or
# the whole command line when there is no peer), the exit status, and a check of (stdout, stderr).
CLI_CASES = [
    ("the reader of a subscription goes away (| head -n 1)", ["--mode", "qoru", "--notifications", "1"],
     "reader", ["subscribe", "{url}/ws", "-t", RELAY], 0, lambda out, err: json.loads(out)["notifications"]),
    ("the reader goes away before anything was written", ["--mode", "qoru"],
     "reader-early", ["subscribe", "{url}/ws", "-t", RELAY], 0, lambda out, err: out == ""),
    ("output to a full device", ["--mode", "qoru"],
     "full", ["supported", "{url}/ws"], 1, lambda out, err: "cannot write the output: No space left on device" in err),
    ("subscribe with nothing to receive", None,
     "plain", ["subscribe", "ws://127.0.0.1:1/ws"], 2, lambda out, err: "--topic, --filter or --function" in err),
    ("a relative --cafile", ["--mode", "qoru", "--cert", "{cert}", "--key", "{key}"],
     "plain", ["supported", "{url}/ws", "--cafile", "server.crt"], 0, lambda out, err: json.loads(out)["topics"]),
    ("--version", None, "plain", ["--version"], 0, lambda out, err: out.startswith("qoru ")),
    ("an idle time-out has a status of its own (-W)", ["--mode", "echo"],
     "plain", ["supported", "{url}/ws", "-W", "1"], 3, lambda out, err: "no message from" in err),
    ("short flags -t and -C", ["--mode", "qoru", "--notifications", "3"],
     "plain", ["subscribe", "{url}/ws", "-t", RELAY, "-C", "2"], 0, lambda out, err: len(out.splitlines()) == 2),
    ("an answer of over 280 KB", ["--mode", "qoru", "--big-supported", "300000"],
     "plain", ["supported", "{url}/ws"], 0, lambda out, err: len(out) > 280000 and json.loads(out)["topics"]),
    ("SIGINT while a Unix-socket server never answers", ["--mode", "silent", "--unix", "{dir}/silent.sock"],
     "interrupted", ["supported", "{url}:/ws"], 0, lambda out, err: out == ""),
    ("SIGINT while a TCP server never answers", ["--mode", "silent"],
     "interrupted", ["supported", "{url}/ws"], 0, lambda out, err: out == ""),
    ("errors in the user's locale", None,
     "utf8", ["supported", "http://héllo/ws"], 2, lambda out, err: "http://héllo/ws" in err),
    ("-v: the topic before each notification, the subscription id on standard error",
     ["--mode", "qoru", "--notifications", "2"], "plain", ["subscribe", "{url}/ws", "-t", RELAY, "-C", "2", "-v"], 0,
     lambda out, err: [line.split(" ", 1)[0] for line in out.splitlines()] == [RELAY, RELAY]
     and json.loads(out.splitlines()[1].split(" ", 1)[1])["data"]["Source"]["SimpleItem"][0]["Value"] == "1"
     and "subscribed: " in err and "topic0=Device topic1=Trigger topic2=Relay" in err),
    ("-F: every field and escape", ["--mode", "qoru", "--notifications", "1"],
     "plain", ["subscribe", "{url}/ws", "-t", RELAY, "-C", "1", "-F", "%t|%p|[%i]|%d|%s|%%|\\t|\\\\"], 0,
     lambda out, err: out == RELAY + "|CHANGED|[00000000000000aa-1]|RelayToken=0|2026-12-22T15:17:58.123Z|%|\t|\\\n"),
    ("-F %j: the notification as JSON, one line each", ["--mode", "qoru", "--notifications", "1"],
     "plain", ["subscribe", "{url}/ws", "-t", RELAY, "-C", "1", "-F", "%j"], 0,
     lambda out, err: json.loads(out)["topic"] == RELAY and json.loads(out)["property"] == "CHANGED"),
    ("--check-topics warns of undeclared topics, a wrong case and #", ["--mode", "qoru", "--notifications", "1"],
     "plain", ["subscribe", "{url}/ws", "-t", "tns1:Device/Trigger", "-t", "tns1:device", "-t", "#",
               "-t", "tns1:Device/*/Relay", "--check-topics", "-C", "1"], 0,
     lambda out, err: "no topic tns1:device:" in err and "no topic #:" in err and "tns1:Device/Trigger:" not in err
     and "Relay:" not in err and len(out.splitlines()) == 1),
    ("connection refused", None, "plain", ["supported", "ws://127.0.0.1:1/ws"], 1,
     lambda out, err: "cannot connect to ws://127.0.0.1:1/ws: the connection was refused" in err),
    ("name not found", None, "plain", ["supported", "ws://no-such-host.invalid/ws", "-W", "5"], 1,
     lambda out, err: "the host name was not found" in err),
    ("nothing listens on the Unix socket", None, "plain", ["supported", "unix:{dir}/none.sock:/ws"], 1,
     lambda out, err: "none.sock failed: No such file or directory" in err and err.count("\n") == 1),
    ("an untrusted certificate: the reason and --cafile", ["--mode", "qoru", "--cert", "{cert}", "--key", "{key}"],
     "plain", ["supported", "{url}/ws"], 1,
     lambda out, err: "not trusted: it is not signed by a trusted authority" in err and "--cafile" in err
     and "WARNING" not in err),
    ("the server closes with a code and a reason", ["--mode", "close", "--close-code", "4001", "--close-reason", "bye now"],
     "plain", ["supported", "{url}/ws"], 1, lambda out, err: "the server closed it with code 4001 (bye now)" in err),
    ("the server sends a text that is not valid UTF-8", ["--mode", "bad-utf8"],
     "plain", ["subscribe", "{url}/ws", "-t", RELAY], 1,
     lambda out, err: "not valid UTF-8" in err and "cannot connect" not in err),
]


@pytest.mark.parametrize("description,peer_args,how,args,status,check", CLI_CASES, ids=[c[0] for c in CLI_CASES])
def test_cli_in_a_shell(peer, certificate, tmpdir_path, description, peer_args, how, args, status, check):
    cert, key = certificate
    fill = {"cert": cert, "key": key, "dir": tmpdir_path}
    p = None
    if peer_args is not None:
        p = peer(*[a.format(**fill) for a in peer_args])
        fill["url"] = p.url
    args = [a.format(**fill) for a in args]
    cwd = os.path.dirname(cert)
    if how == "reader":
        got, out, err = run_reader_leaves(args, cwd=cwd)
    elif how == "reader-early":
        got, out, err = run_reader_leaves(args, cwd=cwd, peer=p)
    elif how == "full":
        got, out, err = run_to_full_device(args, cwd=cwd)
    elif how == "interrupted":
        got, out, err = run_interrupted(args, cwd=cwd, peer=p)
    elif how == "utf8":
        got, out, err = run_plain(args, cwd=cwd, env={"LC_ALL": "C.UTF-8"})
    else:
        got, out, err = run_plain(args, cwd=cwd)
    assert got == status, (description, out, err)
    assert check(out, err), (description, out, err)


# ---- against qorud ------------------------------------------------------------------------------

def test_qorud_over_a_unix_socket(qorud, tmpdir_path):
    daemon = qorud("--listen", os.path.join(tmpdir_path, "qoru.sock"), "--simulate", "20")
    assert daemon.url.startswith("unix:")

    supported = qoru("supported", daemon.url)
    assert supported.returncode == 0, supported.stderr
    [catalogue] = json_lines(supported.stdout)
    assert "tns1:Device/Trigger/Relay" in catalogue["topics"]
    assert catalogue["functions"] == ["qoru:notify"]

    done = qoru("subscribe", daemon.url, "--topic", "tns1:Device", "--topic", "tns1:VideoSource", "--count", "3")
    assert done.returncode == 0, done.stderr
    notes = json_lines(done.stdout)
    assert len(notes) == 3
    for note in notes:
        [notification] = note["notifications"]
        assert notification["topic"].startswith(("tns1:Device/", "tns1:VideoSource/"))


def test_qorud_over_wss(qorud, certificate):
    cert, key = certificate
    daemon = qorud("--listen", "wss://127.0.0.1:0", "--cert", cert, "--key", key, "--simulate", "20")

    supported = qoru("supported", daemon.url, "--cafile", cert)
    assert supported.returncode == 0, supported.stderr
    assert "infos" in json_lines(supported.stdout)[0]

    done = qoru("subscribe", daemon.url, "--cafile", cert, "--filter", json.dumps({"topic": "tns1:Device"}),
                "--count", "2")
    assert done.returncode == 0, done.stderr
    assert all(n["notifications"][0]["topic"].startswith("tns1:Device/") for n in json_lines(done.stdout))


def test_qorud_notify_reaches_a_subscriber(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0")
    listener = subprocess.Popen([QORU, "subscribe", daemon.url, "--function", "qoru:notify", "--count", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    params = {"notifications": [{"topic": "tns1:Device/Trigger/Relay", "property": "CHANGED"}]}
    # The subscription must be in place before the notify goes out: send until it arrives.
    deadline = time.monotonic() + DEADLINE
    while listener.poll() is None:
        assert time.monotonic() < deadline
        sent = qoru("notify", daemon.url, json.dumps(params))
        assert sent.returncode == 0, sent.stderr
        try:
            listener.wait(timeout=0.2)
        except subprocess.TimeoutExpired:
            pass
    out, err = listener.communicate(timeout=DEADLINE)
    assert listener.returncode == 0, err
    assert json_lines(out) == [params]


# ---- time bounds: generous, since the machine may be loaded; the faults they catch take seconds ----

# Each row: the peer's mode, the command and its arguments after the URL, the exit status, and the
# bounds of the run's duration in seconds.
TIMED_CASES = [
    ("-W 1 against a server that only pings", "ping", ["subscribe", "{url}/ws", "-t", RELAY, "-W", "1"], 3, 0.9, 1.5),
    ("-W 1 while supported waits for its answer", "ping", ["supported", "{url}/ws", "-W", "1"], 3, 0.9, 1.5),
    ("-W 0.5", "mute", ["subscribe", "{url}/ws", "-t", RELAY, "-W", "0.5"], 3, 0.4, 1.0),
    ("-W 1 against a server that does not answer the close", "deaf",
     ["subscribe", "{url}/ws", "-t", RELAY, "-W", "1"], 3, 0.9, 1.5),
    ("done, with a server that does not answer the close", "deaf", ["supported", "{url}/ws"], 0, 0.0, 1.5),
    ("supported waits at most 10 s for its answer by default", "mute", ["supported", "{url}/ws"], 3, 9.9, 11.5),
]


@pytest.mark.parametrize("description,mode,args,status,low,high", TIMED_CASES, ids=[c[0] for c in TIMED_CASES])
def test_time_bounds(peer, description, mode, args, status, low, high):
    p = peer("--mode", mode)
    start = time.monotonic()
    done = qoru(*[a.format(url=p.url) for a in args], timeout=30)
    took = time.monotonic() - start
    assert done.returncode == status, (description, done.stderr)
    assert low <= took <= high, (description, took)
    if status == 3:
        assert "no message from %s/ws for" % p.url in done.stderr


# ---- notify from standard input -------------------------------------------------------------------

def notify_params(index):
    return {"notifications": [{"topic": "tns1:Device/Trigger/Relay", "property": "CHANGED",
                               "data": {"Source": {"SimpleItem": [{"Name": "RelayToken", "Value": str(index)}]}}}]}


# Each row: the arguments after the URL, the lines of standard input, the exit status, the indexes of
# the params the peer must receive in order, and a text standard error must hold.
STDIN_CASES = [
    ("notify URL -", ["-"], [notify_params(0), notify_params(1)], 0, [0, 1], ""),
    ("notify URL -l, blank lines skipped", ["-l"], [notify_params(0), "", "  ", notify_params(1)], 0, [0, 1], ""),
    ("a bad line is told with its number, the others still go", ["-l"],
     [notify_params(0), "{\"notifications\":5}", notify_params(2)], 1, [0, 2], "line 2: "),
    ("no input at all", ["-"], [], 0, [], ""),
    ("many lines, more than are in flight at once", ["-l"], [notify_params(i) for i in range(300)], 0,
     list(range(300)), ""),
]


@pytest.mark.parametrize("description,args,lines,status,expected,message", STDIN_CASES,
                         ids=[c[0] for c in STDIN_CASES])
def test_notify_from_standard_input(peer, description, args, lines, status, expected, message):
    p = peer("--mode", "qoru")
    text = "".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines)
    done = subprocess.run([QORU, "notify", p.url + "/ws", *args], input=text, capture_output=True, text=True,
                          timeout=DEADLINE)
    assert done.returncode == status, done.stderr
    assert done.stdout == ""
    assert message in done.stderr
    p.wait_for(lambda: len(p.received()) == len(expected))
    assert [r["params"] for r in p.received()] == [notify_params(i) for i in expected]


def test_notify_from_standard_input_reports_a_refused_line(peer):
    p = peer("--mode", "qoru", "--refuse")
    done = subprocess.run([QORU, "notify", p.url + "/ws", "-l"], input=json.dumps(notify_params(0)) + "\n",
                          capture_output=True, text=True, timeout=DEADLINE)
    assert done.returncode == 1
    assert "the service refused the notify of line 1: " in done.stderr


# ---- credentials -----------------------------------------------------------------------------------

SECRET = "s3cr3t-Tok.en"


# Each row: the peer's transport, qoru's credential arguments, its environment, and the
# Authorization header the peer must see.
CREDENTIAL_CASES = [
    ("a bearer token over ws:// from QORU_TOKEN", "ws", ["--token"], {"QORU_TOKEN": SECRET}, "Bearer " + SECRET),
    ("a bearer token from --password-file", "ws", ["--token", "--password-file", "{secret}"], {},
     "Bearer " + SECRET),
    ("a bearer token over wss://", "wss", ["--token", "--cafile", "{cert}"], {"QORU_TOKEN": SECRET},
     "Bearer " + SECRET),
    ("a bearer token over the Unix socket", "unix", ["--token"], {"QORU_TOKEN": SECRET}, "Bearer " + SECRET),
    ("Basic over the Unix socket, with its one request", "unix", ["--user", "operator"], {"QORU_PASSWORD": SECRET},
     "Basic " + base64.b64encode(("operator:" + SECRET).encode()).decode()),
]


@pytest.mark.parametrize("description,transport,args,env,authorization", CREDENTIAL_CASES,
                         ids=[c[0] for c in CREDENTIAL_CASES])
def test_credentials_go_with_the_upgrade(peer, certificate, tmpdir_path, description, transport, args, env,
                                         authorization):
    cert, key = certificate
    secret = os.path.join(tmpdir_path, "secret")
    with open(secret, "w") as f:
        f.write(SECRET + "\n")
    peer_args = ["--mode", "qoru", "--show-authorization"]
    if transport == "wss":
        peer_args += ["--cert", cert, "--key", key]
    if transport == "unix":
        peer_args += ["--unix", os.path.join(tmpdir_path, "peer.sock")]
    p = peer(*peer_args)
    url = p.url + (":/ws" if transport == "unix" else "/ws")
    done = qoru("supported", url, "-v", *[a.format(secret=secret, cert=cert) for a in args], env=env)
    assert done.returncode == 0, done.stderr
    assert "authorization " + authorization in p.lines
    assert SECRET not in done.stdout + done.stderr


def test_a_client_certificate_over_wss(peer, certificate, tmpdir_path):
    cert, key = certificate
    client_cert, client_key = os.path.join(tmpdir_path, "client.crt"), os.path.join(tmpdir_path, "client.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=operator", "-keyout", client_key, "-out", client_cert],
                   check=True, capture_output=True)
    for args, status in [(["--cert", client_cert, "--key", client_key], 0), ([], 1)]:
        p = peer("--mode", "qoru", "--cert", cert, "--key", key, "--client-ca", client_cert)
        done = qoru("supported", p.url + "/ws", "--cafile", cert, *args)
        assert done.returncode == status, (args, done.stderr)
        assert ("client-cert operator" in p.lines) == (status == 0)
