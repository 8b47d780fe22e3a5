"""The daemon as a newcomer meets it: version, configuration, log file, clean stop."""

import re
import signal
import subprocess

from conftest import CONNECTOR, stop, wait_for

CONFIG = """command_center_url: http://127.0.0.1:1
api_key_secret: key-that-must-never-be-logged
connector_name: lab-connector
disable_example_services: true
"""


def test_version_touches_nothing(sandbox):
    code, out, err = sandbox.run("--version")
    assert code == 0
    assert out == ""
    assert re.fullmatch(r"Zorlin Connector v1\.3\.0 Rev [0-9a-f]{40}\n", err)
    assert not sandbox.log_dir.exists()


def test_unknown_flag(sandbox):
    code, out, err = sandbox.run("--verbose")
    assert code == 2
    assert out == "unknown flag: --verbose\n"
    assert err.startswith("unknown flag: --verbose\n\nZorlin Connector v1.3.0 Rev ")
    assert f"{CONNECTOR} [OPTIONS] [stop-net]" in err


def test_daemon_logs_and_stops_on_sigterm(sandbox):
    sandbox.write_config(CONFIG)
    p = sandbox.start()
    wait_for(lambda: "working in wireguard" in sandbox.log_text(), what="start-up lines")
    code, out, _ = stop(p)
    assert code == 0
    log = sandbox.log_text()
    for line in ("Zorlin Connector 1.3.0", "parameter values: ", "[redacted]",
                 "shutting down connector"):
        assert line in log
    assert "key-that-must-never-be-logged" not in log + out
    # One line per record, in the file layout.
    first = log.splitlines()[0]
    assert re.match(r"\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4}\] \[INFO\] \(connector\.\w+:\d+\) ",
                    first), first
    # Every start moves the previous file to a backup, even an empty one.
    backups = [p.name for p in sandbox.log_dir.iterdir() if p.name != "connector.log"]
    assert len(backups) == 1 and re.fullmatch(
        r"connector-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log", backups[0])


def test_second_signal_is_ignored_and_shutdown_completes(sandbox):
    sandbox.write_config(CONFIG)
    p = sandbox.start()
    wait_for(lambda: "working in wireguard" in sandbox.log_text(), what="start-up lines")
    p.send_signal(signal.SIGINT)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    assert sandbox.log_text().count("shutting down connector") == 1


def test_empty_configuration_logs_eof_and_exits_zero(sandbox):
    sandbox.write_config("")
    code, out, _ = sandbox.run()
    assert code == 0
    assert "[EROR]" in out and "EOF" in out
    assert re.search(r"\[EROR\] \([\w.]+:\d+\) EOF\n", sandbox.log_text())


def test_missing_configuration(sandbox):
    code, _, _ = sandbox.run()
    assert code == 0
    assert "open /opt/zorlin/connector-config.yaml: No such file or directory" in sandbox.log_text()


def test_stop_net_appends_without_rotating(sandbox):
    sandbox.write_config(CONFIG)
    code, _, _ = sandbox.run("stop-net")
    assert code == 0
    code, _, _ = sandbox.run("stop-net", "now")
    assert code == 0
    assert sandbox.log_text().count("running stop-net") == 2
    assert [p.name for p in sandbox.log_dir.iterdir()] == ["connector.log"]


def test_unwritable_log_directory_keeps_console(sandbox):
    sandbox.write_config(CONFIG)
    # A regular file where the log directory should be.
    (sandbox.base / "var-log" / "zorlin").write_text("not a directory")
    code, out, _ = sandbox.run("stop-net")
    assert code == 0
    assert out.count("[EROR]") == 1
    assert "failed to create logging directory /var/log/zorlin: " in out
    assert "running stop-net" in out


def test_sigterm_and_sigint_always_end_the_daemon_cleanly(sandbox):
    sandbox.write_config(CONFIG)
    def inode():
        try:
            return sandbox.log_file.stat().st_ino
        except FileNotFoundError:
            return None

    for i in range(20):
        before = inode()
        p = sandbox.start()
        # Each start begins a new log file.
        wait_for(lambda: inode() != before and "working in wireguard" in sandbox.log_text(),
                 what=f"start {i}")
        code, _, _ = stop(p, signal.SIGTERM if i % 2 else signal.SIGINT)
        assert code == 0, i
        assert "shutting down connector" in sandbox.log_text(), i


def test_signals_ignored_by_the_starting_shell_still_stop_it(sandbox):
    sandbox.write_config(CONFIG)
    p = subprocess.Popen(
        sandbox.command("/bin/sh", "-c", 'trap "" INT TERM; exec "$0"', str(CONNECTOR)),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sandbox.procs.append(p)
    wait_for(lambda: "working in wireguard" in sandbox.log_text(), what="start-up lines")
    code, _, _ = stop(p)
    assert code == 0
    assert "shutting down connector" in sandbox.log_text()
