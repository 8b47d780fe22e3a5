"""The daemon in an unlucky world: a console whose reader has gone."""

import os
import signal
import subprocess

from conftest import CONNECTOR, LEDGER, wait_for

CONFIG = """command_center_url: http://127.0.0.1:1
api_key_secret: key-that-must-never-be-logged
connector_name: lab-connector
disable_example_services: true
"""


def test_console_reader_gone_leaves_the_daemon_running(sandbox):
    # As `connector | head -1`: the reader takes one line and goes away, and the next console
    # write meets a pipe with no reader.
    sandbox.write_config(CONFIG)
    p = subprocess.Popen(sandbox.command(CONNECTOR), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    sandbox.procs.append(p)
    first = p.stdout.readline()
    LEDGER.text(f"console of pid {p.pid}", first)
    p.stdout.close()
    wait_for(lambda: "working in wireguard" in sandbox.log_text(), what="start-up lines")

    # Each SIGHUP logs a line and a failed fetch, to the console as well as the file.
    for i in range(3):
        p.send_signal(signal.SIGHUP)
        wait_for(lambda: sandbox.log_text().count("SIGHUP: polling the command center now") > i
                 and p.poll() is None, what=f"SIGHUP {i} handled")
        # The fetch at start failed too.
        wait_for(lambda: sandbox.log_text().count('Get "http://127.0.0.1:1/') >= i + 2,
                 what=f"fetch {i} failed")
    assert p.poll() is None, f"daemon ended with {p.returncode}"

    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=15) == 0
    log = sandbox.log_text()
    assert "shutting down connector" in log
    assert "closed tunnel provider" in log


def test_stop_net_without_iptables_logs_the_failure_once(sandbox):
    sandbox.write_config(CONFIG)
    env = dict(os.environ, PATH="/usr/bin:/bin")
    p = subprocess.run(sandbox.command(CONNECTOR, "stop-net"), env=env, capture_output=True,
                       text=True, timeout=30, stdin=subprocess.DEVNULL)
    LEDGER.text("console of stop-net without iptables", p.stdout + p.stderr)
    assert p.returncode == 0
    want = 'exec: "iptables": executable file not found in $PATH'
    assert sandbox.log_text().count(want) == 1, sandbox.log_text()
    assert p.stdout.count(want) == 1
