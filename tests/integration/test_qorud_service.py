"""qorud as an operator runs it: its arguments and their errors, --version, the lines it logs,
SIGHUP, and readiness told to a service manager."""

import json
import os
import re
import signal
import socket
import subprocess

from conftest import DEADLINE, QORUD, Peer, connect, run


def test_bad_arguments_exit_with_a_reason(tmpdir_path, certificate):
    cert, key = certificate
    missing = os.path.join(tmpdir_path, "missing.pem")
    broken = os.path.join(tmpdir_path, "broken.pem")
    with open(broken, "w") as f:
        f.write("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n")
    wss = ("--listen", "wss://127.0.0.1:0")
    # (arguments, exit status, phrase on standard error)
    cases = [
        (("--listen", "ws://127.0.0.1:99999"), 2, "port 99999 in 'ws://127.0.0.1:99999' is out of range (0 to 65535)"),
        (("--listen", "wss://127.0.0.1:65536/ws"), 2, "port 65536"),
        (("--listen", "ws://127.0.0.1:abc"), 2, "'abc' in 'ws://127.0.0.1:abc' is not a port number"),
        (("--listen", "ws://127.0.0.1:"), 2, "is not a port number"),
        (("--listen", "ws://127.0.0.1:+80"), 2, "'+80' in 'ws://127.0.0.1:+80' is not a port number"),
        (("--listen", "ws://[::1]:abc"), 2, "'abc' in 'ws://[::1]:abc' is not a port number"),
        (("--listen", "ws://[::1]:65536"), 2, "port 65536 in 'ws://[::1]:65536' is out of range (0 to 65535)"),
        # Addresses that could never listen as written: no scheme, another scheme, a name that would
        # have to be looked up, numbers that a lookup would read as 0.0.0.0 (every interface).
        (("--listen", "127.0.0.1:8080"), 2, "'127.0.0.1:8080' is not a ws://, wss://, http:// or https:// URL"),
        (("--listen", "ftp://127.0.0.1:0"), 2, "'ftp://127.0.0.1:0' is not a ws://"),
        (("--listen", "ws://camera.example:0"), 2, "host 'camera.example' is not an IP address"),
        (("--listen", "ws://0:0"), 2, "host '0' is not a dotted IPv4 address"),
        (("--listen", "ws://0x0:0"), 2, "host '0x0' is not a dotted IPv4 address"),
        (("--listen", "ws://[::1:0"), 2, "'[' without its ']' in 'ws://[::1:0'"),
        (("--listen", "ws://127.0.0.1:0", "--ipv6-only"), 2, "--ipv6-only is for an IPv6 address"),
        (("--allow-origin", "example.com"), 2, "--allow-origin: 'example.com' is not an origin"),
        (("--allow-origin", "https://example.com/"), 2, "'https://example.com/' is not an origin"),
        (("--config", missing), 1, "--config %s: " % missing),
        (("--listen", "ws://127.0.0.1:0", "--cert", cert, "--key", key), 2,
         "'ws://127.0.0.1:0' does not use TLS"),
        (("--listen", os.path.join(tmpdir_path, "q.sock"), "--cert", cert, "--key", key), 2, "does not use TLS"),
        ((*wss, "--cert", cert), 2, "--cert and --key go together"),
        ((*wss, "--cert", missing, "--key", key), 1, "--cert: Failed to open file “%s”: No such file" % missing),
        ((*wss, "--cert", cert, "--key", missing), 1, "--key: Failed to open file “%s”: No such file" % missing),
        ((*wss, "--cert", broken, "--key", key), 1, "--cert %s: " % broken),
        ((*wss, "--cert", cert, "--key", broken), 1, "--key %s: " % broken),
        ((*wss, "--cert", key, "--key", cert), 1, "--cert %s: No PEM-encoded certificate found" % key),
        (("--path", "ws"), 2, "--path: must start with \"/\""),
        (("--path", "/"), 2, "the event viewer page's"),
        (("--simulate", "-1"), 2, "--simulate: not a number of events per second: '-1'"),
        (("--max-send-backlog", "lots"), 2, "--max-send-backlog: not a whole number: 'lots'"),
        (("--catalog", missing), 1, missing),
        (("--events", missing), 1, missing),
        (("extra",), 2, "unexpected argument 'extra'"),
        (("--bogus",), 2, "--bogus"),
    ]
    for args, status, phrase in cases:
        result = subprocess.run([QORUD, "--simulate", "0", *args], capture_output=True, text=True, timeout=DEADLINE)
        assert (result.returncode, result.stdout) == (status, ""), (args, result)
        assert result.stderr.startswith("qorud: ") and phrase in result.stderr, (args, result.stderr)


def test_version():
    result = subprocess.run([QORUD, "--version"], capture_output=True, text=True, timeout=DEADLINE)
    assert (result.returncode, result.stdout, result.stderr) == (0, "qorud 0.1.0\n", "")


async def subscribe_then_close(url):
    async with connect(url) as ws:
        peer = Peer(ws)
        await peer.result("subscribe", {"topics": ["tns1:Device/tns1:Trigger/*"], "functions": ["qoru:notify"]})
        # A filter without "key" cannot be read: refused, and the subscription stays.
        refused = await peer.call("subscribe", {"filters": [{"topic": "tns1:Device", "keyvalues": [{}]}]})
        assert refused["error"]["code"] == -32602, refused
        await peer.result("unsubscribe", {})
        await peer.result("unsubscribe", {"subscriptionId": "x"})
        return ws.local_address


def test_connections_subscriptions_and_closes_are_logged(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0")
    host, port = run(subscribe_then_close(daemon.url))
    errors = daemon.wait_for_stderr("connection 1 closed")
    # Every line in one form: the local time with its date and zone, the domain, the level.
    line = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d qorud INFO: connection 1 "
    assert re.search(line + "opened from %s:%d on /ws\n" % (re.escape(host), port), errors), errors
    assert "connection 1 subscribed to 'topic0=Device topic1=Trigger topic2=*', functions qoru:notify" in errors
    assert "connection 1 subscribe refused, its subscription stays as it was" in errors
    assert "connection 1 unsubscribe without a subscriptionId, nothing changed" in errors
    assert "connection 1 unsubscribed" in errors
    assert "connection 1 closed (code 1000)" in errors
    assert "libsoup" not in errors, errors


def test_verbose_shows_the_library_and_debug_shows_libsoup(qorud):
    verbose = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--verbose")
    debug = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--debug")
    for daemon in (verbose, debug):
        run(subscribe_then_close(daemon.url))
        daemon.wait_for_stderr("connection 1 closed")
    assert "libsoup DEBUG" not in verbose.stderr()
    assert "libsoup DEBUG" in debug.wait_for_stderr("libsoup DEBUG")


def write_catalogue(path, name):
    with open(path, "w") as f:
        json.dump({"topics": [{"ns": "tns1", "name": "Device", "children": [{"ns": "tns1", "name": name,
                   "templates": [{"property": True, "keys": [{"name": "Token", "tags": ["onvif-source"]}]}]}]}]}, f)


async def topics_of(url):
    async with connect(url) as ws:
        return (await Peer(ws).result("getSupported")).get("topics", [])


def test_sighup_reloads_the_catalogue_file(qorud, tmpdir_path):
    catalogue = os.path.join(tmpdir_path, "catalogue.json")
    write_catalogue(catalogue, "Door")
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--catalog", catalogue)
    assert run(topics_of(daemon.url)) == ["tns1:Device/Door"]

    write_catalogue(catalogue, "Window")
    daemon.proc.send_signal(signal.SIGHUP)
    daemon.wait_for_stderr("reloaded the catalogue from " + catalogue)
    assert run(topics_of(daemon.url)) == ["tns1:Device/Window"]

    # A file that no longer loads leaves the catalogue that was loaded.
    with open(catalogue, "w") as f:
        f.write("{not json")
    daemon.proc.send_signal(signal.SIGHUP)
    daemon.wait_for_stderr("cannot reload the catalogue, keeping the one loaded: " + catalogue)
    assert run(topics_of(daemon.url)) == ["tns1:Device/Window"]


def test_sighup_without_a_configuration_or_catalogue_file_changes_nothing(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0")
    daemon.proc.send_signal(signal.SIGHUP)
    daemon.wait_for_stderr("SIGHUP: options read again from the command line, none changed")
    assert run(topics_of(daemon.url))


def test_readiness_is_told_to_the_service_manager(qorud, tmpdir_path):
    path = os.path.join(tmpdir_path, "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind(path)
        manager.settimeout(DEADLINE)
        daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", env={**os.environ, "NOTIFY_SOCKET": path})
        ready = manager.recv(4096).decode()
        assert ready == "READY=1\nSTATUS=" + daemon.first_line, ready
        assert daemon.stop() == 0
        assert manager.recv(4096).decode() == "STOPPING=1"


def readme_catalogue():
    source = os.environ.get("QORU_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(source, "README.md")) as f:
        readme = f.read()
    section = readme[readme.index("### Topic catalogue file"):]
    return re.search(r"```json\n(.*?)```\n", section, re.S).group(1)


def test_check_catalog_says_what_is_wrong_and_where(tmpdir_path):
    # (file's text or None for no file, exit status, standard output, phrase on standard error)
    cases = [
        (readme_catalogue(), 0, "fine, 3 topics, 1 of them with event templates", ""),
        ('{"topics":[]}', 0, "fine, 0 topics, 0 of them with event templates", ""),
        ('{"topics":[{"ns":"tns1","name":"Device","children":[{"ns":"tns1"}]}]}', 1, "",
         "topics[0].children[0].name: missing"),
        ('{"topics":[{"name":"Door","templates":[{"keys":[{"name":"State","type":"colour"}]}]}]}', 1, "",
         "topics[0].templates[0].keys[0].type"),
        ('{"topics":[{"name":"Door","tags":{"kind":1}}]}', 1, "", "topics[0].tags.kind: not a string"),
        ('{"topic":[]}', 1, "", "topics: missing"),
        ('{"topics":[{"name":"Door" "ns":"tns1"}]}', 1, "", "not JSON"),
        (None, 1, "", "No such file"),
    ]
    for text, status, out, phrase in cases:
        path = os.path.join(tmpdir_path, "catalogue.json")
        if os.path.exists(path):
            os.unlink(path)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
        result = subprocess.run([QORUD, "--check-catalog", path], capture_output=True, text=True, timeout=DEADLINE)
        assert result.returncode == status, (text, result)
        assert result.stdout == ("%s: %s\n" % (path, out) if out else ""), (text, result)
        assert phrase in result.stderr, (text, result)
