#!/usr/bin/python3
"""The fan-out benchmark: qorud and Mosquitto side by side with the same subscribers.

Each server runs on two cores of its own; the subscribers are bench/fanout/fanout_client processes
(an epoll loop each, ten of them) on other cores, all subscribed to one topic; events of 301-byte
notifications are injected on qorud's event input and published to Mosquitto at QoS 0 over plain
MQTT. Printed: deliveries/s, delivered %, p50/p99 latency from injection to receipt and the
server's peak RSS, for N=100 and N=1,000 subscribers over ws and wss, with the ratio
qorud/Mosquitto of the same run; latency at fixed rates, with the median of each event's first
receipt by any subscriber (what a server takes before its first write), in alternating rounds with
medians, and what waking a thread that slept since the last event costs on the servers' cores; a
fixed offered rate of three times Mosquitto's maximum with a busy default-priority source on
qorud's loop; and qorud with its limits turned off, for what they cost. With --cases scale (not
among the defaults, it takes some minutes): N=1,000, 5,000 and 10,000 over ws and wss, each server's
deliveries/s, CPU per delivery (from /proc) and idle memory per connection.

Usage: bench/fanout/run.py [--build DIR] [--quick] [--cases LIST] [--repeat N]
"""
import argparse
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SERVER_CORES = "0,1"
CLIENT_CORES = "2-11"
INJECTOR_CORES = "12"
PROCESSES = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def pinned(cores, command):
    return ["taskset", "-c", cores] + command


def wait_for_port(port, deadline=10):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """The user and system CPU time of process `pid` and all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def status_kib(pid, key):
    """A KiB field of /proc/PID/status ("VmRSS", "VmHWM"), 0 when it has none."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


class Sampler(threading.Thread):
    """A process's CPU seconds every 20 ms, with the monotonic time in µs (the clients' clock)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.done = pid, [], False

    def run(self):
        while not self.done:
            self.samples.append((time.monotonic_ns() // 1000, cpu_seconds(self.pid)))
            time.sleep(0.02)

    def at(self, when):
        return min(self.samples, key=lambda sample: abs(sample[0] - when))[1]


def peak_rss_kib(pid):
    return status_kib(pid, "VmHWM")


class Server:
    """A server process of a run; `stop` ends it and gives its peak RSS in KiB."""

    def stop(self):
        rss = peak_rss_kib(self.process.pid)
        self.cpu = cpu_seconds(self.process.pid)
        self.process.terminate()
        self.process.wait(10)
        return rss


class Qorud(Server):
    name = "qorud"
    mode = "qoru"

    def __init__(self, build, tls, certs, extra=()):
        scheme = "wss" if tls else "ws"
        command = [f"{build}/qorud", "--listen", f"{scheme}://127.0.0.1:0", "--simulate", "0", "--events", "-"]
        if tls:
            command += ["--cert", certs[0], "--key", certs[1]]
        command += list(extra)
        self.process = subprocess.Popen(pinned(SERVER_CORES, command), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        preexec_fn=raise_fd_limit)
        self.url = self.process.stdout.readline().split()[-1]

    def inject(self, build, events, rate):
        return subprocess.Popen(pinned(INJECTOR_CORES, [f"{build}/bench/fanout_client", "inject", "--mode", "qoru",
                                                        "--events", str(events), "--rate", str(rate)]),
                                stdout=self.process.stdin)


class Mosquitto(Server):
    name = "mosquitto"
    mode = "mqtt"

    def __init__(self, build, tls, certs, directory):
        self.mqtt_port, ws_port = free_port(), free_port()
        config = os.path.join(directory, "mosquitto.conf")
        with open(config, "w") as out:
            out.write(f"listener {self.mqtt_port} 127.0.0.1\nprotocol mqtt\n")
            out.write(f"listener {ws_port} 127.0.0.1\nprotocol websockets\n")
            if tls:
                out.write(f"certfile {certs[0]}\nkeyfile {certs[1]}\n")
            out.write("allow_anonymous true\nlog_type none\n")
        self.process = subprocess.Popen(pinned(SERVER_CORES, ["mosquitto", "-c", config]),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=raise_fd_limit)
        wait_for_port(ws_port)
        wait_for_port(self.mqtt_port)
        self.url = f"{'wss' if tls else 'ws'}://127.0.0.1:{ws_port}/mqtt"

    def inject(self, build, events, rate):
        return subprocess.Popen(pinned(INJECTOR_CORES, [f"{build}/bench/fanout_client", "inject", "--mode", "mqtt",
                                                        "--events", str(events), "--rate", str(rate),
                                                        "--port", str(self.mqtt_port)]))


def percentile(histogram, sub_buckets, fraction):
    total = sum(histogram)
    if not total:
        return float("nan")
    wanted = fraction * total
    seen = 0
    for bucket, count in enumerate(histogram):
        seen += count
        if seen >= wanted:
            return 2 ** ((bucket + 1) / sub_buckets)  # the bucket's upper edge, in µs
    return float("nan")


def run_case(build, server, subscribers, events, rate):
    """Subscribes, injects, waits; returns the figures of one run."""
    per_process = subscribers // PROCESSES
    clients = [subprocess.Popen(pinned(CLIENT_CORES, [f"{build}/bench/fanout_client", "subscribe", "--url", server.url,
                                                      "--mode", server.mode, "--connections", str(per_process),
                                                      "--expect", str(events), "--idle-ms", "3000"]
                                                     + (["--firsts"] if rate else [])),
                                stdout=subprocess.PIPE, text=True, preexec_fn=raise_fd_limit)
               for _ in range(PROCESSES)]
    for client in clients:
        line = client.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"a subscriber of {server.name} did not get ready")
    injected_at = time.monotonic_ns() // 1000
    injector = server.inject(build, events, rate)
    results = [json.loads(client.stdout.readline()) for client in clients]
    injector.wait()
    for client in clients:
        client.wait()
    deliveries = sum(r["deliveries"] for r in results)
    first = min(r["first"] for r in results if r["first"]) if deliveries else 0
    last = max(r["last"] for r in results) if deliveries else 0
    histogram = [sum(values) for values in zip(*(r["hist"] for r in results))]
    sub_buckets = results[0]["subBuckets"]
    # Each event's first receipt by any subscriber: what the server takes before its first write.
    firsts = {}
    for r in results:
        for sent, latency in r["firsts"]:
            firsts[sent] = min(firsts.get(sent, latency), latency)
    ordered = sorted(firsts.values())
    return {
        "first_p50": ordered[len(ordered) // 2] if ordered else float("nan"),
        "deliveries": deliveries,
        "rate": deliveries / ((last - first) / 1e6) if last > first else 0.0,
        "delivered": 100.0 * deliveries / (events * per_process * PROCESSES),
        "p50": percentile(histogram, sub_buckets, 0.50),
        "p99": percentile(histogram, sub_buckets, 0.99),
        "done_after": (last - injected_at) / 1e6 if deliveries else float("nan"),
    }


def measure(build, kind, tls, certs, directory, subscribers, events, rate=0, extra=()):
    server = Qorud(build, tls, certs, extra) if kind == "qorud" else Mosquitto(build, tls, certs, directory)
    try:
        figures = run_case(build, server, subscribers, events, rate)
    finally:
        figures_rss = server.stop()
    figures["rss"] = figures_rss / 1024.0
    figures["cpu_us_per_delivery"] = 1e6 * server.cpu / figures["deliveries"] if figures["deliveries"] else float("nan")
    return figures


def measure_scale(build, kind, tls, certs, directory, subscribers, deliveries):
    """One server with `subscribers` idle subscribers, then about `deliveries` deliveries as fast
    as it takes them: idle KiB per connection (VmRSS with the subscribers less before them, over
    N), deliveries/s and the server's CPU µs per delivery (utime + stime over the flow)."""
    events = max(20, deliveries // subscribers)
    # Every subscriber connects from 127.0.0.1: one peer, which max-connections-per-peer would stop.
    server = (Qorud(build, tls, certs, ["--max-connections-per-peer", "0"]) if kind == "qorud"
              else Mosquitto(build, tls, certs, directory))
    pid = server.process.pid
    try:
        time.sleep(0.3)
        base_rss = rss_kib(pid)
        per_process = subscribers // PROCESSES
        clients = [subprocess.Popen(pinned(CLIENT_CORES, [f"{build}/bench/fanout_client", "subscribe", "--url",
                                                          server.url, "--mode", server.mode, "--connections",
                                                          str(per_process), "--expect", str(events), "--idle-ms",
                                                          "8000"]),
                                    stdout=subprocess.PIPE, text=True, preexec_fn=raise_fd_limit)
                   for _ in range(PROCESSES)]
        for client in clients:
            if client.stdout.readline().strip() != "ready":
                raise RuntimeError(f"a subscriber of {server.name} did not get ready")
        time.sleep(1.0)
        idle_kib = (rss_kib(pid) - base_rss) / subscribers
        sampler = Sampler(pid)
        sampler.start()
        injected_at = time.monotonic_ns() // 1000
        injector = server.inject(build, events, 0)
        results = [json.loads(client.stdout.readline()) for client in clients]
        injector.wait()
        for client in clients:
            client.wait()
        sampler.done = True
        sampler.join()
    finally:
        server.stop()
    got = sum(r["deliveries"] for r in results)
    first = min((r["first"] for r in results if r["first"]), default=0)
    last = max(r["last"] for r in results)
    cpu = sampler.at(last) - sampler.at(injected_at)
    return {
        "rate": got / ((last - first) / 1e6) if last > first else 0.0,
        "delivered": 100.0 * got / (events * per_process * PROCESSES),
        "cpu_us": cpu * 1e6 / got if got else float("nan"),
        "idle_kib": idle_kib,
    }


def latency_text(figures):
    return f"{figures['p50'] / 1000:.2f} / {figures['p99'] / 1000:.2f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--quick", action="store_true", help="fewer events per run")
    parser.add_argument("--cases", default="saturation,latency,busy,limits",
                        help="which parts to run, of saturation, latency, busy, limits, state, replay, scale")
    parser.add_argument("--repeat", type=int, default=3, help="runs per case of the latency, limits and state comparisons (the median is shown)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    scale = 0.25 if args.quick else 1.0
    directory = tempfile.mkdtemp(prefix="qoru-bench-")
    # Mosquitto started as root reads its files as its own user.
    os.chmod(directory, 0o755)
    certs = (os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", certs[1], "-out", certs[0],
                    "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    os.chmod(certs[1], 0o644)
    machine = open("/proc/cpuinfo").read().split("model name")[1].split(":")[1].split("\n")[0].strip()
    print(f"# fan-out benchmark: {machine}, {os.cpu_count()} cores; servers on cores {SERVER_CORES}, "
          f"{PROCESSES} subscriber processes on cores {CLIENT_CORES}; 301-byte notifications\n")

    cases = set(args.cases.split(","))
    try:
      mosquitto_max = None
      if "saturation" in cases or "busy" in cases:
        print("| transport | N | server | deliveries/s | delivered | p50 / p99 latency | peak RSS | qorud/Mosquitto |")
        print("|---|---|---|---|---|---|---|---|")
        for tls in ((False, True) if "saturation" in cases else (False,)):
            sizes = ((100, int(20000 * scale)), (1000, int(2000 * scale))) if "saturation" in cases else ((100, int(20000 * scale)),)
            for subscribers, events in sizes:
                row = {}
                for kind in ("qorud", "mosquitto"):
                    row[kind] = measure(build, kind, tls, certs, directory, subscribers, events)
                if not tls and subscribers == 100:
                    mosquitto_max = row["mosquitto"]["rate"] / subscribers
                ratio = row["qorud"]["rate"] / row["mosquitto"]["rate"] if row["mosquitto"]["rate"] else float("nan")
                rss_ratio = row["qorud"]["rss"] / row["mosquitto"]["rss"]
                for kind in ("qorud", "mosquitto"):
                    f = row[kind]
                    compared = f"{ratio:.1f}x deliveries/s, {rss_ratio:.2f}x RSS" if kind == "qorud" else ""
                    print(f"| {'wss' if tls else 'ws'} | {subscribers} | {kind} | {f['rate'] / 1000:.0f} k "
                          f"| {f['delivered']:.1f}% | {latency_text(f)} | {f['rss']:.1f} MB | {compared} |")
                sys.stdout.flush()

      if "latency" in cases:
        # Alternating rounds, medians: one run of a few seconds moves by a fifth on a shared machine.
        print("\n| fixed rate, N=100, ws | server | delivered (lowest) | p50 / p99 latency | first receipt p50 |")
        print("|---|---|---|---|---|")
        for rate in (100, 500):
            runs = {"qorud": [], "mosquitto": []}
            for _ in range(args.repeat):
                for kind, figures in runs.items():
                    figures.append(measure(build, kind, False, certs, directory, 100, int(rate * 3 * max(scale, 0.5)), rate))
            for kind, figures in runs.items():
                f = {key: statistics.median(run[key] for run in figures) for key in ("p50", "p99", "first_p50")}
                delivered = min(run["delivered"] for run in figures)
                print(f"| {rate} events/s | {kind} | {delivered:.1f}% | {latency_text(f)} "
                      f"| {f['first_p50'] / 1000:.2f} ms |")
                sys.stdout.flush()
        # Every event goes from qorud's input on the main loop to the event system's dispatcher
        # thread and back to the main loop for the write; Mosquitto's stays on one thread. What one
        # hand-over to a thread that slept since the last event costs on these cores:
        for rate in (100, 500):
            wake = json.loads(subprocess.run(pinned(SERVER_CORES, [f"{build}/bench/fanout_client", "wake", "--gap-us",
                                                                   str(1000000 // rate)]),
                                             check=True, capture_output=True, text=True).stdout)
            print(f"- waking a thread that slept {1000 // rate} ms (one event every {1000 // rate} ms), "
                  f"on the servers' cores: p50 {wake['p50']} µs, p90 {wake['p90']} µs")

      if "busy" in cases:
        offered = int(3 * mosquitto_max)
        events = offered * 4
        f = measure(build, "qorud", False, certs, directory, 100, events, offered, ["--busy-loop"])
        print(f"\nqorud with a busy default-priority source, N=100, ws, {offered} events/s "
              f"(3x Mosquitto's {mosquitto_max:.0f}) for 4 s: {f['delivered']:.1f}% delivered, the last "
              f"{f['done_after']:.2f} s after the first was injected; p50 / p99 {latency_text(f)}")

      if "limits" in cases:
        # Alternating runs, medians: the difference sought is smaller than a shared machine's noise.
        off_args = ["--max-send-backlog", "0", "--max-message-size", "0", "--keepalive-interval", "0",
                    "--max-connections", "0", "--handshake-timeout", "0", "--max-filter-alternatives", "0"]
        on, off = [], []
        runs = max(3, args.repeat)
        for _ in range(runs):
            on.append(measure(build, "qorud", False, certs, directory, 100, int(20000 * scale))["rate"])
            off.append(measure(build, "qorud", False, certs, directory, 100, int(20000 * scale), extra=off_args)["rate"])
        on_rate, off_rate = sorted(on)[runs // 2], sorted(off)[runs // 2]
        # Each round's on against its own off, run next to it in time, is steadier than the rates.
        per_round = sorted(100.0 * (a - b) / b for a, b in zip(on, off))[runs // 2]
        print(f"qorud, N=100, ws, limits on / off (median of {runs} alternating runs): {on_rate / 1000:.0f} k / "
              f"{off_rate / 1000:.0f} k deliveries/s; on against off, per round (median): {per_round:+.1f}%")

      if "state" in cases:
        # Every injected event names a new relay instance (its RelayToken carries the time), so
        # with initial-state the store is full and drops its oldest instance on every event.
        print("\n| qorud options, ws | N | deliveries/s (median of %d) | delivered | against none, per round (median) |"
              % args.repeat)
        print("|---|---|---|---|---|")
        options = (("none", []), ("--event-ids", ["--event-ids"]), ("--initial-state", ["--initial-state"]),
                   ("--initial-state --event-ids", ["--initial-state", "--event-ids"]))
        for subscribers, events in ((100, int(20000 * scale)), (1000, int(4000 * scale))):
            # Interleaved, so that what else the machine does weighs on every option alike.
            runs = {name: [] for name, _ in options}
            for _ in range(args.repeat):
                for name, extra in options:
                    runs[name].append(measure(build, "qorud", False, certs, directory, subscribers, events, extra=extra))
            for name, _ in options:
                ordered = sorted(runs[name], key=lambda f: f["rate"])
                f = ordered[len(ordered) // 2]
                # Each round's runs are next to each other in time; their ratio is steadier than
                # the rates themselves on a shared machine.
                changes = sorted(100.0 * (mine["rate"] - none["rate"]) / none["rate"]
                                 for mine, none in zip(runs[name], runs["none"]))
                print(f"| {name} | {subscribers} | {f['rate'] / 1000:.0f} k | {f['delivered']:.1f}% "
                      f"| {changes[len(changes) // 2]:+.1f}% |")
                sys.stdout.flush()
      if "replay" in cases:
        # The replay store, on whenever event ids are, against event ids with the store off: the
        # server's CPU time per delivery (from /proc, whole run) is steadier than the wall rate.
        print("\n| --event-ids, ws | N | replay store | deliveries/s (median of %d) | server CPU µs per delivery "
              "(median) | peak RSS |" % args.repeat)
        print("|---|---|---|---|---|---|")
        stores = (("off", ["--event-ids", "--max-replay-events", "0"]), ("on", ["--event-ids"]))
        for subscribers, events in ((100, int(20000 * scale)), (1000, int(4000 * scale))):
            runs = {name: [] for name, _ in stores}
            for _ in range(args.repeat):
                for name, extra in stores:
                    runs[name].append(measure(build, "qorud", False, certs, directory, subscribers, events, extra=extra))
            for name, _ in stores:
                rate = statistics.median(f["rate"] for f in runs[name])
                cpu = statistics.median(f["cpu_us_per_delivery"] for f in runs[name])
                rss = statistics.median(f["rss"] for f in runs[name])
                print(f"| | {subscribers} | {name} | {rate / 1000:.0f} k | {cpu:.2f} | {rss:.1f} MB |")
      if "scale" in cases:
        # Many subscribers: what a delivery costs the server as N grows, and what an idle
        # connection holds. Mosquitto gets fewer deliveries, at its rate the same ones would take
        # minutes.
        print("\n| scale | N | server | deliveries/s | delivered | CPU per delivery | idle per connection "
              "| qorud/Mosquitto |")
        print("|---|---|---|---|---|---|---|---|")
        for tls in (False, True):
            for subscribers in (1000, 5000, 10000):
                row = {kind: measure_scale(build, kind, tls, certs, directory, subscribers, deliveries)
                       for kind, deliveries in (("qorud", int(4e6 * scale)), ("mosquitto", int(1e6 * scale)))}
                ratio = row["qorud"]["rate"] / row["mosquitto"]["rate"] if row["mosquitto"]["rate"] else float("nan")
                for kind in ("qorud", "mosquitto"):
                    f = row[kind]
                    compared = f"{ratio:.1f}x deliveries/s" if kind == "qorud" else ""
                    print(f"| {'wss' if tls else 'ws'} | {subscribers} | {kind} | {f['rate'] / 1000:.0f} k "
                          f"| {f['delivered']:.1f}% | {f['cpu_us']:.2f} µs | {f['idle_kib']:.1f} KiB | {compared} |")
                sys.stdout.flush()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
