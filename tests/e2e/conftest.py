"""Shared fixtures: the real daemon in private mount and network namespaces.

Layout seen by the daemon (a fresh network namespace, nothing linked to the host's):

    /opt      -> <tmp>/opt      (holds zorlin/connector-config.yaml)
    /var/log  -> <tmp>/var-log  (the daemon creates zorlin/connector.log here)
    /var/run  -> <tmp>/var-run

Because those are bind mounts of test-owned folders, the test reads the daemon's files straight
from <tmp> while the host's own /opt and /var/log stay untouched.
"""

import os
import pathlib
import signal
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONNECTOR = pathlib.Path(os.environ.get("ZORLIN_CONNECTOR", ROOT / "build" / "connector"))

# Runs inside the new namespaces: bind the test's folders over the daemon's fixed paths, then
# become the daemon so that signals reach it directly.
LAUNCH = r"""
set -e
mount --make-rprivate /
mount --bind "$1/opt" /opt
mount --bind "$1/var-log" /var/log
mount --bind "$1/var-run" /var/run
ip link set lo up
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


class Sandbox:
    def __init__(self, base: pathlib.Path):
        self.base = base
        for d in ("opt/zorlin", "var-log", "var-run"):
            (base / d).mkdir(parents=True, exist_ok=True)
        self.procs = []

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

    def start(self, *args):
        cmd = ["unshare", "--mount", "--net", "--propagation", "private", "--",
               "/bin/sh", "-c", LAUNCH, "sh", str(self.base), str(CONNECTOR), *args]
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
