"""qorud's configuration file: options read from its [qorud] group, the command line over them,
and SIGHUP, which reads them again, applies what can change while running and logs every change."""

import asyncio
import os
import signal

import pytest
import websockets

from conftest import DEADLINE, Peer, connect, run


def write_config(path, text):
    with open(path, "w") as f:
        f.write("[qorud]\n" + text)


async def close_code_after(url, message):
    """Sends `message` on a new connection and returns the close code it ends with (None: the
    connection answered and stayed open)."""
    async with connect(url) as ws:
        await ws.send(message)
        try:
            await asyncio.wait_for(ws.recv(), DEADLINE)
        except websockets.ConnectionClosed as closed:
            return closed.rcvd.code if closed.rcvd else None
        return None


async def origin_allowed(url, origin):
    try:
        async with connect(url, origin=origin) as ws:
            await Peer(ws).result("getSupported")
            return True
    except websockets.InvalidStatusCode as refused:
        assert refused.status_code == 403, refused
        return False


def test_options_come_from_the_file_and_the_command_line_overrides_them(qorud, tmpdir_path):
    config = os.path.join(tmpdir_path, "qorud.conf")
    socket_path = os.path.join(tmpdir_path, "qoru.sock")
    write_config(config, "listen=%s\nsimulate=0\nmax-message-size=1000\nallow-origin=https://a.example;https://b.example\n"
                 % socket_path)
    from_file = qorud("--config", config)
    assert from_file.url == "unix:%s:/ws" % socket_path, from_file.first_line
    assert run(close_code_after(from_file.url, "x" * 2000)) == 1009
    assert run(origin_allowed(from_file.url, "https://b.example"))
    from_file.stop()

    overridden = qorud("--config", config, "--listen", "ws://127.0.0.1:0", "--allow-origin", "https://c.example")
    assert overridden.url.startswith("ws://127.0.0.1:"), overridden.first_line
    # What the command line does not give still comes from the file; a list it gives replaces the file's.
    assert run(close_code_after(overridden.url, "x" * 2000)) == 1009
    assert not run(origin_allowed(overridden.url, "https://b.example"))
    assert run(origin_allowed(overridden.url, "https://c.example"))


def test_sighup_applies_a_changed_limit_and_logs_what_changed(qorud, tmpdir_path):
    config = os.path.join(tmpdir_path, "qorud.conf")
    write_config(config, "listen=ws://127.0.0.1:0\nsimulate=0\nmax-message-size=100000\n")
    daemon = qorud("--config", config)
    big = "x" * 2000
    # Not JSON, so answered with a parse error: the connection stays open.
    assert run(close_code_after(daemon.url, big)) is None
    assert not run(origin_allowed(daemon.url, "https://console.example"))

    write_config(config, "listen=ws://127.0.0.1:0\nsimulate=0\nmax-message-size=1000\n"
                 "allow-origin=https://console.example\npath=/elsewhere\n")
    daemon.proc.send_signal(signal.SIGHUP)
    log = daemon.wait_for_stderr("allow-origin changed")
    assert "SIGHUP: %s: max-message-size changed from 100000 to 1000" % config in log, log
    assert "SIGHUP: %s: allow-origin changed from none to 'https://console.example'" % config in log, log
    assert "path changed from '/ws' to '/elsewhere': takes effect at the next restart" in log, log

    assert run(close_code_after(daemon.url, big)) == 1009
    assert run(origin_allowed(daemon.url, "https://console.example"))


def test_sighup_with_a_file_that_no_longer_reads_keeps_everything(qorud, tmpdir_path):
    config = os.path.join(tmpdir_path, "qorud.conf")
    write_config(config, "listen=ws://127.0.0.1:0\nsimulate=0\nmax-message-size=1000\n")
    daemon = qorud("--config", config)
    write_config(config, "max-message-size=lots\n")
    daemon.proc.send_signal(signal.SIGHUP)
    log = daemon.wait_for_stderr("SIGHUP: cannot read the options again, keeping those running")
    assert "--max-message-size: not a whole number: 'lots'" in log, log
    assert run(close_code_after(daemon.url, "x" * 2000)) == 1009


@pytest.mark.parametrize("text, status, phrase", [
    ("listen=ws://127.0.0.1:0\nverbose=maybe\n", 2, "verbose: a flag takes true or false"),
    ("no-such-option=1\n", 2, "[qorud] no-such-option: no such option"),
    ("listen=ftp://127.0.0.1:0\n", 2, "--listen: 'ftp://127.0.0.1:0' is not"),
])
def test_a_file_with_a_fault_is_a_usage_error(qorud, tmpdir_path, text, status, phrase):
    config = os.path.join(tmpdir_path, "qorud.conf")
    write_config(config, text)
    daemon = qorud("--config", config)
    assert daemon.first_line == ""
    assert daemon.wait() == status
    assert daemon.stderr().startswith("qorud: ") and phrase in daemon.stderr(), daemon.stderr()
