#!/usr/bin/python3
"""The page benchmark: how busy the dashboard keeps a browser's main thread. qorud simulates RATE
events a second, headless Chromium shows the page with every top-level topic ticked, and after a
warm-up the renderer's TaskDuration (Performance.getMetrics: the time its main thread spent in
tasks) is read at the start and at the end of SECONDS of wall time. Printed: the share of the wall
time the main thread was busy, per round, and the median; the goal is at most 20% at 100 events/s.

Usage: bench/page/run.py [--build DIR] [--rate RATE] [--seconds S] [--warmup S] [--rounds R]
"""
import argparse
import asyncio
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

GOAL = 0.20
DEADLINE = 60.0


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), DEADLINE))
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message["result"]

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    async def wait_for(self, expression, what):
        deadline = time.monotonic() + DEADLINE
        while not await self.evaluate(expression):
            if time.monotonic() > deadline:
                raise RuntimeError("the page never showed " + what)
            await asyncio.sleep(0.05)

    async def task_duration(self):
        metrics = await self.call("Performance.getMetrics")
        return {m["name"]: m["value"] for m in metrics["metrics"]}["TaskDuration"]


def start_chromium(profile, log):
    args = [shutil.which("chromium") or "chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0", "--window-size=1400,900"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    proc = subprocess.Popen([*args, "about:blank"], stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    deadline = time.monotonic() + DEADLINE
    while True:
        found = re.search(rb"DevTools listening on ws://127\.0\.0\.1:(\d+)/", open(log.name, "rb").read())
        if found:
            break
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("chromium did not start: " + open(log.name, errors="replace").read())
        time.sleep(0.05)
    port = int(found.group(1))
    while True:
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port) as answer:
            pages = [t for t in json.load(answer) if t["type"] == "page"]
        if pages:
            return proc, pages[0]["webSocketDebuggerUrl"]
        if time.monotonic() > deadline:
            raise RuntimeError("chromium has no page")
        time.sleep(0.05)


def stop(proc, group=False):
    if proc.poll() is None:
        if group:
            os.killpg(proc.pid, signal.SIGTERM)
        else:
            proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        if group:
            os.killpg(proc.pid, signal.SIGKILL)
        else:
            proc.kill()
        proc.wait()


async def measure(devtools_url, page, args):
    async with websockets.connect(devtools_url, max_size=None) as ws:
        tools = DevTools(ws)
        for domain in ("Page", "Runtime", "Performance"):
            await tools.call(domain + ".enable")
        await tools.call("Page.navigate", url=page)
        await tools.wait_for("document.querySelectorAll('#catalogue input[data-topic-box]').length > 0", "the catalogue")
        # Every top-level topic, as a person watching the whole device would tick them.
        if not args.idle:
            await tools.evaluate("document.querySelectorAll('#catalogue > li > label > input').forEach(b => b.click())")
            await tools.wait_for("Number(document.getElementById('count').textContent) > 0", "events")
        await asyncio.sleep(args.warmup)
        busy0, wall0 = await tools.task_duration(), time.monotonic()
        count0 = int(await tools.evaluate("document.getElementById('count').textContent"))
        await asyncio.sleep(args.seconds)
        busy1, wall1 = await tools.task_duration(), time.monotonic()
        count1 = int(await tools.evaluate("document.getElementById('count').textContent"))
        return (busy1 - busy0) / (wall1 - wall0), (count1 - count0) / (wall1 - wall0)


def one_round(args, scratch):
    qorud = subprocess.Popen([os.path.join(args.build, "qorud"), "--listen", "ws://127.0.0.1:0",
                              "--simulate", str(args.rate), "--event-ids", "--initial-state"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=scratch)
    log = open(os.path.join(scratch, "chromium.log"), "w+b")
    chromium = None
    try:
        url = qorud.stdout.readline().decode().split("listening on ", 1)[1].strip()
        page = "http://" + url[len("ws://"):-len("/ws")] + "/"
        chromium, devtools_url = start_chromium(profile, log)
        return asyncio.run(measure(devtools_url, page, args))
    finally:
        if chromium:
            stop(chromium, group=True)
        stop(qorud)
        log.close()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--rate", type=float, default=100)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warmup", type=float, default=5)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--idle", action="store_true", help="tick nothing: the page's cost without events")
    args = parser.parse_args()
    shares = []
    with tempfile.TemporaryDirectory(prefix="bench-page-") as scratch:
        for n in range(args.rounds):
            share, rate = one_round(args, scratch)
            shares.append(share)
            print("round %d: %.0f events/s shown, main thread busy %.1f%% of %.0f s" %
                  (n + 1, rate, 100 * share, args.seconds), flush=True)
    median = statistics.median(shares)
    verdict = "within" if median <= GOAL else "OVER"
    print("median: main thread busy %.1f%% at %g events/s (%s the %.0f%% goal)" % (100 * median, args.rate, verdict, 100 * GOAL))
    return 0 if median <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
