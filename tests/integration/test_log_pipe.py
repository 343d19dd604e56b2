"""qorud with a standard error that nobody reads: the main loop never waits for it. Every client
is served while the pipe stays full, and once someone reads it, one line says how many log lines
were dropped meanwhile."""

import json
import os
import re
import selectors
import signal
import subprocess
import sys
import time

from conftest import DEADLINE, QORUD, host_port

CROWD = os.path.join(os.path.dirname(__file__), "..", "peers", "ws_crowd.py")
DROPPED = re.compile(rb"qorud: (\d+) log lines dropped: standard error was full")


def listening_url(proc):
    line = proc.stdout.readline().decode().strip()
    assert line.startswith("listening on "), line
    return line[len("listening on "):]


def read_until(stream, pattern, deadline):
    """Everything read from `stream` until `pattern` matches it, or the deadline passes."""
    data = b""
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        end = time.monotonic() + deadline
        while not pattern.search(data) and time.monotonic() < end:
            if selector.select(end - time.monotonic()):
                chunk = os.read(stream.fileno(), 65536)
                if not chunk:
                    break
                data += chunk
    return data


def test_a_full_standard_error_does_not_stop_the_service():
    # --debug: libsoup's lines of every frame, far more than the pipe and qorud's buffer hold.
    proc = subprocess.Popen([QORUD, "--listen", "ws://127.0.0.1:0", "--simulate", "0", "--debug"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        host, port = host_port(listening_url(proc))
        crowd = subprocess.run([sys.executable, CROWD, "--host", host, "--port", str(port), "--connections", "1000",
                                "--mode", "close", "--deadline", str(6 * DEADLINE)],
                               capture_output=True, timeout=8 * DEADLINE)
        result = json.loads(crowd.stdout.splitlines()[-1])
        # Each connection got the answers to its subscribe and its unsubscribe, and its close.
        assert result["errors"] == [], result
        assert result["subscribed"] == 1000 and result["answers"] == 2000, result
        assert result["codes"] == {"1000": 1000}, result

        text = read_until(proc.stderr, DROPPED, DEADLINE)
        found = DROPPED.search(text)
        assert found and int(found.group(1)) > 0, text[-2000:]
        # What was written stays whole lines.
        whole = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d (qorud|qoru|libsoup|GLib\S*) [A-Z]+: "
                           rb"|qorud: \d+ log lines dropped")
        assert all(whole.match(line) for line in text.split(b"\n")[:-1]), text[-2000:]

        proc.send_signal(signal.SIGTERM)
        # Standard error is read again: the exit is clean.
        read_until(proc.stderr, re.compile(b"(?!)"), DEADLINE)
        assert proc.wait(DEADLINE) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
