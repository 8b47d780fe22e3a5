"""The daemon in an unlucky world: a console whose reader has gone; a crowd idling on its
device's control socket."""

import json
import os
import signal
import subprocess

from conftest import (APPLIED_MARK, CONNECTOR, LEDGER, IdleCrowd, bring_up, poll_now,
                      wait_for)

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


def test_wg_and_the_daemon_work_while_a_crowd_idles_on_the_control_socket(world):
    """100 connections to wg1's control socket that never send anything, reopened as soon as
    the device closes them: Debian's `wg` still reads the device, and the daemon still applies
    a changed configuration and sends its status report."""
    p = bring_up(world)
    crowd = IdleCrowd(world.box.base / "var-run" / "wireguard" / "wg1.sock", count=100)
    try:
        # More than the device holds at once: the crowd is pushing its own out.
        wait_for(lambda: crowd.closed > 0, timeout=10, what="the crowd filling every slot")
        for _ in range(3):
            shown = world.wg("show", "wg1", check=False)
            assert shown.returncode == 0, shown.stderr
            assert f"peer: {world.tier.public_key}" in shown.stdout, shown.stdout
        second = world.add_access_tier()
        reported = len(status_puts(world.cc))
        world.cc.serve(world.tunnel_config([world.tier, second]))
        poll_now(world, p)
        world.wait_applied(count=2)
        wait_for(lambda: any(len(body.get("peers") or []) == 2
                             for body in status_puts(world.cc)[reported:]),
                 timeout=30, what="a status report with both tiers")
        shown = world.wg("show", "wg1", check=False)
        assert shown.returncode == 0, shown.stderr
        assert f"peer: {second.public_key}" in shown.stdout, shown.stdout
        assert APPLIED_MARK in world.box.log_text()
    finally:
        crowd.close()
    assert p.poll() is None


def status_puts(cc):
    return [json.loads(r["body"]) for r in cc.requests()
            if r["method"] == "PUT" and r["path"].endswith("/status/")]
