"""qoru bridge between real qorud devices and a real broker (Debian's Mosquitto): every event a
device emits reaches the broker once, across a device restart, a broker restart, a cut of every
device, and a SIGKILL of the bridge itself; property states stay on the broker as retained
messages."""
import asyncio
import json
import os
import pwd
import signal
import socket
import subprocess
import threading
import time

import pytest
import websockets

from conftest import DEADLINE, Daemon

QORU = os.environ.get("QORU", os.path.join(os.path.dirname(__file__), "..", "..", "build", "qoru"))

# The fault run: devices, events per second each, and how long a fault lasts.
DEVICES = 20
RATE = 10
CUT_SECONDS = 3
# How many publishes a device may have unacknowledged, and how often the bridge writes its state:
# after a SIGKILL, only what was published but not yet recorded comes again.
MAX_INFLIGHT = 20
FLUSH_MS = 100

COUNT_TOPIC = "tns1:Bridge/Count"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, deadline=DEADLINE):
    """`what` names the condition; a callable is asked for its text only when the wait fails."""
    end = time.monotonic() + deadline
    while not predicate():
        assert time.monotonic() < end, "timed out waiting for " + (what() if callable(what) else what)
        time.sleep(0.02)


class Mosquitto:
    """Debian's broker on a free loopback port; it keeps sessions across a restart, so that the
    counting subscriber misses nothing while the broker is down."""

    def __init__(self, tmpdir, extra_conf=""):
        self.port = free_port()
        self.dir = tmpdir
        self.conf = os.path.join(tmpdir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # Run as root, Mosquitto turns into user "mosquitto", who may not write the test's folder.
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence true\nuser %s\n"
                    "persistence_location %s/\nmax_queued_messages 0\nautosave_interval 1\n%s"
                    % (self.port, pwd.getpwuid(os.getuid()).pw_name, tmpdir, extra_conf))
        self.log = open(os.path.join(tmpdir, "mosquitto.log"), "ab")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=self.log, stderr=self.log)

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_until(listening, "mosquitto to listen")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=DEADLINE)

    @property
    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port


class Subscriber:
    """mosquitto_sub with a session of its own (QoS 1, clean session off), one line per message:
    topic, retain flag, payload."""

    def __init__(self, broker, tmpdir, name, topic="qoru/#", extra=(), port=None):
        self.path = os.path.join(tmpdir, name + ".out")
        self.out = open(self.path, "wb")
        self.proc = subprocess.Popen(
            ["mosquitto_sub", "-p", str(port or broker.port), "-h", "127.0.0.1", "-t", topic, "-q", "1", "-c",
             "-i", name, "-F", "%t\t%r\t%p", *extra], stdout=self.out, stderr=subprocess.DEVNULL)

    def lines(self):
        with open(self.path, "rb") as f:
            data = f.read()
        # mosquitto_sub may be writing a line right now: only whole lines count.
        data = data[:data.rfind(b"\n") + 1]
        return [line.decode().split("\t", 2) for line in data.splitlines() if line.count(b"\t") >= 2]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=DEADLINE)
        self.out.close()


class Relay:
    """A Unix socket in front of a device's socket that forwards both ways; cut() stops forwarding
    for a while and then resets every connection through it."""

    def __init__(self, path, target):
        self.path = path
        self.target = target
        self.held = threading.Event()
        self.lock = threading.Lock()
        self.connections = []
        self.server = socket.socket(socket.AF_UNIX)
        self.server.bind(path)
        self.server.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.socket(socket.AF_UNIX)
            try:
                upstream.connect(self.target)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.connections += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                while self.held.is_set():
                    time.sleep(0.01)
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def hold(self):
        self.held.set()

    def reset(self):
        with self.lock:
            connections, self.connections = self.connections, []
        for s in connections:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.held.clear()

    def close(self):
        self.server.close()
        self.reset()


class Bridge:
    def __init__(self, tmpdir, args):
        self.args = [QORU, "bridge", *args]
        self.stderr_path = os.path.join(tmpdir, "bridge.stderr")
        self.lines = []
        self.proc = None
        self.start()

    def start(self):
        self.stderr = open(self.stderr_path, "ab")
        self.log_start = self.stderr.tell()
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=self.stderr)
        self.lines = []
        proc = self.proc

        def read():
            for line in proc.stdout:
                self.lines.append(line.decode().rstrip("\n"))
        threading.Thread(target=read, daemon=True).start()

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def log_since_start(self):
        with open(self.stderr_path, "rb") as f:
            f.seek(self.log_start)
            return f.read().decode(errors="replace")

    def status(self, devices):
        """One status block: {device: line}, and the broker's line."""
        # SIGUSR1 ends a process that has not set up its handler yet: wait for the broker's line.
        wait_until(lambda: "connected to mqtt" in self.log_since_start() or self.proc.poll() is not None,
                   "the bridge to start")
        assert self.proc.poll() is None, self.log()
        before = len(self.lines)
        self.proc.send_signal(signal.SIGUSR1)
        wait_until(lambda: len(self.lines) >= before + 1 + devices, "a status block")
        block = self.lines[before:before + 1 + devices]
        lines = {line.split(":", 1)[0][len("device "):]: line for line in block[1:]}
        return block[0], lines

    def wait_connected(self, devices, deadline=DEADLINE * 2):
        def connected():
            broker, lines = self.status(devices)
            return broker != "broker: down" and all(": connected," in line for line in lines.values())
        wait_until(connected, lambda: "the bridge to carry every device: " + self.log()[-2000:], deadline)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(timeout=DEADLINE)
        self.stderr.close()
        return status


def count_event(n):
    return {"topic": COUNT_TOPIC, "keys": [{"name": "n", "value": str(n), "tags": ["onvif-data"]}]}


def resumes(socket_path):
    """Whether the device answers a subscribe with resumeFrom by saying whether it resumed."""
    async def probe():
        async with websockets.unix_connect(socket_path, "ws://localhost/ws") as ws:
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "subscribe",
                                      "params": {"topics": ["*"], "resumeFrom": "0000000000000000-1"}}))
            while True:
                message = json.loads(await asyncio.wait_for(ws.recv(), DEADLINE))
                if message.get("id") == 1:
                    return "resumed" in message.get("result", {})
    return asyncio.run(probe())


class Devices:
    """qorud devices on Unix sockets, each behind a relay, fed counted events at a fixed rate; the
    feeder's record of what each device was given is the reference."""

    def __init__(self, tmpdir, count, args=("--event-ids",)):
        self.tmpdir = tmpdir
        self.args = list(args)
        self.names = ["dev%02d" % i for i in range(count)]
        self.daemons = {}
        self.relays = {}
        self.sent = {name: [] for name in self.names}
        self.paused = set()
        self.lock = threading.Lock()
        self.running = False
        for name in self.names:
            self._start(name)
            self.relays[name] = Relay(self.relay_path(name), self.socket_path(name))

    def socket_path(self, name):
        return os.path.join(self.tmpdir, name + ".sock")

    def relay_path(self, name):
        return os.path.join(self.tmpdir, name + ".relay")

    def _start(self, name):
        path = self.socket_path(name)
        if os.path.exists(path):
            os.unlink(path)
        self.daemons[name] = Daemon(["--listen", path, "--simulate", "0", "--events", "-", *self.args], self.tmpdir)

    def restart(self, name):
        with self.lock:
            self.paused.add(name)
            daemon = self.daemons[name]
        daemon.stop()
        daemon.kill()
        self._start(name)

    def resume_feeding(self, name):
        with self.lock:
            self.paused.discard(name)

    def feed(self):
        self.running = True
        n = 0
        start = time.monotonic()
        while self.running:
            n += 1
            with self.lock:
                for name in self.names:
                    if name in self.paused:
                        continue
                    self.daemons[name].send_events(count_event(n))
                    self.sent[name].append(n)
            # The fixed rate of the simulated devices, not a wait for anything.
            delay = start + n / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def last_sent(self):
        with self.lock:
            return {name: (sent[-1] if sent else 0) for name, sent in self.sent.items()}

    def close(self):
        self.running = False
        for relay in self.relays.values():
            relay.close()
        for daemon in self.daemons.values():
            daemon.stop()
            daemon.kill()


def received(subscriber):
    """(device, n, event id) of every counted event the subscriber got, in order."""
    out = []
    for topic, _, payload in subscriber.lines():
        if not payload:
            continue
        message = json.loads(payload)
        if message.get("topic") != COUNT_TOPIC:
            continue
        n = int(message["data"]["Data"]["SimpleItem"][0]["Value"])
        out.append((message["deviceId"], n, message.get("eventId")))
    return out


@pytest.fixture
def tmpdir_path():
    import tempfile
    with tempfile.TemporaryDirectory(prefix="qoru-bridge-") as path:
        yield path


def test_every_event_once_across_faults(tmpdir_path):
    broker = Mosquitto(tmpdir_path)
    devices = Devices(tmpdir_path, DEVICES)
    counter = Subscriber(broker, tmpdir_path, "counter")
    state = os.path.join(tmpdir_path, "bridge.state")
    config = os.path.join(tmpdir_path, "bridge.conf")
    with open(config, "w") as f:
        f.write("[bridge]\nstate-file=%s\nmax-inflight=%d\nstate-flush-ms=%d\n[broker]\nurls=%s\nprefix=qoru\n"
                % (state, MAX_INFLIGHT, FLUSH_MS, broker.url))
        for name in devices.names:
            f.write("[device %s]\nurl=unix:%s:/ws\n" % (name, devices.relay_path(name)))
    bridge = Bridge(tmpdir_path, ["--config", config])
    feeder = threading.Thread(target=devices.feed, daemon=True)
    try:
        can_resume = resumes(devices.socket_path(devices.names[0]))
        bridge.wait_connected(DEVICES)
        feeder.start()
        wait_until(lambda: len(received(counter)) >= DEVICES * RATE, "the first second of events")

        # A device restarts: the bridge finds it again. It is fed once the bridge carries it.
        restarted = devices.names[0]
        devices.restart(restarted)
        bridge.wait_connected(DEVICES)
        devices.resume_feeding(restarted)

        # The broker restarts: the bridge holds what it takes meanwhile and publishes it after.
        broker_down = devices.last_sent()
        broker.stop()
        # Where the consumer's stream stood at each fault (nothing arrives while the broker is
        # down): a double must straddle one of them.
        arrived_at_broker_stop = len(received(counter))
        broker.start()
        bridge.wait_connected(DEVICES)
        broker_up = devices.last_sent()

        # Every device connection stops carrying anything for a while, then is reset.
        for relay in devices.relays.values():
            relay.hold()
        time.sleep(CUT_SECONDS)  # the length of the cut, not a wait for anything
        for relay in devices.relays.values():
            relay.reset()
        bridge.wait_connected(DEVICES)

        # The bridge dies without a word and starts again from its state file.
        killed_at = devices.last_sent()
        bridge.stop(signal.SIGKILL)
        arrived_at_kill = len(received(counter))
        bridge.start()
        bridge.wait_connected(DEVICES)
        wait_until(lambda: len(received(counter)) >= sum(killed_at.values()) + DEVICES * RATE,
                   "events after the restart")
    finally:
        devices.running = False
        feeder.join(timeout=DEADLINE)

    try:
        sent = {name: list(ns) for name, ns in devices.sent.items()}
        total = sum(len(ns) for ns in sent.values())

        def complete():
            got = {(d, n) for d, n, _ in received(counter)}
            return all((name, n) in got for name, ns in sent.items() for n in ns)
        if can_resume:
            wait_until(complete, "every event on the broker", DEADLINE * 3)
        else:
            # Without resume only what the bridge held itself must arrive; wait for the last event.
            wait_until(lambda: all((name, ns[-1]) in {(d, n) for d, n, _ in received(counter)}
                                   for name, ns in sent.items()), "the last events on the broker", DEADLINE * 3)
        status = bridge.stop()
        assert status == 0, bridge.log()[-3000:]
    finally:
        counter.stop()
        devices.close()
        broker.stop()

    # SIGTERM wrote the state file: per device, the last event the broker acknowledged.
    last = {}
    for device, _, event_id in received(counter):
        epoch, seq = event_id.split("-")
        if device not in last or last[device][0] != epoch or int(seq) > last[device][1]:
            last[device] = (epoch, int(seq))
    with open(state) as f:
        recorded = dict(reversed(line.split(" ", 1)) for line in f.read().splitlines())
    assert recorded == {d: "%s-%d" % id for d, id in last.items()}

    got = received(counter)
    seen = {}
    for device, n, event_id in got:
        seen.setdefault((device, event_id), []).append(n)
    doubles = [(key, ns) for key, ns in seen.items() if len(ns) > 1]
    # A double is allowed only where QoS 1 cannot avoid one: across the broker's restart, of what
    # the broker took but could not acknowledge before it went, and across the SIGKILL, of what
    # the bridge had published but not yet recorded. Each double's first copy came before the
    # fault and the second after (positions in the consumer's stream, whatever the machine's load
    # made of the timing), and each carries an event id the consumer has already.
    positions = {}
    for at, (device, n, event_id) in enumerate(got):
        positions.setdefault((device, event_id), []).append(at)

    def straddles(key, fault_at):
        first, *later = positions[key]
        return first < fault_at <= later[0]
    stray = [(key, ns) for key, ns in doubles
             if not straddles(key, arrived_at_broker_stop) and not straddles(key, arrived_at_kill)]
    print("%d events fed, %d received; doubles: %d across the broker's restart, %d across the bridge's SIGKILL"
          % (total, len(got), sum(straddles(key, arrived_at_broker_stop) for key, _ in doubles),
             sum(straddles(key, arrived_at_kill) for key, _ in doubles)))
    assert not stray, "doubles that straddle neither fault: %s" % stray[:10]
    per_device = {}
    for key, _ in doubles:
        per_device[key[0]] = per_device.get(key[0], 0) + 1
    # The SIGKILL comes right after the devices' resume, whose burst of missed events the broker
    # acknowledges within one state-flush interval: all of it may come again, besides what is in
    # flight.
    bound = 2 * MAX_INFLIGHT + RATE * (CUT_SECONDS + 3)
    over = {device: count for device, count in per_device.items() if count > bound}
    assert not over, "more doubles than the in-flight bounds allow (%d a device): %s" % (bound, over)

    got_pairs = {(d, n) for d, n, _ in got}
    # What the bridge held itself while the broker was down is never lost, resume or not.
    held = [(name, n) for name, ns in sent.items() for n in ns
            if broker_down[name] < n <= broker_up[name] and (name, n) not in got_pairs]
    assert not held, "lost while the broker restarted: %s" % held[:10]
    if not can_resume:
        pytest.skip("the devices' subscribe answer has no \"resumed\": no-loss across device cuts not checked")
    missing = [(name, n) for name, ns in sent.items() for n in ns if (name, n) not in got_pairs]
    assert not missing, "%d events never reached the broker, e.g. %s" % (len(missing), missing[:10])


def relay_state(token, state, deleted=False):
    event = {"topic": "tns1:Device/tns1:Trigger/tns1:Relay", "property": True,
             "keys": [{"name": "RelayToken", "value": str(token), "tags": ["onvif-source"]},
                      {"name": "LogicalState", "value": state, "tags": ["onvif-data"]}]}
    if deleted:
        event["tags"] = ["onvif-delete"]
    return event


def retained_snapshot(broker, tmpdir, name, expected):
    """The retained messages a new subscriber to qoru/+/# is given: {topic: payload}."""
    out = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-h", "127.0.0.1", "-t", "qoru/+/#",
                          "--retained-only", "-C", str(expected), "-W", str(int(DEADLINE)), "-F", "%t\t%p", "-i", name],
                         capture_output=True, timeout=DEADLINE * 2)
    return dict(line.split("\t", 1) for line in out.stdout.decode().splitlines() if "\t" in line)


def test_retained_states(tmpdir_path):
    broker = Mosquitto(tmpdir_path)
    devices = Devices(tmpdir_path, 3, args=("--event-ids", "--initial-state"))
    try:
        for i, name in enumerate(devices.names):
            devices.daemons[name].send_events(relay_state(0, "active"), relay_state(1, "inactive"))
        state = os.path.join(tmpdir_path, "bridge.state")
        args = ["--broker", broker.url, "--state-file", state]
        for name in devices.names:
            args += ["--device", "%s=unix:%s:/ws" % (name, devices.socket_path(name))]
        bridge = Bridge(tmpdir_path, args)
        bridge.wait_connected(len(devices.names))

        # Every device's two instances, each its own retained message, INIT as it was sent.
        expected = {"qoru/%s/tns1:Device/Trigger/Relay/RelayToken=%d" % (name, token): name
                    for name in devices.names for token in (0, 1)}
        snapshot = {}
        wait_until(lambda: snapshot.update(retained_snapshot(broker, tmpdir_path, "first", len(expected)))
                   or set(snapshot) == set(expected), "every retained state: %s" % snapshot)
        for topic, payload in snapshot.items():
            message = json.loads(payload)
            assert message["deviceId"] == expected[topic] and message["property"] == "INIT", payload

        # A state that changes replaces its retained message; one that is deleted removes it.
        first = devices.names[0]
        devices.daemons[first].send_events(relay_state(0, "inactive"), relay_state(1, "inactive", deleted=True))
        gone = "qoru/%s/tns1:Device/Trigger/Relay/RelayToken=1" % first
        changed = "qoru/%s/tns1:Device/Trigger/Relay/RelayToken=0" % first

        def updated():
            now = retained_snapshot(broker, tmpdir_path, "second", len(expected) - 1)
            return gone not in now and len(now) == len(expected) - 1 and '"CHANGED"' in now.get(changed, "")
        wait_until(updated, "the deleted state to leave and the changed one to replace its INIT")
        assert bridge.stop() == 0, bridge.log()
    finally:
        devices.close()
        broker.stop()


class NatsCluster:
    """Three nats-server nodes on loopback, routed to each other, each with JetStream and an MQTT
    listener (NATS speaks MQTT 3.1.1: the bridge falls back to it)."""

    def __init__(self, tmpdir, nodes=3):
        self.ports = [{"client": free_port(), "cluster": free_port(), "mqtt": free_port()} for _ in range(nodes)]
        routes = ", ".join("nats-route://127.0.0.1:%d" % p["cluster"] for p in self.ports)
        self.procs = []
        self.log = open(os.path.join(tmpdir, "nats.log"), "ab")
        for i, p in enumerate(self.ports):
            conf = os.path.join(tmpdir, "nats%d.conf" % i)
            with open(conf, "w") as f:
                f.write('server_name: n%d\nlisten: 127.0.0.1:%d\njetstream { store_dir: "%s/js%d" }\n'
                        "cluster { name: qoru, listen: 127.0.0.1:%d, routes: [%s] }\nmqtt { listen: 127.0.0.1:%d }\n"
                        % (i, p["client"], tmpdir, i, p["cluster"], routes, p["mqtt"]))
            self.procs.append(subprocess.Popen(["nats-server", "-c", conf], stdout=self.log, stderr=self.log))

    def url(self, i):
        return "mqtt://127.0.0.1:%d" % self.ports[i]["mqtt"]

    def wait_ready(self, tmpdir):
        """Until a QoS 1 message published on the first node reaches a subscriber on the last:
        JetStream's cluster elects its leaders first."""
        def round_trip():
            sub = subprocess.Popen(["mosquitto_sub", "-p", str(self.ports[-1]["mqtt"]), "-h", "127.0.0.1", "-V",
                                    "mqttv311", "-t", "ready", "-q", "1", "-C", "1", "-W", "3"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            end = time.monotonic() + 3
            while sub.poll() is None and time.monotonic() < end:
                self.publish(0, "ready", "1")
                time.sleep(0.1)
            return sub.wait(timeout=DEADLINE) == 0
        wait_until(round_trip, "the NATS cluster to carry a message", DEADLINE * 4)

    def publish(self, node, topic, message):
        """One QoS 1 message over MQTT on `node`."""
        subprocess.run(["mosquitto_pub", "-p", str(self.ports[node]["mqtt"]), "-h", "127.0.0.1", "-V", "mqttv311",
                        "-t", topic, "-q", "1", "-m", message], capture_output=True, timeout=DEADLINE)

    def stop(self, i):
        if self.procs[i].poll() is None:
            self.procs[i].terminate()
            self.procs[i].wait(timeout=DEADLINE)

    def log_tail(self, size=3000):
        """The end of the nodes' log, without the retries of the routes to a stopped node (one a
        second per node left: they would fill it)."""
        self.log.flush()
        with open(self.log.name, "rb") as log:
            lines = [line for line in log.read().decode(errors="replace").splitlines(True)
                     if "Error trying to connect to route" not in line]
        return "".join(lines)[-size:]

    def close(self):
        for i in range(len(self.procs)):
            self.stop(i)
        self.log.close()


class NatsWitness:
    """A core NATS subscriber on one node to all that the bridge publishes (MQTT's `qoru/...` is
    NATS's `qoru....`). It needs no JetStream: an MQTT subscriber with a session does, and under load
    a node may time out creating its consumer while the leaders move after a node stops, refuse its
    subscription and count nothing for a minute or more. lines() has the form of Subscriber's."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.sock.settimeout(None)
        self.lock = threading.Lock()
        self.got = []
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"headers":false}\r\nSUB qoru.> 1\r\n')
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            while True:
                end = buf.find(b"\r\n")
                if end < 0:
                    break
                line = buf[:end].split()
                if line and line[0] == b"MSG":
                    size = int(line[-1])
                    if len(buf) < end + 2 + size + 2:
                        break
                    with self.lock:
                        self.got.append([line[1].decode(), "0", buf[end + 2:end + 2 + size].decode()])
                    buf = buf[end + 2 + size + 2:]
                    continue
                if line and line[0] == b"PING":
                    self.sock.sendall(b"PONG\r\n")
                buf = buf[end + 2:]

    def lines(self):
        with self.lock:
            return list(self.got)

    def wait_routed(self, cluster, nodes):
        """Until a message published over MQTT on each of `nodes` reaches it: the subscription's
        interest has then reached those nodes."""
        for node in nodes:
            def arrived():
                cluster.publish(node, "qoru/ready", '{"node": %d}' % node)
                time.sleep(0.1)
                return any(payload == '{"node": %d}' % node for _, _, payload in self.lines())
            wait_until(arrived, "the witness's subscription on node %d" % node)

    def stop(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.reader.join(timeout=DEADLINE)


def test_cluster_node_stops_without_loss(tmpdir_path):
    cluster = NatsCluster(tmpdir_path)
    devices = None
    counter = None
    feeder = None
    try:
        cluster.wait_ready(tmpdir_path)
        devices = Devices(tmpdir_path, 3)
        # The node that counts is one that stays up; the bridge starts on the first and moves to another.
        counter = NatsWitness(cluster.ports[2]["client"])
        counter.wait_routed(cluster, (0, 1))
        state = os.path.join(tmpdir_path, "bridge.state")
        args = ["--state-file", state]
        for i in range(3):
            args += ["--broker", cluster.url(i)]
        for name in devices.names:
            args += ["--device", "%s=unix:%s:/ws" % (name, devices.socket_path(name))]
        bridge = Bridge(tmpdir_path, args)
        bridge.wait_connected(len(devices.names))
        broker_line, _ = bridge.status(len(devices.names))
        assert cluster.url(0) in broker_line and "3.1.1" in broker_line, broker_line

        feeder = threading.Thread(target=devices.feed, daemon=True)
        feeder.start()
        wait_until(lambda: len(received(counter)) >= len(devices.names) * RATE, "events through the cluster")
        # The node the bridge uses goes: it moves on to another and sends again what was unacknowledged.
        cluster.stop(0)
        def moved():
            broker_line = bridge.status(len(devices.names))[0]
            return broker_line != "broker: down" and cluster.url(0) not in broker_line
        wait_until(moved, "the bridge on another node")
        # JetStream elects new leaders for what the stopped node led; until then the nodes left may
        # refuse or drop MQTT connections, and the bridge comes back with its back-off. Generous: the
        # suite runs in parallel.
        seen = len(received(counter))
        wait_until(lambda: len(received(counter)) >= seen + len(devices.names) * RATE,
                   lambda: "events after the move: " + bridge.log()[-2000:] + "\nnats: " + cluster.log_tail(),
                   DEADLINE * 12)
        devices.running = False
        feeder.join(timeout=DEADLINE)

        sent = {name: list(ns) for name, ns in devices.sent.items()}

        def complete():
            got = {(d, n) for d, n, _ in received(counter)}
            return all((name, n) in got for name, ns in sent.items() for n in ns)
        def missing():
            got = {(d, n) for d, n, _ in received(counter)}
            return sorted((name, n) for name, ns in sent.items() for n in ns if (name, n) not in got)
        wait_until(complete, lambda: "every event through the cluster: missing %s\n%s\nnats: %s"
                   % (missing()[:20], bridge.log()[-2000:], cluster.log_tail()), DEADLINE * 3)
        assert bridge.stop() == 0, bridge.log()
        got = received(counter)
        doubles = len(got) - len({(d, e) for d, _, e in got})
        print("%d events through the cluster, %d doubles across the node's stop" % (len(got), doubles))
    finally:
        if devices:
            devices.running = False
            if feeder:
                feeder.join(timeout=DEADLINE)
        if counter:
            counter.stop()
        if devices:
            devices.close()
        cluster.close()


def test_a_full_device_stops_being_read_until_the_broker_catches_up(tmpdir_path):
    broker = Mosquitto(tmpdir_path)
    devices = Devices(tmpdir_path, 1)
    name = devices.names[0]
    try:
        state = os.path.join(tmpdir_path, "bridge.state")
        bridge = Bridge(tmpdir_path, ["--broker", broker.url, "--state-file", state, "--max-inflight", "5",
                                      "--max-queued", "20", "--device", "%s=unix:%s:/ws" % (name, devices.socket_path(name))])
        bridge.wait_connected(1)
        broker.stop()
        wait_until(lambda: bridge.status(1)[0] == "broker: down", "the bridge to see the broker go")
        # More than the device may hold: the bridge closes the device rather than queue without end.
        devices.daemons[name].send_events(*[count_event(n) for n in range(1, 101)])
        wait_until(lambda: ": paused," in bridge.status(1)[1][name], "the device to be paused")
        held = int(bridge.status(1)[1][name].split("held ")[1].split(",")[0])
        assert held <= 25, bridge.status(1)[1][name]

        broker.start()
        bridge.wait_connected(1)
        counter = Subscriber(broker, tmpdir_path, "after")
        try:
            wait_until(lambda: "broker: mqtt" in bridge.status(1)[0], "the broker back")
            devices.daemons[name].send_events(count_event(1000))
            wait_until(lambda: any(n == 1000 for _, n, _ in received(counter)), "events after the pause")
        finally:
            counter.stop()
        assert bridge.stop() == 0, bridge.log()
        assert "not reading until half of them are acknowledged" in bridge.log()
    finally:
        devices.close()
        broker.stop()


def test_a_message_the_broker_can_never_take_does_not_stall_its_device(tmpdir_path):
    # Over MQTT 5 the broker announces its maximum packet size and libmosquitto refuses a larger
    # publish before it is sent; libmosquitto also refuses a topic with a control character. Both
    # would fail again on every try: the device's later events must still come.
    broker = Mosquitto(tmpdir_path, "max_packet_size 2000\n")
    devices = Devices(tmpdir_path, 1)
    name = devices.names[0]
    counter = Subscriber(broker, tmpdir_path, "counter")
    try:
        state = os.path.join(tmpdir_path, "bridge.state")
        bridge = Bridge(tmpdir_path, ["--broker", broker.url, "--state-file", state,
                                      "--device", "%s=unix:%s:/ws" % (name, devices.socket_path(name))])
        bridge.wait_connected(1)
        too_large = count_event(1)
        too_large["keys"].append({"name": "padding", "value": "x" * 4000, "tags": ["onvif-data"]})
        devices.daemons[name].send_events(too_large, relay_state("a\tb", "active"), count_event(2))
        wait_until(lambda: [n for _, n, _ in received(counter)] == [2], "the event after the refused one")
        topics = [topic for topic, _, _ in counter.lines()]
        assert "qoru/%s/tns1:Device/Trigger/Relay/RelayToken=a%%09b" % name in topics, topics
        assert bridge.stop() == 0, bridge.log()
        assert "the broker refused a publish of device %s" % name in bridge.log()
    finally:
        counter.stop()
        devices.close()
        broker.stop()


def test_sighup_starts_stops_and_restarts_devices(tmpdir_path):
    broker = Mosquitto(tmpdir_path)
    devices = Devices(tmpdir_path, 3)
    a, b, c = devices.names
    config = os.path.join(tmpdir_path, "bridge.conf")

    def write(entries):
        with open(config, "w") as f:
            f.write("[bridge]\nstate-file=%s/bridge.state\n[broker]\nurls=%s\n"
                    % (tmpdir_path, broker.url))
            for name, path in entries:
                f.write("[device %s]\nurl=unix:%s:/ws\n" % (name, path))
    try:
        write([(a, devices.socket_path(a)), (b, devices.socket_path(b))])
        bridge = Bridge(tmpdir_path, ["--config", config])
        bridge.wait_connected(2)
        # b removed, c added, a changed (now through its relay).
        write([(a, devices.relay_path(a)), (c, devices.socket_path(c))])
        bridge.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: set(bridge.status(2)[1]) == {a, c}, "the new device list")
        bridge.wait_connected(2)
        log = bridge.log()
        assert "device %s changed: restarting" % a in log and "device %s removed" % b in log, log
        assert "device %s started" % c in log, log
        assert len(devices.relays[a].connections) == 2, "the changed device's new URL is used"

        # A file that does not load keeps the devices as they are.
        with open(config, "w") as f:
            f.write("[broker\n")
        bridge.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: "reload failed" in bridge.log(), "the refused reload")
        assert set(bridge.status(2)[1]) == {a, c}
        assert bridge.stop() == 0, bridge.log()
    finally:
        devices.close()
        broker.stop()


@pytest.mark.parametrize("trusted", [True, False], ids=["broker's CA given", "system CAs only"])
def test_mqtts_takes_only_a_broker_its_cafile_vouches_for(tmpdir_path, certificate, trusted):
    cert, key = certificate
    os.chmod(key, 0o644)  # Mosquitto run as root reads it as user "mosquitto"
    broker = Mosquitto(tmpdir_path)
    tls_port = free_port()
    with open(broker.conf, "a") as f:
        f.write("listener %d 127.0.0.1\ncertfile %s\nkeyfile %s\n" % (tls_port, cert, key))
    broker.stop()
    broker.start()
    devices = Devices(tmpdir_path, 1)
    name = devices.names[0]
    counter = Subscriber(broker, tmpdir_path, "tls-counter")
    try:
        config = os.path.join(tmpdir_path, "bridge.conf")
        with open(config, "w") as f:
            f.write("[bridge]\nstate-file=%s/state\n[broker]\nurls=mqtts://127.0.0.1:%d\n%s[device %s]\n"
                    "url=unix:%s:/ws\n" % (tmpdir_path, tls_port, "cafile=%s\n" % cert if trusted else "", name,
                                           devices.socket_path(name)))
        bridge = Bridge(tmpdir_path, ["--config", config])
        if trusted:
            bridge.wait_connected(1)
            devices.daemons[name].send_events(count_event(1))
            wait_until(lambda: [n for _, n, _ in received(counter)] == [1], "the event over TLS")
        else:
            wait_until(lambda: "A TLS error occurred" in bridge.log(), "the refused certificate")
            assert "connected to" not in bridge.log()
        assert bridge.stop() == 0, bridge.log()
    finally:
        counter.stop()
        devices.close()
        broker.stop()
