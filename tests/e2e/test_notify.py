"""The daemon under a service manager's eyes: readiness, shutdown and liveness reach a
notification socket the test holds, and stop while the poll loop is stuck."""

import signal
import socket
import time

from conftest import SIGHUP_LINE, stop, wait_for

API_KEY = "api-key-notify-51d0"
# The manager wants a sign of life every 0.4 s; the daemon sends one every 0.2 s.
WATCHDOG_USEC = 400_000


def daemon_config(url):
    return (f"command_center_url: {url}\napi_key_secret: {API_KEY}\n"
            "connector_name: lab-connector\ndisable_example_services: true\n")


class ManagerSocket:
    """Where a service manager listens: every datagram the daemon sends, in order."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.setblocking(False)
        self.messages = []

    def read(self):
        while True:
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except BlockingIOError:
                return self.messages

    def count(self, message):
        return self.read().count(message)

    def close(self):
        self.sock.close()


def test_ready_alive_silent_while_stuck_then_stopping(sandbox, tmp_path):
    manager = ManagerSocket(tmp_path / "notify")
    try:
        cc = sandbox.start_command_center(API_KEY)
        sandbox.write_config(daemon_config(cc.url))
        p = sandbox.start(env={"NOTIFY_SOCKET": str(manager.path),
                               "WATCHDOG_USEC": str(WATCHDOG_USEC)})

        wait_for(lambda: manager.count("READY=1"), what="READY=1")
        # Ready means configured and running: the start-up lines are all written by then.
        assert "working in wireguard" in sandbox.log_text()
        wait_for(lambda: manager.count("WATCHDOG=1") >= 3, what="the poll loop's pings")

        # A command center that takes the request and never answers holds the poll loop in its
        # fetch (for a minute, the client's stall limit): the pings stop, so a manager that
        # watches would restart the daemon.
        cc.misbehave({"mode": "stall-accept"})
        gets = len([r for r in cc.requests() if r["method"] == "GET"])
        p.send_signal(signal.SIGHUP)
        wait_for(lambda: len([r for r in cc.requests() if r["method"] == "GET"]) > gets,
                 what="the stalled fetch")
        assert SIGHUP_LINE in sandbox.log_text()
        pings = manager.count("WATCHDOG=1")
        time.sleep(2.0)  # five watchdog periods
        assert manager.count("WATCHDOG=1") == pings

        code, _, _ = stop(p)
        assert code == 0
        assert manager.read()[-1] == "STOPPING=1"
        assert manager.messages.count("READY=1") == 1
        assert manager.messages.count("STOPPING=1") == 1
    finally:
        manager.close()
