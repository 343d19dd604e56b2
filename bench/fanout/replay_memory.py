#!/usr/bin/python3
"""The replay store's memory at its bounds: qorud with --event-ids is sent events of a camera's
relay (five keys, a notification of about 330 bytes) with no client, once with the store off
(--max-replay-events 0) and once with the given bounds; the difference of the resident sizes is
what the store holds. Events are sent until the store is well past its bounds.

Usage: bench/fanout/replay_memory.py [--build DIR] [--events N] [-- QORUD OPTIONS...]
"""
import argparse
import asyncio
import json
import subprocess
import sys

import websockets

from run import rss_kib


def relay(index):
    return json.dumps({"topic": "tns1:Device/tns1:Trigger/tns1:Relay",
                       "keys": [{"name": "RelayToken", "value": str(index % 64), "tags": ["onvif-source"]},
                                {"name": "LogicalState", "value": "active" if index % 2 else "inactive",
                                 "tags": ["onvif-data", "property-state"]}],
                       "property": True, "time": "2026-12-22T15:17:58.123Z"})


async def last_seq(url):
    async with websockets.connect(url) as ws:
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "subscribe", "params": {"topics": ["x"]}}))
        return int(json.loads(await ws.recv())["result"]["lastEventId"].split("-")[1])


def resident_after(build, events, options):
    daemon = subprocess.Popen([f"{build}/qorud", "--listen", "ws://127.0.0.1:0", "--simulate", "0", "--events", "-",
                               "--event-ids", *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        url = daemon.stdout.readline().split()[-1]
        for start in range(0, events, 1000):
            daemon.stdin.write("".join(relay(i) + "\n" for i in range(start, min(events, start + 1000))))
        daemon.stdin.flush()
        while asyncio.run(last_seq(url)) < events:
            pass
        return rss_kib(daemon.pid)
    finally:
        daemon.terminate()
        daemon.wait(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--events", type=int, default=30000)
    parser.add_argument("options", nargs="*", help="qorud's bounds of the store (default: its defaults)")
    args = parser.parse_args()
    off = resident_after(args.build, args.events, ["--max-replay-events", "0"])
    on = resident_after(args.build, args.events, args.options)
    print(f"replay store {' '.join(args.options) or '(defaults)'}: {args.events} events sent; "
          f"resident {on / 1024:.1f} MiB against {off / 1024:.1f} MiB with the store off: "
          f"{(on - off) / 1024:.1f} MiB")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
