"""The example SSH service against Debian's OpenSSH client and ssh-keygen certificates.

One daemon for the module, with the example services on, in the sandbox's namespace (only a
loopback): its host key and banner under the test's /opt, its CA key handed over by the stand-in
command center (a new one on SIGHUP). The client runs in the same namespace and reaches
127.0.0.1:9022. The example account is made by the module and removed after it.

A client that stalls before authenticating is opened first and checked last: the other tests
log in beside it, and it is cut at the deadline for a first authentication request."""

import base64
import fcntl
import os
import pathlib
import pty
import re
import select
import signal
import struct
import subprocess
import termios
import time

import pytest

from conftest import LEDGER, PYTHON, Sandbox, poll_now, stop, wait_for

USER = "zorlin-example-user"
CONNECTOR_NAME = "ssh-lab-connector"
API_KEY = "api-key-ssh-4d1f"
PORT = 9022
BANNER = "Welcome {{.Name}} to {{ .Connector }}{{/* no secrets here */}}\n"


def keygen(*args):
    subprocess.run(["ssh-keygen", "-q", *args], check=True, capture_output=True,
                   stdin=subprocess.DEVNULL)


class Keys:
    """CAs, a user key and certificates, all in one folder; every private key and certificate
    is registered as a secret that no daemon output may show."""

    def __init__(self, base: pathlib.Path):
        self.dir = base / "keys"
        self.dir.mkdir()
        self.user = self.dir / "user"
        keygen("-t", "ed25519", "-N", "", "-C", "", "-f", str(self.user))
        self._secret("user private key", self.user)
        self.cas = {}
        self.n = 0

    def _secret(self, what, path):
        text = pathlib.Path(path).read_text()
        if "PRIVATE KEY" in text:
            body = "".join(l for l in text.splitlines() if "PRIVATE KEY" not in l)
            LEDGER.secret(what, body[:60])
        else:
            LEDGER.secret(what, text.split()[1])

    def ca(self, name, *kind):
        """A CA key (ssh-keygen -t/-b options in kind); its public key in authorized-keys form."""
        if name not in self.cas:
            path = self.dir / f"ca-{name}"
            keygen(*kind, "-N", "", "-C", "", "-f", str(path))
            self._secret(f"CA {name} private key", path)
            self.cas[name] = path
        return " ".join(self.cas[name].with_suffix(".pub").read_text().split()[:2])

    def cert(self, ca, *options, host=False):
        """A certificate of the user key signed by CA `ca`; returns its file."""
        self.n += 1
        pub = self.dir / f"user{self.n}.pub"
        pub.write_text((self.dir / "user.pub").read_text())
        args = ["-s", str(self.cas[ca]), "-I", f"id{self.n}", *options]
        if host:
            args.append("-h")
        keygen(*args, str(pub))
        cert = self.dir / f"user{self.n}-cert.pub"
        self._secret("user certificate", cert)
        return cert


class Daemon:
    def __init__(self, base):
        self.box = Sandbox(base)
        self.keys = Keys(base)
        self.host_key = self.box.base / "opt/zorlin/ssh_host_key"
        keygen("-t", "rsa", "-b", "3072", "-N", "", "-C", "", "-f", str(self.host_key))
        self.keys._secret("host private key", self.host_key)
        self.banner = self.box.base / "opt/zorlin/banner.txt"
        self.banner.write_text(BANNER)
        # The web service starts first with the services on, and needs its key pair to start.
        web = self.box.base / "opt/zorlin/web"
        web.mkdir(parents=True, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                        "-subj", "/CN=connector", "-keyout", str(web / "key.pem"),
                        "-out", str(web / "cert.pem")], check=True, capture_output=True)
        self.keys._secret("web private key", web / "key.pem")
        self.cc = self.box.start_command_center(API_KEY)
        self.ca_text = self.keys.ca("ed", "-t", "ed25519")
        self.serve_ca(self.ca_text)
        self.box.write_config(f"command_center_url: {self.cc.url}\napi_key_secret: {API_KEY}\n"
                              f"connector_name: {CONNECTOR_NAME}\n")
        self.console = self.box.base / "console.log"
        self.proc = self.box.start(console=self.console)
        try:
            wait_for(lambda: "SSH server, Listening for client connections" in self.log(),
                     what="the SSH service listening")
            wait_for(lambda: "received new connector tunnel configuration" in self.log(),
                     what="the first configuration")
        except BaseException:
            try:
                if self.proc.poll() is None:
                    stop(self.proc)
            finally:
                self.box.close()
            raise

    def serve_ca(self, ca_text):
        self.cc.serve({"id": "cfg", "org_id": "org", "name": "ssh", "display_name": "SSH",
                       "tunnel_ip_address": "", "keepalive": 25, "wireguard_public_key": "",
                       "wireguard_private_key": "", "cidrs": [], "access_tiers": [],
                       "ssh_ca_public_key": ca_text, "created_by": "", "updated_by": "",
                       "updated_at": 1700000000})

    def set_ca(self, ca_text):
        seen = self.log().count("received new connector tunnel configuration")
        self.serve_ca(ca_text)
        poll_now(self, self.proc)
        wait_for(lambda: self.log().count("received new connector tunnel configuration") > seen,
                 what="the new configuration")

    # poll_now wants what a World offers
    def log_count(self, text):
        return self.log().count(text)

    def log(self):
        return self.box.log_text()

    def ssh_args(self, cert, user=USER, *extra):
        args = ["ssh", "-F", "/dev/null", "-p", str(PORT), "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                "-i", str(self.keys.user), "-o", "ConnectTimeout=5"]
        if cert is not None:
            args += ["-o", f"CertificateFile={cert}"]
        return self.box.netns.cmd(*args, *extra, f"{user}@127.0.0.1")

    def shell(self, cert, rows=24, cols=80, extra=()):
        return ShellClient(self, cert, rows, cols, extra)


class ShellClient:
    """ssh -tt on a pseudo-terminal of the test's, so that it sends the terminal's size."""

    def __init__(self, daemon, cert, rows, cols, extra):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.proc = subprocess.Popen(daemon.ssh_args(cert, USER, "-tt", "-o", "LogLevel=ERROR",
                                                     *extra),
                                     stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True)
        os.close(slave)
        self.out = b""

    def send(self, text):
        os.write(self.master, text.encode())

    def read_until(self, pattern, timeout=15):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern.encode(), re.S)
        while not rx.search(self.out):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} in {self.out[-2000:]!r}")
            r, _, _ = select.select([self.master], [], [], left)
            if r:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"ssh ended before {pattern!r}: {self.out[-2000:]!r}")
                self.out += chunk
        return rx.search(self.out)

    def run(self, command, timeout=15):
        """Runs command in the remote shell and returns what it printed between two markers."""
        tag = f"M{time.monotonic_ns() % 10**6}"
        # The quotes keep the echoed command line from matching.
        self.send(f"echo {tag}''-start; {command}; echo {tag}''-end\n")
        m = self.read_until(f"{tag}-start\r?\n(.*?){tag}-end", timeout)
        return m.group(1).decode(errors="replace").replace("\r", "")

    def resize(self, rows, cols):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.proc.send_signal(signal.SIGWINCH)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        os.close(self.master)


@pytest.fixture(scope="module")
def account():
    if os.geteuid() != 0:
        pytest.skip("needs root for namespaces and the example account")
    made = subprocess.run(["id", USER], capture_output=True).returncode != 0
    if made:
        subprocess.run(["useradd", "-m", "-d", f"/home/{USER}", "-s", "/bin/bash", USER],
                       check=True, capture_output=True)
    try:
        yield USER
    finally:
        if made:
            subprocess.run(["pkill", "-KILL", "-u", USER], capture_output=True)
            subprocess.run(["userdel", "-r", USER], capture_output=True)


@pytest.fixture(scope="module")
def stalled():
    """Opened before the daemon so its clock starts first; see module doc."""
    return []


@pytest.fixture(scope="module")
def daemon(account, tmp_path_factory, stalled):
    d = Daemon(tmp_path_factory.mktemp("ssh"))
    try:
        # One client that sends its identification and then nothing.
        stalled.append(subprocess.Popen(
            d.box.netns.cmd(PYTHON, "-c", STALLER), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True))
        assert stalled[0].stdout.readline().startswith("connected")
        stalled.append(time.monotonic())
        yield d
    finally:
        for p in stalled[:1]:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            p.stdout.close()
            p.stdin.close()
        try:
            if d.proc.poll() is None:
                stop(d.proc)
        finally:
            d.box.close()


STALLER = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", 9022))
s.sendall(b"SSH-2.0-Staller_1.0\r\n")
print("connected", flush=True)
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
print("closed", flush=True)
sys.stdin.read()
"""


def wait_line(d, text, since=0, timeout=10):
    wait_for(lambda: text in d.log()[since:], timeout=timeout, what=repr(text))


def refused(d, cert, user=USER, timeout=15):
    """Runs a client that must be refused; returns its stderr (banner included)."""
    r = subprocess.run(d.ssh_args(cert, user, "-o", "LogLevel=INFO", "-N"),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=timeout)
    assert r.returncode == 255, r.stderr
    assert "Permission denied" in r.stderr, r.stderr
    return r.stderr


def admitted(d, cert, user=USER, extra=()):
    """Logs in with a shell, runs `id -un`, exits; returns the session's output."""
    s = d.shell(cert, extra=extra)
    try:
        return s.run("id -un")
    finally:
        s.send("exit\n")
        s.proc.wait(timeout=15)
        s.close()


# --- authentication ---------------------------------------------------------------------------

def test_plain_key_is_refused_with_the_reasons_listed(daemon):
    since = len(daemon.log())
    err = refused(daemon, None)
    assert f"Welcome {USER} to {CONNECTOR_NAME}" in err
    wait_line(daemon, "failed to handshake (authentication failed: [ssh: normal key pairs not "
                      "accepted])", since)


def test_six_refusals_end_the_connection(daemon):
    extra = []
    for i in range(7):
        key = daemon.keys.dir / f"plain{i}"
        if not key.exists():
            keygen("-t", "ed25519", "-N", "", "-C", "", "-f", str(key))
            daemon.keys._secret("plain private key", key)
        extra += ["-i", str(key)]
    since = len(daemon.log())
    r = subprocess.run(daemon.ssh_args(None, USER, "-o", "LogLevel=INFO", "-N", *extra),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=15)
    assert r.returncode == 255
    assert "too many authentication failures" in r.stderr, r.stderr
    wait_line(daemon, "failed to handshake (too many authentication failures: [" +
              ", ".join(["ssh: normal key pairs not accepted"] * 6) + "])", since)


def test_certificate_without_principals_is_admitted_under_any_name(daemon):
    cert = daemon.keys.cert("ed")
    since = len(daemon.log())
    assert admitted(daemon, cert).strip() == USER
    assert admitted(daemon, cert, user="somebody-else").strip() == USER
    log = daemon.log()[since:]
    assert re.search(r"new SSH connection from 127\.0\.0\.1:\d+ \(SSH-2\.0-OpenSSH_", log)
    assert "Closing connection to: 127.0.0.1:" in log


# OpenSSH's client itself will not present a host certificate or one whose signature it cannot
# verify; those two refusals are shown by the unit tests with certificates built byte by byte.
@pytest.mark.parametrize("case", ["not yet valid", "expired", "other CA"])
def test_certificate_refusals(daemon, case):
    keys = daemon.keys
    if case == "not yet valid":
        cert, reason = keys.cert("ed", "-V", "+1h:+2h"), "ssh: cert is not yet valid"
    elif case == "expired":
        # valid-before is this very second: expired by the time the client connects.
        now = int(time.time())
        cert, reason = keys.cert("ed", "-V", f"0x{now - 60:x}:0x{now:x}"), "ssh: cert has expired"
    else:
        keys.ca("other", "-t", "ed25519")
        cert, reason = keys.cert("other"), "ssh: certificate signed by unrecognized authority"
    since = len(daemon.log())
    err = refused(daemon, cert)
    assert f"Welcome {USER} to {CONNECTOR_NAME}" in err  # the banner comes before the verdict
    wait_line(daemon, f"failed to handshake (authentication failed: [{reason}", since)


@pytest.mark.parametrize("option,ok", [("source-address=10.9.9.0/24", False),
                                       ("source-address=10.9.9.0/24,127.0.0.0/8", True)])
def test_source_address(daemon, option, ok):
    cert = daemon.keys.cert("ed", "-O", option)
    since = len(daemon.log())
    if ok:
        assert admitted(daemon, cert).strip() == USER
    else:
        refused(daemon, cert)
        wait_line(daemon, "ssh: remote address 127.0.0.1 is not allowed because of "
                          "source-address restriction", since)


def test_ca_replaced_at_run_time_and_every_key_type(daemon):
    old = daemon.keys.cert("ed")
    for name, kind in (("rsa", ("-t", "rsa", "-b", "3072")), ("ecdsa", ("-t", "ecdsa"))):
        text = daemon.keys.ca(name, *kind)
        daemon.set_ca(text)
        since = len(daemon.log())
        refused(daemon, old)
        wait_line(daemon, "ssh: certificate signed by unrecognized authority", since)
        assert admitted(daemon, daemon.keys.cert(name)).strip() == USER
    daemon.set_ca(daemon.ca_text)
    assert admitted(daemon, old).strip() == USER


def test_ca_key_with_a_comment_refuses_and_logs_both_forms(daemon):
    cert = daemon.keys.cert("ed")
    daemon.set_ca(daemon.ca_text + " ops@example")
    try:
        since = len(daemon.log())
        refused(daemon, cert)
        wait_line(daemon, f"CA public key mismatch, expected:{daemon.ca_text} ops@example, "
                          f"got:{daemon.ca_text}", since)
    finally:
        daemon.set_ca(daemon.ca_text)


def test_built_in_banner_without_the_file(daemon):
    daemon.banner.unlink()
    try:
        since = len(daemon.log())
        err = refused(daemon, None, user="visitor")
        assert "Zorlin Security - Example SSH Service" in err
        assert f"Hi visitor, You're seeing this message" in err
        assert f"connector: {CONNECTOR_NAME}" in err
        wait_line(daemon, "Failed to parse banner file, err:open /opt/zorlin/banner.txt: ", since)
    finally:
        daemon.banner.write_text(BANNER)


def test_client_that_leaves_at_once_leaves_no_line(daemon):
    before = daemon.log()
    daemon.box.netns.run(PYTHON, "-c", "import socket; socket.create_connection(('127.0.0.1', "
                                       "9022)).close()")
    # A refused client afterwards: its lines are the only new ones.
    refused(daemon, None)
    wait_line(daemon, "failed to handshake (", len(before))
    new = [l for l in daemon.log()[len(before):].splitlines()
           if "(sshd." in l and "no authentication request within" not in l]
    assert new and all("failed to handshake (authentication failed" in l for l in new), new


# --- sessions ---------------------------------------------------------------------------------

def test_session_pty_env_forwarding_and_close(daemon):
    cert = daemon.keys.cert("ed")
    since = len(daemon.log())
    s = daemon.shell(cert, rows=24, cols=80, extra=(
        "-o", "SetEnv=TERM=vt100 LANG=C.UTF-8 LD_PRELOAD=/tmp/evil.so",
        "-L", "127.0.0.1:19022:127.0.0.1:22"))
    try:
        assert s.run("stty size").strip() == "24 80"
        s.resize(30, 100)
        wait_for(lambda: s.run("stty size").strip() == "30 100", what="the new size")
        assert s.run("echo $TERM").strip() == "vt100"
        assert s.run("pwd").strip() == f"/home/{USER}"
        # A forwarded port is refused; the session goes on.
        daemon.box.netns.run(PYTHON, "-c", "import socket\ntry:\n s=socket.create_connection(("
                             "'127.0.0.1',19022)); s.recv(10)\nexcept OSError: pass", check=False,
                             timeout=10)
        wait_line(daemon, "Unable to handle channel request, rejecting.", since)
        assert s.run("echo still here").strip() == "still here"
        s.send("exit\n")
        # No exit status comes: the channel just closes, which OpenSSH reports as 255.
        assert s.proc.wait(timeout=15) == 255
    finally:
        s.close()
    wait_line(daemon, "session closed", since)
    log = daemon.log()[since:]
    assert 'env "LD_PRELOAD" ignored' in log
    assert "/tmp/evil.so" not in log.split("session shell: ", 1)[1]
    shell_line = next(l for l in log.splitlines() if "session shell: " in l)
    assert "TERM=vt100" in shell_line and "LANG=C.UTF-8" in shell_line
    assert "LD_PRELOAD" not in shell_line
    assert "got pty-req" in log and "pty ready" in log and "got window-change" in log


def test_exec_and_subsystem_get_no_reply(daemon):
    cert = daemon.keys.cert("ed")
    since = len(daemon.log())
    for extra, line in ((("true",), "exec ignored 'true'"),
                        (("-s", "sftp"), "unknown request: subsystem")):
        args = daemon.ssh_args(cert, USER, "-o", "LogLevel=ERROR")
        # the command goes after the destination
        p = subprocess.Popen(args[:-1] + [args[-1]] + list(extra) if extra[0] != "-s"
                             else args[:-1] + ["-s", args[-1], "sftp"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        try:
            wait_line(daemon, line, since)
            # No reply: the client is still waiting for one.
            assert p.poll() is None
        finally:
            p.kill()
            p.communicate(timeout=10)


def test_client_gone_hangs_the_shell_up(daemon):
    cert = daemon.keys.cert("ed")
    since = len(daemon.log())
    s = daemon.shell(cert)
    try:
        pid = s.run("echo $$").strip()
        s.proc.kill()
        s.proc.wait(timeout=10)
    finally:
        s.close()
    wait_line(daemon, "session closed", since)
    wait_for(lambda: not pathlib.Path(f"/proc/{pid}").exists(), what="the shell gone")
    # No zombie of the daemon's: every child it had is reaped.
    kids = subprocess.run(["ps", "-o", "stat=,comm=", "--ppid", str(_daemon_pid(daemon))],
                          capture_output=True, text=True).stdout
    assert "Z" not in "".join(l.split()[0] for l in kids.splitlines() if l.strip()), kids


def _daemon_pid(d):
    # The sandbox's launcher execs the daemon, so the Popen's pid is the daemon's.
    return d.proc.pid


def test_a_thousand_silent_connections(daemon):
    """One address holding a thousand silent connections keeps only its share of those still
    authenticating, with at most a line a second for the burst; a certificate login from another address goes
    through meanwhile, and the held ones are cut when no version line comes."""
    since = len(daemon.log())
    holder = subprocess.Popen(daemon.box.netns.cmd(PYTHON, "-c", HOLDER), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        line = holder.stdout.readline()
        assert line.startswith("held"), line
        wait_line(daemon, "SSH connections from 127.0.0.1 are still authenticating; closing its "
                          "new ones", since)
        assert admitted(daemon, daemon.keys.cert("ed"), extra=("-b", "127.0.0.2")).strip() == USER
        assert re.search(r"new SSH connection from 127\.0\.0\.2:\d+ ", daemon.log()[since:])
        wait_line(daemon, "failed to handshake (no version line within 5s)", since, timeout=20)
        # One line a second at most, however long the burst takes on a slow machine: never one
        # for each of the 992 refused.
        stamps = re.findall(r"^\[([^\]]+)\] .*are still authenticating; closing its new ones",
                            daemon.log()[since:], re.M)
        assert 1 <= len(stamps) < 100, stamps
        assert len(set(stamps)) == len(stamps), f"two lines within a second: {stamps}"
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
        holder.stdout.close()


HOLDER = r"""
import socket, sys, time
held = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", 9022))
    held.append(s)
print("held", len(held), flush=True)
sys.stdin.read()
"""


def test_stalled_client_is_cut_without_an_authentication_request(daemon, stalled):
    """Last: the logins above happened beside this client, which sent its version line and then
    nothing; it is cut 10 s after it connected, never before."""
    r, _, _ = select.select([stalled[0].stdout], [], [], 20)
    assert r, "the stalled client is still connected"
    assert stalled[0].stdout.readline().startswith("closed")
    assert time.monotonic() - stalled[1] >= 9.5
    assert "failed to handshake (no authentication request within 10s)" in daemon.log()

