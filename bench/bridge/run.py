#!/usr/bin/python3
"""make bench-bridge: one `qoru bridge` carrying 200 qorud devices (Unix sockets, simulated events
at a fixed rate each) into Mosquitto, with one subscriber to everything. Prints the bridge's CPU
time per event and its RSS beside Mosquitto's CPU time per message, all read from /proc."""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fanout"))
from run import cpu_seconds, status_kib as memory_kib  # noqa: E402  (the fan-out benchmark's helpers)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, deadline=60):
    end = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > end:
            sys.exit("timed out waiting for " + what)
        time.sleep(0.05)


def published(bridge, lines_file, devices):
    """The sum of every device's published count, from one SIGUSR1 status block."""
    before = os.path.getsize(lines_file)
    bridge.send_signal(signal.SIGUSR1)

    def block():
        with open(lines_file) as f:
            f.seek(before)
            return f.read().splitlines()
    wait_for(lambda: len(block()) >= devices + 1, "a status block")
    return sum(int(line.split("published ")[1].split(",")[0]) for line in block()[1:devices + 1])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build")
    parser.add_argument("--devices", type=int, default=200)
    parser.add_argument("--rate", type=int, default=5, help="events per second of each device")
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()
    qorud = os.path.join(args.build, "qorud")
    qoru = os.path.join(args.build, "qoru")

    with tempfile.TemporaryDirectory(prefix="bench-bridge-") as tmp:
        procs = []
        try:
            port = free_port()
            conf = os.path.join(tmp, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n" % port)
            broker = subprocess.Popen(["mosquitto", "-c", conf], stderr=subprocess.DEVNULL)
            procs.append(broker)
            subscriber = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", "qoru/#", "-q", "1"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(subscriber)
            device_args = []
            for i in range(args.devices):
                path = os.path.join(tmp, "d%03d.sock" % i)
                procs.append(subprocess.Popen([qorud, "--listen", path, "--event-ids", "--simulate", str(args.rate)],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                device_args += ["--device", "d%03d=unix:%s:/ws" % (i, path)]
            wait_for(lambda: all(os.path.exists(os.path.join(tmp, "d%03d.sock" % i)) for i in range(args.devices)),
                     "the devices to listen")
            status = os.path.join(tmp, "status")
            with open(status, "w") as out:
                bridge = subprocess.Popen([qoru, "bridge", "--broker", "mqtt://127.0.0.1:%d" % port, "--state-file",
                                           os.path.join(tmp, "state"), *device_args], stdout=out,
                                          stderr=open(os.path.join(tmp, "bridge.log"), "w"))
            procs.append(bridge)
            log = os.path.join(tmp, "bridge.log")
            wait_for(lambda: "connected to" in open(log).read(), "the bridge")
            wait_for(lambda: published(bridge, status, args.devices) > args.devices * args.rate, "the first events")

            start_events = published(bridge, status, args.devices)
            start_bridge, start_broker = cpu_seconds(bridge.pid), cpu_seconds(broker.pid)
            start = time.monotonic()
            if os.environ.get("BENCH_WRAP"):
                # A profiler over the measured interval, e.g. BENCH_WRAP="perf record -g -o /tmp/bridge.perf".
                subprocess.run(os.environ["BENCH_WRAP"].split() + ["-p", str(bridge.pid), "--",
                                "sleep", str(args.seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            else:
                time.sleep(args.seconds)  # the measured interval
            events = published(bridge, status, args.devices) - start_events
            elapsed = time.monotonic() - start
            bridge_cpu = cpu_seconds(bridge.pid) - start_bridge
            broker_cpu = cpu_seconds(broker.pid) - start_broker
            rss, hwm = memory_kib(bridge.pid, "VmRSS"), memory_kib(bridge.pid, "VmHWM")

            print("| devices | events/s offered | events/s carried | bridge CPU/event | broker CPU/message "
                  "| bridge CPU | bridge RSS (peak) |")
            print("|---|---|---|---|---|---|---|")
            print("| %d | %d | %.0f | %.1f µs | %.1f µs | %.1f%% of a core | %.1f MiB (%.1f MiB) |"
                  % (args.devices, args.devices * args.rate, events / elapsed, bridge_cpu / events * 1e6,
                     broker_cpu / events * 1e6, bridge_cpu / elapsed * 100, rss / 1024, hwm / 1024))
            if bridge_cpu > broker_cpu:
                print("note: the bridge used more CPU per event than the broker per message")
        finally:
            for proc in reversed(procs):
                if proc.poll() is None:
                    proc.terminate()
            for proc in procs:
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()


if __name__ == "__main__":
    main()
