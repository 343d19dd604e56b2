"""Who may connect to qorud and what each may do: a password file, a token file, an ACL file and a
client CA, checked through real connections (ws, wss with client certificates, the Unix socket)."""

import asyncio
import socket
import base64
import os
import pwd
import shutil
import signal
import ssl
import subprocess
import time

import pytest
import websockets

from conftest import DEADLINE, UPGRADE_REQUEST, Peer, connect, host_port, run

RELAY = "tns1:Device/tns1:Trigger/tns1:Relay"
INPUT = "tns1:Device/tns1:Trigger/tns1:DigitalInput"
VIDEO = "tns1:VideoSource/tns1:MotionAlarm"



def shown(topic):
    """A topic as notifications write it: the first level's name space, the others' names."""
    first, *rest = topic.split("/")
    return "/".join([first] + [level.split(":", 1)[-1] for level in rest])


def topics_of(message):
    return [n["topic"] for n in message["params"]["notifications"]]


TOKEN = "tZ3q9Kx7Lm2Pw8Rv4Bn6Yc1Hd5Fg0Js"
UNIX_USER = pwd.getpwuid(os.getuid()).pw_name

ACL = """# rights of the test users
user alice
read tns1:Device/tns1:Trigger/*
notify qoru:notify

user bob
read tns1:Device/tns1:Trigger/tns1:Relay

user carol
read tns1:VideoSource

user dave
read tns1:Device/*

user %s
read tns1:VideoSource/*
""" % UNIX_USER


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=DEADLINE, cwd=cwd)


def make_ca(directory, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".crt", "-days", "1", "-subj", "/CN=" + name, cwd=directory)


def make_client(directory, ca, common_name):
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", common_name + ".key", "-out", common_name + ".csr", "-subj", "/O=qoru tests/CN=" + common_name,
            cwd=directory)
    openssl("x509", "-req", "-in", common_name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-CAcreateserial", "-out", common_name + ".crt", "-days", "1", cwd=directory)
    return os.path.join(directory, common_name + ".crt"), os.path.join(directory, common_name + ".key")


def sha512_crypt(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password.encode(), check=True,
                          capture_output=True, timeout=DEADLINE).stdout.decode().strip()


def yescrypt(password):
    """A yescrypt hash from the whois package's mkpasswd, or None without it."""
    if not shutil.which("mkpasswd"):
        return None
    return subprocess.run(["mkpasswd", "-m", "yescrypt", "--stdin"], input=password.encode(), check=True,
                          capture_output=True, timeout=DEADLINE).stdout.decode().strip()


class Files:
    """The access files of one test, in its temporary directory."""

    def __init__(self, directory):
        self.directory = directory
        self.passwords = os.path.join(directory, "passwords")
        self.tokens = os.path.join(directory, "tokens")
        self.acl = os.path.join(directory, "acl")
        self.yescrypt = yescrypt("bob-secret")
        self.write_passwords({"alice": sha512_crypt("alice-secret"),
                              "bob": self.yescrypt or sha512_crypt("bob-secret")})
        self.write(self.tokens, "carol:%s\n" % TOKEN)
        self.write(self.acl, ACL)
        make_ca(directory, "clients-ca")
        make_ca(directory, "other-ca")
        self.dave = make_client(directory, "clients-ca", "dave")
        self.mallory = make_client(directory, "other-ca", "mallory")

    def write(self, path, text):
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)

    def write_passwords(self, hashes):
        self.write(self.passwords, "".join("%s:%s\n" % item for item in hashes.items()))

    def args(self):
        return ("--password-file", self.passwords, "--token-file", self.tokens, "--acl-file", self.acl)


@pytest.fixture
def files(tmpdir_path):
    return Files(tmpdir_path)


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


def bearer(token):
    return {"Authorization": "Bearer " + token}


def tls_context(server_cert, client=None):
    context = ssl.create_default_context(cafile=server_cert)
    if client:
        context.load_cert_chain(*client)
    return context


async def status_of(url, **kwargs):
    """101 when the upgrade succeeds (the connection is closed again), else the refusal's status
    and headers."""
    try:
        async with connect(url, open_timeout=DEADLINE, **kwargs):
            return 101, None
    except websockets.exceptions.InvalidStatusCode as refusal:
        return refusal.status_code, refusal.headers


def event(topic, **extra):
    return {"topic": topic, "keys": [{"name": "Token", "value": "1", "tags": ["onvif-source"]},
                                     {"name": "State", "value": "on", "tags": ["onvif-data", "property-state"]}],
            "property": True, **extra}


def wss_daemon(qorud, files, certificate, *args):
    cert, key = certificate
    return qorud("--listen", "wss://127.0.0.1:0", "--cert", cert, "--key", key, "--client-ca",
                 os.path.join(files.directory, "clients-ca.crt"), "--simulate", "0", "--events", "-",
                 *files.args(), *args)


def test_who_may_connect(qorud, files, certificate, tmpdir_path):
    daemon = wss_daemon(qorud, files, certificate)
    assert daemon.url, daemon.stderr()
    server_cert = certificate[0]
    plain = tls_context(server_cert)
    challenge = ['Basic realm="qoru"', 'Bearer realm="qoru"']
    rows = [
        ("right password", dict(extra_headers=basic("alice", "alice-secret")), 101),
        ("wrong password", dict(extra_headers=basic("alice", "not-it")), 401),
        ("unknown user", dict(extra_headers=basic("zoe", "alice-secret")), 401),
        ("password of another user", dict(extra_headers=basic("alice", "bob-secret")), 401),
        ("no credentials", dict(), 401),
        ("bearer token", dict(extra_headers=bearer(TOKEN)), 101),
        ("wrong bearer token", dict(extra_headers=bearer(TOKEN[:-1] + "x")), 401),
        ("malformed Authorization", dict(extra_headers={"Authorization": "Basic !!!"}), 401),
        ("client certificate", dict(ssl=tls_context(server_cert, files.dave)), 101),
    ]
    if files.yescrypt:
        rows.append(("yescrypt password", dict(extra_headers=basic("bob", "bob-secret")), 101))

    async def conversation():
        for description, kwargs, expected in rows:
            kwargs.setdefault("ssl", plain)
            status, headers = await status_of(daemon.url, **kwargs)
            assert status == expected, description
            if status == 401:
                assert headers.get_all("WWW-Authenticate") == challenge, description
        # A certificate that the client CA does not vouch for ends the TLS handshake.
        with pytest.raises((ssl.SSLError, ConnectionError, EOFError, websockets.exceptions.InvalidMessage,
                            websockets.exceptions.ConnectionClosed)):
            await status_of(daemon.url, ssl=tls_context(server_cert, files.mallory))

    run(conversation())
    log = daemon.wait_for_stderr("client certificate not trusted")
    # The secrets never reach the log, nor do the names typed in.
    for secret in ("alice-secret", "not-it", "bob-secret", TOKEN, "zoe"):
        assert secret not in log
    assert "authentication failed (Basic, 401, 1 failure)" in log


def test_unix_peer_is_the_user_of_its_uid(qorud, files, tmpdir_path):
    socket_path = os.path.join(tmpdir_path, "qoru.sock")
    daemon = qorud("--listen", socket_path, "--simulate", "0", *files.args())
    assert daemon.url, daemon.stderr()

    async def conversation():
        async with connect(daemon.url) as ws:
            peer = Peer(ws)
            # The ACL gives this uid's user the video topics, and nothing of the device.
            assert "result" in await peer.call("subscribe", {"topics": [VIDEO]})
            refused = await peer.call("subscribe", {"topics": [RELAY]})
            assert refused["error"] == {"code": -32001, "message": "not allowed: params.topics[0]"}
        # A password still counts over the socket, for the user it names.
        async with connect(daemon.url, extra_headers=basic("alice", "alice-secret")) as ws:
            assert "result" in await Peer(ws).call("subscribe", {"topics": [RELAY]})
        status, _ = await status_of(daemon.url, extra_headers=basic("alice", "wrong"))
        assert status == 401

    run(conversation())


def test_rights_bound_subscriptions_events_and_notify(qorud, files, certificate):
    daemon = wss_daemon(qorud, files, certificate, "--initial-state")
    context = tls_context(certificate[0])
    # Kept states of a topic inside alice's rights and of one outside them.
    daemon.send_events(event(RELAY), event(VIDEO))

    async def conversation():
        async with connect(daemon.url, ssl=context, extra_headers=basic("alice", "alice-secret")) as a, \
                connect(daemon.url, ssl=context, extra_headers=basic("bob", "bob-secret")) as b, \
                connect(daemon.url, ssl=context, extra_headers=bearer(TOKEN)) as c:
            alice, bob, carol = Peer(a), Peer(b), Peer(c)
            cases = [
                ("a topic of more than the rights", {"topics": [RELAY, VIDEO]}, "params.topics[1]"),
                ("every topic", {"topics": ["*"]}, "params.topics[0]"),
                ("the parent of the rights", {"topics": ["tns1:Device"]}, "params.topics[0]"),
                ("a wildcard where the rights name a level", {"topics": ["tns1:Device/*/tns1:Relay"]},
                 "params.topics[0]"),
                ("a filter's topic", {"filters": [{"topic": VIDEO}]}, "params.filters[0].topic"),
            ]
            for description, params, member in cases:
                refused = await alice.call("subscribe", params)
                assert refused.get("error") == {"code": -32001, "message": "not allowed: " + member}, description

            # Within the rights: name spaces written or not, a deeper topic, a wildcard below them.
            answer = await alice.call("subscribe", {"topics": ["Device/Trigger/*", RELAY + "/Deeper",
                                                                 "tns1:Device/tns1:Trigger/*/Part"],
                                                     "functions": ["qoru:notify"]})
            assert "result" in answer, answer
            # INIT: the relay's kept state only.
            init = await alice.notification()
            assert topics_of(init) == [shown(RELAY)]
            assert init["params"]["notifications"][0]["property"] == "INIT"

            assert "result" in await bob.call("subscribe", {"topics": [RELAY], "functions": ["qoru:notify"]})
            await bob.notification()  # its INIT
            assert "result" in await carol.call("subscribe", {"topics": [VIDEO], "functions": ["qoru:notify"]})
            await carol.notification()

            # Events: the one outside alice's rights comes first and never reaches her.
            daemon.send_events(event(VIDEO), event(INPUT))
            got = await alice.notification()
            assert topics_of(got) == [shown(INPUT)]
            got = await carol.notification()
            assert topics_of(got) == [shown(VIDEO)]

            # notify: bob and carol have no right to it; alice has, and her broadcast reaches each
            # subscriber only within its rights.
            for peer in (bob, carol):
                refused = await peer.call("notify", {"notifications": [{"topic": RELAY}]})
                assert refused["error"]["code"] == -32001, refused
                assert refused["error"]["message"].startswith("not allowed: notify"), refused
            assert "result" in await alice.call("notify", {"notifications": [{"topic": VIDEO, "data": 1}]})
            assert "result" in await alice.call("notify", {"notifications": [{"topic": RELAY, "data": 2}]})
            for peer, topic in ((bob, RELAY), (carol, VIDEO)):
                got = await peer.notification()
                assert topics_of(got) == [topic], got
            got = await alice.notification()
            assert got["params"]["notifications"][0]["data"] == 2, got
            # Carol's next message is the relay-free marker, not alice's relay broadcast.
            daemon.send_events(event(VIDEO + "/Marker"))
            got = await carol.notification()
            assert topics_of(got) == [shown(VIDEO + "/Marker")], got

    run(conversation())


def test_failing_peer_is_slowed_and_others_are_not(qorud, files):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--auth-failure-delay", "1",
                   "--password-file", files.passwords)
    wrong = basic("alice", "wrong")

    async def attempt(headers, source="127.0.0.1"):
        started = time.monotonic()
        status, _ = await status_of(daemon.url, extra_headers=headers, local_addr=(source, 0))
        return status, time.monotonic() - started

    async def conversation():
        took = []
        for _ in range(19):
            status, seconds = await attempt(wrong)
            assert status == 401
            took.append(seconds)
        # The first two are answered at once, then each waits longer, up to the bound.
        assert max(took[:2]) < 0.2, took
        assert min(took[-5:]) >= 0.8, took
        # While the twentieth waits for its turn, another peer logs in at once.
        slowed = asyncio.ensure_future(attempt(wrong))
        status, seconds = await attempt(basic("alice", "alice-secret"), source="127.0.0.2")
        assert status == 101
        assert seconds < 0.5, seconds
        assert not slowed.done()
        status, seconds = await slowed
        assert status == 401 and seconds >= 0.8, seconds

    run(conversation())
    # Logged once in the window, not once per failure.
    assert daemon.stderr().count("authentication failed") <= 3, daemon.stderr()


def test_sighup_reloads_for_new_connections(qorud, files, certificate):
    daemon = wss_daemon(qorud, files, certificate)
    context = tls_context(certificate[0])

    async def subscribe(headers, topic):
        async with connect(daemon.url, ssl=context, extra_headers=headers) as ws:
            answer = await Peer(ws).call("subscribe", {"topics": [topic]})
            return "result" in answer

    async def conversation():
        old = basic("alice", "alice-secret")
        async with connect(daemon.url, ssl=context, extra_headers=old) as held:
            assert not await subscribe(old, VIDEO)

            files.write(files.acl, ACL + "user *\nread tns1:VideoSource\n")
            files.write_passwords({"alice": sha512_crypt("alice-new")})
            daemon.proc.send_signal(signal.SIGHUP)
            daemon.wait_for_stderr("reloaded " + files.acl)

            assert (await status_of(daemon.url, ssl=context, extra_headers=old))[0] == 401
            assert await subscribe(basic("alice", "alice-new"), VIDEO)
            # The connection made before keeps what it was given.
            assert (await Peer(held).call("subscribe", {"topics": [VIDEO]}))["error"]["code"] == -32001

        # A file that no longer reads keeps what was read before, and says why.
        files.write(files.acl, "user alice\nwrite tns1:VideoSource\n")
        daemon.proc.send_signal(signal.SIGHUP)
        log = daemon.wait_for_stderr("keeping what was read before")
        assert files.acl + ":2: unknown line 'write tns1:VideoSource'" in log
        assert await subscribe(basic("alice", "alice-new"), VIDEO)

    run(conversation())


def test_listening_beyond_this_machine_needs_credentials(qorud, files):
    refused = qorud("--listen", "ws://0.0.0.0:0", "--simulate", "0")
    assert refused.first_line == ""
    assert refused.wait() == 1
    assert "without credentials" in refused.stderr() and "--allow-anonymous" in refused.stderr()

    anonymous = qorud("--listen", "ws://0.0.0.0:0", "--simulate", "0", "--allow-anonymous")
    assert anonymous.url, anonymous.stderr()
    assert "--allow-anonymous: anyone who reaches" in anonymous.wait_for_stderr("--allow-anonymous")

    protected = qorud("--listen", "ws://0.0.0.0:0", "--simulate", "0", "--password-file", files.passwords)
    assert protected.url, protected.stderr()
    url = protected.url.replace("0.0.0.0", "127.0.0.1")

    async def conversation():
        assert (await status_of(url))[0] == 401
        assert (await status_of(url, extra_headers=basic("alice", "alice-secret")))[0] == 101

    run(conversation())


def test_a_peer_that_leaves_while_it_waits(qorud, files):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "0", "--password-file", files.passwords)
    host, port = host_port(daemon.url)
    wrong = basic("alice", "wrong")
    request = UPGRADE_REQUEST.replace(b"\r\n\r\n", ("\r\nAuthorization: %s\r\n\r\n" % wrong["Authorization"]).encode())

    async def conversation():
        for _ in range(3):
            assert (await status_of(daemon.url, extra_headers=wrong))[0] == 401
        # Its fourth request waits for its turn; it goes away meanwhile, and its turn comes to nothing.
        reader, writer = await asyncio.open_connection(host, port)
        writer.write(request)
        await writer.drain()
        writer.close()
        await writer.wait_closed()
        assert (await status_of(daemon.url, extra_headers=wrong))[0] == 401
        assert (await status_of(daemon.url, extra_headers=basic("alice", "alice-secret")))[0] == 101
        # One more waits for its turn when the daemon is told to stop: it stops cleanly all the same.
        for _ in range(3):
            assert (await status_of(daemon.url, extra_headers=wrong))[0] == 401
        reader, writer = await asyncio.open_connection(host, port)
        writer.write(request)
        await writer.drain()
        assert daemon.stop() == 0
        writer.close()

    run(conversation())


def own_address():
    """An address of this machine other than loopback, or None."""
    # The source address towards a documentation address (nothing is sent): the default route's.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("198.51.100.1", 9))
        address = probe.getsockname()[0]
    except OSError:
        return None
    finally:
        probe.close()
    return None if address.startswith("127.") or address == "0.0.0.0" else address


@pytest.mark.parametrize("allow", [False, True])
def test_passwords_over_plain_ws_from_another_machine(qorud, files, allow):
    address = own_address()
    if not address:
        pytest.skip("no address but loopback")
    daemon = qorud("--listen", "ws://0.0.0.0:0", "--simulate", "0", "--password-file", files.passwords,
                   *(["--allow-plain-auth"] if allow else []))
    port = daemon.url.rsplit(":", 1)[1]
    right = basic("alice", "alice-secret")

    async def conversation():
        # Over loopback the password never left the machine.
        assert (await status_of("ws://127.0.0.1:" + port, extra_headers=right))[0] == 101
        status, _ = await status_of("ws://%s:%s" % (address, port), extra_headers=right)
        assert status == (101 if allow else 401)

    run(conversation())
    if not allow:
        assert "over plain ws:// refused (use wss://, or --allow-plain-auth)" in daemon.stderr()
