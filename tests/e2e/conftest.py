"""Shared fixtures: the real daemon in private mount and network namespaces.

Layout seen by the daemon (a network namespace of the test's own, "zc<pid>-<n>", with only a
loopback; nothing is linked to the host's namespace):

    /opt      -> <tmp>/opt      (holds zorlin/connector-config.yaml)
    /var/log  -> <tmp>/var-log  (the daemon creates zorlin/connector.log here)
    /var/run  -> <tmp>/var-run

Because those are bind mounts of test-owned folders, the test reads the daemon's files straight
from <tmp> while the host's own /opt and /var/log stay untouched.
"""

import itertools
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONNECTOR = pathlib.Path(os.environ.get("ZORLIN_CONNECTOR", ROOT / "build" / "connector"))
FAKE_CC = ROOT / "tools" / "fake-command-center"
PYTHON = "/usr/bin/python3"
_names = itertools.count()

# Runs inside the new namespaces: bind the test's folders over the daemon's fixed paths, then
# become the daemon so that signals reach it directly.
LAUNCH = r"""
set -e
mount --make-rprivate /
mount --bind "$1/opt" /opt
mount --bind "$1/var-log" /var/log
mount --bind "$1/var-run" /var/run
shift
exec "$@"
"""


def wait_for(condition, timeout=10.0, interval=0.05, what="condition"):
    """Polls until condition() is truthy; fails the test at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Netns:
    """A network namespace with only its loopback up, removed on close."""

    def __init__(self, prefix="zc"):
        self.name = f"{prefix}{os.getpid()}-{next(_names)}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run("ip", "link", "set", "lo", "up")

    def cmd(self, *args):
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, *args, check=True, **kw):
        return subprocess.run(self.cmd(*args), check=check, capture_output=True, text=True, **kw)

    def close(self):
        subprocess.run(["ip", "netns", "delete", self.name], capture_output=True)


class CommandCenter:
    """The stand-in command center, inside the sandbox's namespace on 127.0.0.1:8080."""

    def __init__(self, box, api_key):
        self.box = box
        self.config_file = box.base / "cc-config.json"
        self.requests_file = box.base / "cc-requests.jsonl"
        self.control_file = box.base / "cc-control.json"
        self.config_file.write_text("{}")
        self.url = "http://127.0.0.1:8080"
        cmd = box.netns.cmd(PYTHON, str(FAKE_CC), "--listen", "127.0.0.1:8080",
                            "--config", str(self.config_file), "--log", str(self.requests_file),
                            "--api-key", api_key, "--control", str(self.control_file),
                            "--exit-with-parent")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening"):
            raise AssertionError(f"fake command center did not start: {line}{self.proc.stderr.read()}")

    def serve(self, config: dict):
        self.config_file.write_text(json.dumps(config))

    def misbehave(self, control: dict):
        self.control_file.write_text(json.dumps(control))

    def requests(self):
        try:
            lines = self.requests_file.read_text().splitlines()
        except FileNotFoundError:
            return []
        return [json.loads(l) for l in lines if l.strip()]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class Sandbox:
    def __init__(self, base: pathlib.Path):
        self.base = base
        for d in ("opt/zorlin", "var-log", "var-run"):
            (base / d).mkdir(parents=True, exist_ok=True)
        self.procs = []
        self.netns = Netns()
        self.command_center = None

    @property
    def config_path(self):
        return self.base / "opt/zorlin/connector-config.yaml"

    @property
    def log_dir(self):
        return self.base / "var-log/zorlin"

    @property
    def log_file(self):
        return self.log_dir / "connector.log"

    def write_config(self, text: str):
        self.config_path.write_text(text)

    def start_command_center(self, api_key):
        self.command_center = CommandCenter(self, api_key)
        return self.command_center

    def start(self, *args):
        cmd = self.netns.cmd("unshare", "--mount", "--propagation", "private", "--",
                             "/bin/sh", "-c", LAUNCH, "sh", str(self.base), str(CONNECTOR), *args)
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def run(self, *args, timeout=30):
        p = self.start(*args)
        out, err = p.communicate(timeout=timeout)
        return p.returncode, out, err

    def log_text(self):
        try:
            return self.log_file.read_text()
        except FileNotFoundError:
            return ""

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        if self.command_center:
            self.command_center.close()
        self.netns.close()


@pytest.fixture
def sandbox(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for namespaces")
    if not CONNECTOR.exists():
        pytest.fail(f"{CONNECTOR} is missing: build first")
    box = Sandbox(tmp_path)
    yield box
    box.close()


def stop(proc, sig=signal.SIGTERM, timeout=10):
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out, err
