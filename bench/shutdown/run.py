#!/usr/bin/python3
"""The shutdown benchmark: SIGTERM to qorud while a burst of events goes to many subscribed
clients. Printed: qorud's exit status, the time from the signal to its exit, its peak RSS, and the
close codes the clients saw (1001 for every one that the server could still reach).

The clients are tests/peers/ws_crowd.py processes (raw WebSocket clients in an epoll loop each).
The burst is qorud's --simulate at RATE events a second; the signal comes DELAY seconds after
every client has subscribed.

Usage: bench/shutdown/run.py [--build DIR] [--connections N] [--processes P] [--rate RATE]
                             [--delay S] [--rounds R]
"""
import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CROWD = os.path.join(ROOT, "tests", "peers", "ws_crowd.py")
# Exit within this, or the round counts as too slow.
EXIT_GOAL = 2.0


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    return 0


def one_round(args):
    # Every client connects from 127.0.0.1: one peer, which max-connections-per-peer would stop at
    # a quarter of the connections.
    qorud = subprocess.Popen([os.path.join(args.build, "qorud"), "--listen", "ws://127.0.0.1:0",
                              "--simulate", str(args.rate), "--max-connections-per-peer", "0",
                              "--max-connections", str(2 * args.connections)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = qorud.stdout.readline().decode()
    port = int(line.rsplit(":", 1)[1].split("/")[0])
    per = args.connections // args.processes
    crowds = [subprocess.Popen([sys.executable, CROWD, "--port", str(port), "--connections", str(per),
                                "--mode", "hold", "--deadline", "120"], stdout=subprocess.PIPE)
              for _ in range(args.processes)]
    try:
        ready = sum(json.loads(c.stdout.readline())["ready"] for c in crowds)
        # The burst goes on for a while before the signal (a measured pause, not a wait for a state).
        time.sleep(args.delay)
        rss = peak_rss_mib(qorud.pid)
        start = time.monotonic()
        qorud.send_signal(signal.SIGTERM)
        status = qorud.wait(30)
        took = time.monotonic() - start
        codes = {}
        for crowd in crowds:
            result = json.loads(crowd.communicate(timeout=120)[0].splitlines()[-1])
            for code, count in result["codes"].items():
                codes[code] = codes.get(code, 0) + count
    finally:
        for process in [qorud, *crowds]:
            if process.poll() is None:
                process.kill()
                process.wait()
    return {"subscribed": ready, "exit": status, "seconds": round(took, 3), "rss_mib": rss, "codes": codes}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--processes", type=int, default=10)
    parser.add_argument("--rate", type=int, default=100000)
    parser.add_argument("--delay", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    print("%-6s %-10s %-5s %-8s %-8s %s" % ("round", "subscribed", "exit", "seconds", "rss MiB", "close codes"))
    slow = 0
    for round_number in range(1, args.rounds + 1):
        r = one_round(args)
        slow += r["exit"] != 0 or r["seconds"] > EXIT_GOAL
        print("%-6d %-10d %-5d %-8.3f %-8d %s" % (round_number, r["subscribed"], r["exit"], r["seconds"], r["rss_mib"],
                                                 json.dumps(r["codes"], sort_keys=True)), flush=True)
    print("%d of %d rounds exited 0 within %.1f s" % (args.rounds - slow, args.rounds, EXIT_GOAL))
    return 1 if slow else 0


if __name__ == "__main__":
    sys.exit(main())
