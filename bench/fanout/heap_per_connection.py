#!/usr/bin/python3
"""What one idle connection holds on qorud's heap, by allocation site.

qorud runs under heaptrack (GSlice off, so that every block is its own allocation) with N idle
subscribers of one topic (bench/fanout/fanout_client), and is killed while they are connected: what
heaptrack then counts as leaked is exactly what lived. The stacks are grouped by the last frame in
qoru's code and the call it made; printed are the bytes per connection of each group.

Usage: bench/fanout/heap_per_connection.py [--build DIR] [--tls] [-N 1000] [--keep FILE]
"""
import argparse
import collections
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  the fan-out benchmark's helpers

OURS = re.compile(r"\.(cpp|h)\)|qoru::|ws_|on_[a-z_]+ \(")


def group(stacks_file, connections):
    sites = collections.Counter()
    for line in open(stacks_file):
        stack, _, cost = line.rstrip().rpartition(" ")
        frames = [f for f in stack.split(";") if f]
        ours = [i for i, f in enumerate(frames) if OURS.search(f) and ".c)" not in f]
        if not ours:
            key = "(outside qoru) " + " < ".join(reversed(frames[-3:]))
        else:
            i = ours[-1]
            callee = next((f for f in frames[i + 1:] if not f.startswith("0x")), "")
            key = frames[i].split(" (")[0][:70] + " -> " + callee.split(" (")[0][:60]
        sites[key] += int(cost)
    total = sum(sites.values())
    print(f"live heap {total / 1024:.0f} KiB, {total / connections / 1024:.2f} KiB per connection")
    for key, cost in sites.most_common():
        if cost / connections < 8:
            break
        print(f"{cost / connections:8.0f} B/conn  {key}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("-N", type=int, default=1000)
    parser.add_argument("--keep", help="where to keep heaptrack's file")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    directory = tempfile.mkdtemp(prefix="qoru-heap-")
    out = args.keep or os.path.join(directory, "heaptrack")
    scheme = "wss" if args.tls else "ws"
    port = run.free_port()
    command = ["heaptrack", "-o", out, f"{build}/qorud", "--listen", f"{scheme}://127.0.0.1:{port}", "--simulate", "0"]
    if args.tls:
        certs = (os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", certs[1], "-out",
                        certs[0], "-days", "1", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        command += ["--cert", certs[0], "--key", certs[1]]
    env = dict(os.environ, G_SLICE="always-malloc")
    tracer = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              preexec_fn=run.raise_fd_limit, env=env)
    # heaptrack prints its own lines first; qorud's says where it listens.
    for line in tracer.stdout:
        if line.startswith("listening on"):
            break
    clients = [subprocess.Popen([f"{build}/bench/fanout_client", "subscribe", "--url",
                                 f"{scheme}://127.0.0.1:{port}/ws", "--mode", "qoru", "--connections",
                                 str(args.N // run.PROCESSES), "--expect", "1", "--idle-ms", "60000"],
                                stdout=subprocess.PIPE, text=True, preexec_fn=run.raise_fd_limit)
               for _ in range(run.PROCESSES)]
    for client in clients:
        if client.stdout.readline().strip() != "ready":
            raise RuntimeError("a subscriber did not get ready")
    time.sleep(2)
    # The traced qorud is the process that holds the listening port.
    holder = subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True, text=True).stdout
    qorud = int(re.search(r"pid=(\d+)", holder).group(1))
    os.kill(qorud, signal.SIGKILL)
    tracer.wait(60)
    for client in clients:
        client.kill()
        client.wait()
    data = out + ".zst" if os.path.exists(out + ".zst") else out + ".gz"
    stacks = os.path.join(directory, "stacks.txt")
    subprocess.run(["heaptrack_print", "-f", data, "--print-leaks", "0", "--print-peaks", "0", "--print-allocators",
                    "0", "--print-temporary", "0", "-F", stacks, "--flamegraph-cost-type", "leaked"],
                   check=True, capture_output=True)
    group(stacks, args.N)


if __name__ == "__main__":
    main()
