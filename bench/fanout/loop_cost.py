#!/usr/bin/python3
"""What one turn of qorud's main loop costs beside the number of connections.

For each N: qorud on two cores, N idle subscribers of one topic (bench/fanout/fanout_client, ten
processes), then events injected as fast as qorud takes them. Printed per case, one JSON line:
idle memory per connection (VmRSS with the subscribers, less before them, over N), deliveries/s,
qorud's CPU per delivery, and with --probe what build/bench/loop_probe.so counts on the main
thread (turns, descriptors per poll, time in poll and between polls, the sources attached by
name) while idle and during the flow. With --perf DIR, a `perf record -g` of qorud during the flow.

Usage: bench/fanout/loop_cost.py [--build DIR] [--sizes 1000,10000] [--tls] [--probe] [--perf DIR]
       [--events-per-million N] [--window S] [--idle-only] [--callgrind DIR] [--perf-stat EVENTS]
       [--qorud-args "..."]
"""
import argparse
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  the fan-out benchmark's helpers

cpu_seconds, rss_kib, Sampler = run.cpu_seconds, run.rss_kib, run.Sampler


def read_probe(path):
    if not os.path.exists(path):
        return []
    with open(path) as lines:
        return [json.loads(line) for line in lines if line.strip()]


def probe_window(pid, path, seconds):
    """The probe's figures over the next `seconds`."""
    os.kill(pid, signal.SIGUSR2)
    time.sleep(seconds)
    before = len(read_probe(path))
    os.kill(pid, signal.SIGUSR2)
    deadline = time.monotonic() + 5
    while len(read_probe(path)) <= before and time.monotonic() < deadline:
        time.sleep(0.05)
    return read_probe(path)[-1]


def measure(args, build, certs, subscribers, tls):
    events = max(50, int(args.events_per_million * 1e6 / subscribers))
    directory = tempfile.mkdtemp(prefix="qoru-loopcost-")
    probe_out = os.path.join(directory, "probe.jsonl")
    env = dict(os.environ)
    if args.probe:
        env["LD_PRELOAD"] = f"{build}/bench/loop_probe.so"
        env["QORU_LOOP_PROBE_OUT"] = probe_out
    wrap = []
    if args.callgrind:
        os.makedirs(args.callgrind, exist_ok=True)
        callgrind_out = os.path.join(os.path.abspath(args.callgrind), f"callgrind-{'wss' if tls else 'ws'}-{subscribers}.out")
        wrap = ["valgrind", "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={callgrind_out}"]
    command = wrap + [f"{build}/qorud", "--listen", f"{'wss' if tls else 'ws'}://127.0.0.1:0", "--simulate", "0",
               "--events", "-"] + shlex.split(args.qorud_args)
    if tls:
        command += ["--cert", certs[0], "--key", certs[1]]
    server = run.Qorud.__new__(run.Qorud)
    server.process = subprocess.Popen(run.pinned(run.SERVER_CORES, command), stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                      preexec_fn=run.raise_fd_limit, env=env)
    server.url = server.process.stdout.readline().split()[-1]
    pid = server.process.pid
    figures = {"transport": "wss" if tls else "ws", "N": subscribers, "events": events}
    try:
        time.sleep(0.3)
        base_rss = rss_kib(pid)
        per_process = subscribers // run.PROCESSES
        clients = [subprocess.Popen(run.pinned(run.CLIENT_CORES, [f"{build}/bench/fanout_client", "subscribe",
                                                                  "--url", server.url, "--mode", "qoru",
                                                                  "--connections", str(per_process),
                                                                  "--expect", str(events), "--idle-ms", "8000"]),
                                    stdout=subprocess.PIPE, text=True, preexec_fn=run.raise_fd_limit)
                   for _ in range(run.PROCESSES)]
        for client in clients:
            if client.stdout.readline().strip() != "ready":
                raise RuntimeError("a subscriber did not get ready")
        time.sleep(1.0)
        figures["idle_kib_per_connection"] = round((rss_kib(pid) - base_rss) / subscribers, 2)
        if args.probe:
            figures["idle_loop"] = probe_window(pid, probe_out, 2.0)
        if args.idle_only:
            for client in clients:
                client.kill()
                client.wait()
            return figures
        if args.callgrind:
            subprocess.run(["callgrind_control", "-i", "on", str(pid)], check=True, capture_output=True)
        sampler = Sampler(pid)
        sampler.start()
        injected_at = time.monotonic_ns() // 1000
        injector = server.inject(build, events, 0)
        perf = None
        if args.perf:
            os.makedirs(args.perf, exist_ok=True)
            out = os.path.join(args.perf, f"perf-{figures['transport']}-{subscribers}.data")
            perf = subprocess.Popen(["perf", "record", "-g", "-F", "2000", "-p", str(pid), "-o", out, "--", "sleep",
                                     str(args.window)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            figures["perf"] = out
        counting = None
        if args.perf_stat:
            # Counted over the whole flow, stopped once the last subscriber has its events.
            stat_out = os.path.join(directory, "perf-stat.csv")
            counting = subprocess.Popen(["perf", "stat", "-x", ",", "-o", stat_out, "-e", args.perf_stat, "-p", str(pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if args.probe:
            time.sleep(0.2)
            figures["flow_loop"] = probe_window(pid, probe_out, args.window)
        results = [json.loads(client.stdout.readline()) for client in clients]
        injector.wait()
        for client in clients:
            client.wait()
        if perf:
            perf.wait()
        if counting:
            counting.send_signal(signal.SIGINT)
            counting.wait()
        sampler.done = True
        sampler.join()
        if args.callgrind:
            subprocess.run(["callgrind_control", "-i", "off", str(pid)], check=True, capture_output=True)
        deliveries = sum(r["deliveries"] for r in results)
        first = min(r["first"] for r in results if r["first"]) if deliveries else 0
        last = max(r["last"] for r in results) if deliveries else 0
        cpu = sampler.at(last) - sampler.at(injected_at)
        if counting:
            with open(stat_out) as counts:
                for line in counts:
                    fields = line.strip().split(",")
                    if len(fields) > 2 and fields[0].replace(".", "").isdigit() and deliveries:
                        figures[fields[2] + "_per_delivery"] = round(float(fields[0]) / deliveries, 4)
        figures.update({
            "deliveries": deliveries,
            "delivered_pct": round(100.0 * deliveries / (events * per_process * run.PROCESSES), 1),
            "deliveries_per_s": round(deliveries / ((last - first) / 1e6)) if last > first else 0,
            "cpu_us_per_delivery": round(cpu * 1e6 / deliveries, 2) if deliveries else None,
            "cpu_cores_busy": round(cpu / ((last - injected_at) / 1e6), 2) if last > injected_at else None,
        })
    finally:
        server.stop()
    if args.callgrind and figures.get("deliveries"):
        with open(callgrind_out) as dump:
            totals = re.search(r"^totals: (\d+)", dump.read(), re.M)
        figures["instructions_per_delivery"] = round(int(totals.group(1)) / figures["deliveries"])
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--tls", action="store_true", help="over wss instead of ws")
    parser.add_argument("--probe", action="store_true", help="preload build/bench/loop_probe.so into qorud")
    parser.add_argument("--perf", help="directory for a perf record of each case")
    parser.add_argument("--events-per-million", type=float, default=4.0,
                        help="deliveries per case, in millions (events = this / N)")
    parser.add_argument("--perf-stat", help="perf events counted over the flow, per delivery "
                        "(e.g. syscalls:sys_enter_sendto,context-switches)")
    parser.add_argument("--window", type=float, default=2.0, help="seconds of the probe's and perf's window")
    parser.add_argument("--idle-only", action="store_true", help="idle memory and loop only, no events")
    parser.add_argument("--callgrind", help="directory: qorud under callgrind, instructions per delivery")
    parser.add_argument("--qorud-args", default="", help="more options for qorud")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    directory = tempfile.mkdtemp(prefix="qoru-loopcost-certs-")
    certs = (os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem"))
    if args.tls:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", certs[1], "-out",
                        certs[0], "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    for size in (int(s) for s in args.sizes.split(",")):
        print(json.dumps(measure(args, build, certs, size, args.tls)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
