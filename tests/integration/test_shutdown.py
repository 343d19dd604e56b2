"""SIGTERM while events flow to many subscribed clients: qorud tells every client it goes away
(close code 1001), logs each close with that code, and exits 0."""

import json
import os
import re
import signal
import subprocess
import sys

from conftest import DEADLINE, host_port

CROWD = os.path.join(os.path.dirname(__file__), "..", "peers", "ws_crowd.py")
CONNECTIONS = 1000


def test_sigterm_with_events_flowing_closes_every_client_going_away(qorud):
    daemon = qorud("--listen", "ws://127.0.0.1:0", "--simulate", "100")
    host, port = host_port(daemon.url)
    crowd = subprocess.Popen([sys.executable, CROWD, "--host", host, "--port", str(port), "--connections",
                              str(CONNECTIONS), "--mode", "hold", "--deadline", str(6 * DEADLINE)],
                             stdout=subprocess.PIPE)
    try:
        ready = json.loads(crowd.stdout.readline())
        assert ready == {"ready": CONNECTIONS}, ready

        assert daemon.stop(signal.SIGTERM) == 0, daemon.stderr()
        result = json.loads(crowd.communicate(timeout=8 * DEADLINE)[0].splitlines()[-1])
    finally:
        if crowd.poll() is None:
            crowd.kill()
            crowd.wait()
    assert result["errors"] == [] and result["notifications"] > 0, result
    assert result["codes"] == {"1001": CONNECTIONS}, result
    errors = daemon.stderr()
    assert "shutting down took too long" not in errors
    # Each close is written with its code, or (past ten a second) counted in a summary that is
    # written on the way out.
    written = re.findall(r"connection \d+ closed \(code (\d+)", errors)
    summed = sum(int(n) for n in re.findall(r"more connection lines in the last second \([^)]*closed (\d+)", errors))
    assert set(written) <= {"1001"} and len(written) + summed == CONNECTIONS, errors[-2000:]
