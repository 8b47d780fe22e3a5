"""Shared fixtures: the real daemon in private mount and network namespaces.

Layout seen by the daemon (a network namespace of the test's own, "zc<pid>-<n>", with only a
loopback; nothing is linked to the host's namespace):

    /opt      -> <tmp>/opt      (holds zorlin/connector-config.yaml)
    /var/log  -> <tmp>/var-log  (the daemon creates zorlin/connector.log here)
    /var/run  -> <tmp>/var-run
    /etc/resolv.conf -> <tmp>/resolv.conf   (only when the test wrote that file)
    /dev/net  -> <tmp>/dev-net  (only when the test made that folder)
    /etc/passwd -> <tmp>/passwd, /home -> <tmp>/home   (likewise)

Because those are bind mounts of test-owned folders, the test reads the daemon's files straight
from <tmp> while the host's own /opt and /var/log stay untouched.
"""

import difflib
import itertools
import json
import os
import pathlib
import re
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONNECTOR = pathlib.Path(os.environ.get("ZORLIN_CONNECTOR", ROOT / "build" / "connector"))
FAKE_CC = ROOT / "tools" / "fake-command-center"
PYTHON = "/usr/bin/python3"
_names = itertools.count()

# Every process the suite starts inherits this variable (the daemon, wireguard-go, dnsmasq, the
# stand-in command center, web servers, and whatever they start in turn), so that the end of the
# run finds any of them still alive, in whatever namespace it sits, without mistaking another
# run's or another user's processes for ours.
RUN_MARK_NAME = "ZORLIN_E2E_RUN"
RUN_MARK = f"{os.getpid()}-{time.time_ns()}"
os.environ[RUN_MARK_NAME] = RUN_MARK

# Runs inside the new namespaces: bind the test's folders over the daemon's fixed paths, then
# become the daemon so that signals reach it directly.
LAUNCH = r"""
set -e
mount --make-rprivate /
mount --bind "$1/opt" /opt
mount --bind "$1/var-log" /var/log
mount --bind "$1/var-run" /var/run
# A resolver file of the test's own, when it made one (the host's name server is not reachable
# from a namespace of the test's).
if [ -f "$1/resolv.conf" ]; then mount --bind "$1/resolv.conf" /etc/resolv.conf; fi
# A /dev/net of the test's own, when it made one (an empty one: a host without a TUN device).
if [ -d "$1/dev-net" ]; then mount --bind "$1/dev-net" /dev/net; fi
# An account table and homes of the test's own, when it made them.
if [ -f "$1/passwd" ]; then mount --bind "$1/passwd" /etc/passwd; fi
if [ -d "$1/home" ]; then mount --bind "$1/home" /home; fi
shift
exec "$@"
"""


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes more than a few seconds")


# The end of an apply: the provider's Up logs the devices.
APPLIED_MARK = ") wireguard devices: "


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


class SecretLedger:
    """Every secret the run hands to a daemon, and every file and console output a daemon
    wrote, checked against each other at the end of the run: a secret of one test must not turn
    up anywhere, not even in another test's files."""

    def __init__(self):
        self.secrets = {}  # value -> what it is
        self.paths = []    # files, or folders read with everything below them
        self.texts = []    # (where, text) of outputs read from pipes

    def secret(self, what, value):
        if value:
            self.secrets.setdefault(value, what)
            # A key served with blanks around it (a line feed from the file it was read from)
            # would show in a log escaped, and so without them.
            if value.strip() and value.strip() != value:
                self.secrets.setdefault(value.strip(), what)

    def watch(self, path):
        self.paths.append(pathlib.Path(path))

    def text(self, where, text):
        if text:
            self.texts.append((where, text))

    def sources(self):
        for path in self.paths:
            if path.is_dir():
                files = sorted(f for f in path.rglob("*") if f.is_file())
            else:
                files = [path] if path.is_file() else []
            for f in files:
                yield str(f), f.read_text(errors="replace")
        yield from self.texts

    def leaks(self):
        """(where, count of sources read); each leak names the secret's kind and the line, with
        the secret itself masked so that the report does not spread it further."""
        found, read = [], 0
        for where, text in self.sources():
            read += 1
            hits = [(value, what) for value, what in self.secrets.items() if value in text]
            if not hits:
                continue
            for number, line in enumerate(text.splitlines(), 1):
                for value, what in hits:
                    if value in line:
                        masked = line
                        for v, w in self.secrets.items():
                            masked = masked.replace(v, f"<{w}>")
                        found.append(f"{what} in {where}:{number}: {masked[:300]}")
        return found, read


LEDGER = SecretLedger()

# A log file line may hold no raw control character but the tab, whoever wrote the bytes in it:
# text from outside reaches the log escaped. Nor may any line grow past this, however long what
# a client sent: an outside value is cut where it enters the line.
LOG_LINE_LIMIT = 16 * 1024
_COLOUR = re.compile(r"\x1b\[[0-9;]*m")
_RAW_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]")


def log_faults(sources):
    """(where:line, fault) of every daemon log file or console line that shows outside text
    unescaped or unbounded. The console's colours, the daemon's own control sequences, are
    taken off first."""
    faults = []
    for where, text in sources:
        if not where.endswith(".log") and not where.startswith("console of"):
            continue
        text = _COLOUR.sub("", text)
        for number, line in enumerate(text.split("\n"), 1):
            if len(line.encode(errors="replace")) > LOG_LINE_LIMIT:
                faults.append(f"{where}:{number}: a line of {len(line)} characters")
            m = _RAW_CONTROL.search(line)
            if m:
                faults.append(f"{where}:{number}: raw U+{ord(m.group()):04X} in {line[:200]!r}")
    return faults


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

    def __init__(self, box, api_key, tls=None):
        """tls: (certificate file, key file) to serve HTTPS with."""
        self.box = box
        self.config_file = box.base / "cc-config.json"
        self.requests_file = box.base / "cc-requests.jsonl"
        self.control_file = box.base / "cc-control.json"
        self.config_file.write_text("{}")
        self.url = ("https" if tls else "http") + "://127.0.0.1:8080"
        self._cmd = box.netns.cmd(PYTHON, str(FAKE_CC), "--listen", "127.0.0.1:8080",
                                  "--config", str(self.config_file),
                                  "--log", str(self.requests_file), "--api-key", api_key,
                                  "--control", str(self.control_file), "--exit-with-parent")
        if tls:
            self._cmd += ["--cert", str(tls[0]), "--key", str(tls[1])]
        self.proc = None
        self.start()

    def start(self):
        """Starts the server, again after stop(), serving what it served before."""
        self.proc = subprocess.Popen(self._cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening"):
            self.proc.kill()
            _, err = self.proc.communicate(timeout=10)
            raise AssertionError(f"fake command center did not start: {line}{err}")

    def serve(self, config: dict):
        LEDGER.secret("connector private key", config.get("wireguard_private_key"))
        self.config_file.write_text(json.dumps(config))

    def serve_text(self, text: str, secrets=()):
        """Serves `text` inside the {"data": ...} envelope as it is, JSON or not; `secrets` are
        the private keys in it."""
        for value in secrets:
            LEDGER.secret("connector private key", value)
        self.config_file.write_text(text)

    def misbehave(self, control: dict):
        self.control_file.write_text(json.dumps(control))

    def requests(self):
        try:
            lines = self.requests_file.read_text().splitlines()
        except FileNotFoundError:
            return []
        return [json.loads(l) for l in lines if l.strip()]

    def stop(self):
        """Stops the server: nothing listens on its address until start()."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc = None

    def close(self):
        self.stop()


class Sandbox:
    def __init__(self, base: pathlib.Path):
        self.base = base
        for d in ("opt/zorlin", "var-log", "var-run"):
            (base / d).mkdir(parents=True, exist_ok=True)
        self.procs = []
        self.netns = Netns()
        self.command_center = None
        # The daemon's log file, its backups and the device log all land below here.
        LEDGER.watch(base / "var-log")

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
        for key in re.findall(r"^api_key_secret:[ \t]*(\S+)", text, re.M):
            LEDGER.secret("API key", key.strip("'\""))
        self.config_path.write_text(text)

    def start_command_center(self, api_key, tls=None):
        self.command_center = CommandCenter(self, api_key, tls=tls)
        return self.command_center

    def command(self, program, *args):
        """The command line that runs program inside the daemon's network and mount view."""
        return self.netns.cmd("unshare", "--mount", "--propagation", "private", "--",
                              "/bin/sh", "-c", LAUNCH, "sh", str(self.base), str(program), *args)

    def start(self, *args, console=None, env=None):
        """Starts the daemon. With console (a path), its standard output and error go to that
        file instead of pipes, so that a long run never blocks on a full pipe. With env, these
        variables are added to the daemon's environment."""
        environ = dict(os.environ, **env) if env else None
        if console is None:
            p = subprocess.Popen(self.command(CONNECTOR, *args), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=environ)
        else:
            LEDGER.watch(console)
            with open(console, "ab") as sink:
                p = subprocess.Popen(self.command(CONNECTOR, *args), stdin=subprocess.DEVNULL,
                                     stdout=sink, stderr=subprocess.STDOUT, env=environ)
        self.procs.append(p)
        return p

    def call(self, program, *args, timeout=30, check=True):
        """Runs a host tool (wg, ...) in the daemon's network and mount view, as the daemon
        sees the host."""
        return subprocess.run(self.command(program, *args), capture_output=True, text=True,
                              timeout=timeout, check=check, stdin=subprocess.DEVNULL)

    def run(self, *args, timeout=30):
        p = self.start(*args)
        out, err = p.communicate(timeout=timeout)
        LEDGER.text(f"console of `connector {' '.join(args)}` in {self.base}", out + err)
        return p.returncode, out, err

    def log_text(self):
        try:
            return self.log_file.read_text()
        except FileNotFoundError:
            return ""

    def close(self):
        errors = []
        for p in self.procs:
            try:
                self._end(p)
            except Exception as e:  # keep tearing down; report at the end
                errors.append(repr(e))
        for step in (lambda: self.command_center and self.command_center.close(),
                     self.netns.close):
            try:
                step()
            except Exception as e:
                errors.append(repr(e))
        if errors:
            raise AssertionError(f"sandbox tear-down failed: {errors}")

    def _end(self, p):
        if p.poll() is None:
            p.kill()
            p.wait(timeout=10)
        # What a test left unread still counts for the secrets check.
        if p.stdout and not p.stdout.closed:
            try:
                out, err = p.communicate(timeout=5)
                LEDGER.text(f"console of pid {p.pid} in {self.base}", (out or "") + (err or ""))
            except subprocess.TimeoutExpired:
                pass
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


class InstallRoot:
    """A Debian root to install packages into without touching the host: the host's own root
    seen through an overlay whose writes land below base/upper, mounted in a mount namespace
    that a process of the test's own holds. Commands run in it through nsenter and chroot; the
    test reads its files through path(). Closing ends the holder, and with it every mount."""

    def __init__(self, base: pathlib.Path, chroot=True):
        """chroot: mount what commands run through chroot need (/proc, /dev, an empty /run
        and /tmp); without it the tree is left for a container manager to set up."""
        self.base = base
        for d in ("upper", "work", "merged"):
            (base / d).mkdir(parents=True, exist_ok=True)
        self.merged = base / "merged"
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--",
                                        "sleep", "infinity"], stdin=subprocess.DEVNULL)
        ours = os.readlink("/proc/self/ns/mnt")
        wait_for(lambda: os.readlink(f"/proc/{self.holder.pid}/ns/mnt") != ours,
                 what="the install root's mount namespace")
        m = str(self.merged)
        self.enter("mount", "-t", "overlay", "overlay", "-o",
                   f"lowerdir=/,upperdir={base / 'upper'},workdir={base / 'work'}", m)
        if not chroot:
            return
        self.enter("mount", "--rbind", "/proc", f"{m}/proc")
        self.enter("mount", "--rbind", "/dev", f"{m}/dev")
        # An empty /run: no service manager runs in the root, and the maintainer scripts see so.
        for d in ("/tmp", "/run"):
            self.enter("mount", "-t", "tmpfs", "tmpfs", f"{m}{d}")

    def _enter_cmd(self, *args, netns=None):
        net = [f"--net=/run/netns/{netns.name}"] if netns else []
        return ["nsenter", "-t", str(self.holder.pid), "-m", *net, "--", *args]

    def enter(self, *args):
        subprocess.run(self._enter_cmd(*args), check=True, capture_output=True, text=True)

    def cmd(self, *args, netns=None):
        """The command line that runs args inside the root (in netns when given)."""
        return self._enter_cmd("chroot", str(self.merged), *args, netns=netns)

    def run(self, *args, check=True, timeout=120, netns=None):
        r = subprocess.run(self.cmd(*args, netns=netns), capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(args)} in the install root failed "
                                 f"({r.returncode}):\n{r.stdout}{r.stderr}")
        return r

    def path(self, path):
        """A path inside the root, as the test process reaches it."""
        return pathlib.Path(f"/proc/{self.holder.pid}/root{self.merged}") / path.lstrip("/")

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait(timeout=10)


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """The Debian package of the daemon under test, made once per run with the build's CPack
    configuration."""
    build = CONNECTOR.parent
    if not (build / "CPackConfig.cmake").exists():
        pytest.skip(f"no CPack configuration in {build}")
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out / "work"),
                        "-D", f"CPACK_OUTPUT_FILE_PREFIX={out}"],
                       cwd=build, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    [package] = out.glob("*.deb")
    return package


@pytest.fixture
def install_root(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for mount namespaces")
    root = InstallRoot(tmp_path / "install-root")
    yield root
    root.close()


def stop(proc, sig=signal.SIGTERM, timeout=10):
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=timeout)
    LEDGER.text(f"console of pid {proc.pid}", (out or "") + (err or ""))
    return proc.returncode, out, err


# --- The tunnel world: the daemon's namespace, an access tier and a private LAN -------------
#
#   access tier "at"                    connector (the sandbox's namespace)          LAN "lan"
#   wireguard-go wg-at 100.64.0.1/32    wg1 100.64.0.2/32 (the daemon's own)
#   veth c0 172.30.0.2/24 ------------- veth at0 172.30.0.1/24
#                                       veth lan0 192.168.0.1/24 ------------- veth c0 192.168.0.10/24
#                                       route 10.0.0.0/8 via 192.168.0.10            + 10.1.2.3/8
#
# Every link lives only in namespaces the fixture creates; nothing touches the host's own
# network namespace. The access tier runs in a mount namespace of its own as well, with a test
# folder over /var/run, so its control socket never shows up in the daemon's /var/run/wireguard.

WIREGUARD_GO = "/usr/bin/wireguard-go"
WG = "/usr/bin/wg"
DNSMASQ = "/usr/sbin/dnsmasq"
DIG = "/usr/bin/dig"

TIER_TUNNEL_IP = "100.64.0.1"
CONNECTOR_TUNNEL_IP = "100.64.0.2"
TIER_VETH_IP = "172.30.0.2"
CONNECTOR_VETH_IP = "172.30.0.1"
TIER_PORT = 51820
LAN_HOST = "192.168.0.10"
LAN_ALIAS = "10.1.2.3"
HTTP_PORT = 8000
# The name the LAN's name server (when the world has one) answers, and its address.
LAN_NAME = "app.lan"
LAN_NAME_ADDRESS = "192.168.0.10"
# What the daemon's NETMAP rules publish, as seen from the access tier: 0.0.0.0/8 for 10/8,
# 1.16.0.0/12 for 172.16/12 and 1.168.0.0/16 for 192.168/16 (the parts of them that a route
# can name).
MAPPED_RANGES = ("0.0.0.0/8", "1.16.0.0/12", "1.168.0.0/16")

# Like LAUNCH, for the access tier: its own /var/run only.
TIER_LAUNCH = r"""
set -e
mount --make-rprivate /
mount --bind "$1" /var/run
shift
exec "$@"
"""

# One ICMP echo request over a raw socket, waiting for its reply: exit 0 on the reply.
# (No ping program is needed on the machine.)
ICMP_ECHO = r"""
import os, socket, struct, sys, time
target, limit = sys.argv[1], float(sys.argv[2])
def checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF
ident = os.getpid() & 0xFFFF
payload = b"zorlin-e2e-echo!"
head = struct.pack("!BBHHH", 8, 0, 0, ident, 7)
packet = head[:2] + struct.pack("!H", checksum(head + payload)) + head[4:] + payload
sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
sock.sendto(packet, (target, 0))
deadline = time.monotonic() + limit
while True:
    left = deadline - time.monotonic()
    if left <= 0:
        sys.exit(1)
    sock.settimeout(left)
    try:
        data, addr = sock.recvfrom(4096)
    except socket.timeout:
        sys.exit(1)
    ihl = (data[0] & 0x0F) * 4
    kind, _, _, rid, seq = struct.unpack("!BBHHH", data[ihl:ihl + 8])
    if kind == 0 and rid == ident and seq == 7 and addr[0] == target:
        print("reply from", addr[0])
        sys.exit(0)
"""


# A static web server that logs "<client address> - - [date] request" lines. Unlike
# `python3 -m http.server` it looks no name up before it listens.
HTTP_SERVER = r"""
import functools, http.server, socketserver, sys
class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]
address, port, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
Server((address, port), handler).serve_forever()
"""


def wg_genkey():
    private = subprocess.run([WG, "genkey"], check=True, capture_output=True,
                             text=True).stdout.strip()
    public = subprocess.run([WG, "pubkey"], input=private + "\n", check=True,
                            capture_output=True, text=True).stdout.strip()
    return private, public


def tunnel_tools_missing(*extra):
    missing = [t for t in (WIREGUARD_GO, WG, "/usr/bin/curl", "/usr/sbin/iptables",
                           "/usr/sbin/iptables-save", "/usr/sbin/ip6tables-save") + extra
               if not os.path.exists(t)]
    if not os.path.exists("/dev/net/tun"):
        missing.append("/dev/net/tun")
    return missing


class AccessTier:
    """Debian's wireguard-go as "wg-at" in its own network and mount namespace, on veth_ip of a
    veth pair whose other end, in the connector's namespace, is connector_veth_ip; tunnel_ip is
    its own tunnel address. `device`, for benchmarks, runs another userspace device instead:
    a function of the interface's name giving its command line."""

    def __init__(self, base: pathlib.Path, netns: Netns, name="wg-at", tunnel_ip=TIER_TUNNEL_IP,
                 veth_ip=TIER_VETH_IP, connector_veth_ip=CONNECTOR_VETH_IP, label="tier",
                 tier_id="at-1", device=None):
        self.netns = netns
        self.device = device
        self.name = name
        self.tunnel_ip = tunnel_ip
        self.veth_ip = veth_ip
        self.connector_veth_ip = connector_veth_ip
        self.tier_id = tier_id
        self.run_dir = base / f"{label}-var-run"
        self.run_dir.mkdir(parents=True, exist_ok=True)
        self.key_file = base / f"{label}.key"
        self.private_key, self.public_key = wg_genkey()
        LEDGER.secret("access tier private key", self.private_key)
        self.key_file.touch(mode=0o600)
        self.key_file.write_text(self.private_key + "\n")
        self.log_path = base / f"{label}-wireguard-go.log"
        self.proc = None

    @property
    def endpoint(self):
        return f"{self.veth_ip}:{TIER_PORT}"

    def config_entry(self):
        """This tier as the command center lists it in a tunnel configuration."""
        return {"access_tier_id": self.tier_id, "wireguard_public_key": self.public_key,
                "endpoint": self.endpoint, "allowed_ips": f"{self.tunnel_ip}/32"}

    def cmd(self, *args):
        return self.netns.cmd("unshare", "--mount", "--propagation", "private", "--",
                              "/bin/sh", "-c", TIER_LAUNCH, "sh", str(self.run_dir), *args)

    def run(self, *args, check=True, timeout=30):
        return subprocess.run(self.cmd(*args), capture_output=True, text=True, check=check,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    @property
    def socket_path(self):
        return self.run_dir / "wireguard" / f"{self.name}.sock"

    def start(self, connector_public_key):
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="verbose",
                   WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        with open(self.log_path, "ab") as sink:
            argv = self.device(self.name) if self.device else (WIREGUARD_GO, "-f", self.name)
            self.proc = subprocess.Popen(self.cmd(*argv), env=env,
                                         stdin=subprocess.DEVNULL, stdout=sink,
                                         stderr=subprocess.STDOUT)
        wait_for(lambda: self.socket_path.exists() or self.proc.poll() is not None,
                 timeout=10, what="the access tier's wireguard-go socket")
        if self.proc.poll() is not None:
            raise AssertionError(f"wireguard-go ended: {self.log_path.read_text()}")
        self.run(WG, "set", self.name, "private-key", str(self.key_file),
                 "listen-port", str(TIER_PORT),
                 "peer", connector_public_key,
                 "allowed-ips", ",".join((f"{CONNECTOR_TUNNEL_IP}/32",) + MAPPED_RANGES))
        ns = self.netns
        ns.run("ip", "address", "add", f"{self.tunnel_ip}/32", "dev", self.name)
        ns.run("ip", "link", "set", self.name, "up")
        for dest in (f"{CONNECTOR_TUNNEL_IP}/32",) + MAPPED_RANGES:
            ns.run("ip", "route", "add", dest, "dev", self.name, "src", self.tunnel_ip)

    def set_endpoint(self, connector_public_key, endpoint):
        self.run(WG, "set", self.name, "peer", connector_public_key, "endpoint", endpoint)

    def show(self):
        return self.run(WG, "show", self.name, "dump").stdout

    def close(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class World:
    """The daemon's namespace (the sandbox's), an access tier and a LAN, linked by veth pairs
    that exist only inside them, with an HTTP server in the LAN and, with lan_dns, a name server
    there too. `tier_device` is passed on to the first access tier."""

    def __init__(self, box: Sandbox, name_server="127.0.0.1", lan_dns=False, tier_device=None):
        self.box = box
        self.tier_device = tier_device
        # The daemon's resolver file names this server. On 127.0.0.1 nobody listens, so every
        # look-up (iptables -L resolves the addresses it lists) fails at once.
        self.name_server = name_server
        self.lan_dns = lan_dns
        self.conn = box.netns
        self.tier_ns = None
        self.lan_ns = None
        self.tier = None
        self.tiers = []
        # Other programs' WireGuard devices in the connector's namespace.
        self.foreign = []
        self.extra_ns = []
        # Processes of the world's own besides the tiers: web servers, the name server.
        self.helpers = []
        self.api_key = "api-key-tunnel-7c2e9a"
        self.connector_private_key, self.connector_public_key = wg_genkey()
        # Two web servers in the LAN, one per address, each saying which address it is on.
        self.http_sites = {LAN_HOST: box.base / "lan-www-192", LAN_ALIAS: box.base / "lan-www-10"}
        self.http_log = box.base / "lan-http.log"
        self.dns_log = box.base / "lan-dnsmasq.log"
        self.console = box.base / "console.log"
        self.cc = None
        self._previous_log = None

    # Set-up -----------------------------------------------------------------------------
    def build(self):
        self.tier_ns = Netns(prefix="zcat")
        self.lan_ns = Netns(prefix="zclan")
        conn, tier_ns, lan_ns = self.conn, self.tier_ns, self.lan_ns
        # Link-local IPv6 addresses (and their local routes) come at once, not after duplicate
        # address detection, so that snapshots taken before the daemon starts are final.
        conn.run("sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0",
                 "net.ipv6.conf.all.accept_dad=0")

        # Both veth ends are created inside the connector's namespace and one end is moved on,
        # so no end ever sits in the host's namespace.
        conn.run("ip", "link", "add", "at0", "type", "veth", "peer", "name", "c0",
                 "netns", tier_ns.name)
        conn.run("ip", "link", "add", "lan0", "type", "veth", "peer", "name", "c0",
                 "netns", lan_ns.name)
        conn.run("ip", "address", "add", f"{CONNECTOR_VETH_IP}/24", "dev", "at0")
        conn.run("ip", "address", "add", "192.168.0.1/24", "dev", "lan0")
        conn.run("ip", "link", "set", "at0", "up")
        conn.run("ip", "link", "set", "lan0", "up")
        tier_ns.run("ip", "address", "add", f"{TIER_VETH_IP}/24", "dev", "c0")
        tier_ns.run("ip", "link", "set", "c0", "up")
        lan_ns.run("ip", "address", "add", f"{LAN_HOST}/24", "dev", "c0")
        lan_ns.run("ip", "address", "add", f"{LAN_ALIAS}/8", "dev", "c0")
        lan_ns.run("ip", "link", "set", "c0", "up")
        lan_ns.run("ip", "route", "add", "default", "via", "192.168.0.1")
        conn.run("ip", "route", "add", "10.0.0.0/8", "via", LAN_HOST, "dev", "lan0")
        (self.box.base / "resolv.conf").write_text(f"nameserver {self.name_server}\n")
        # A rule of someone else's in the nat table: the daemon must leave it alone.
        conn.run("iptables", "-w", "-t", "nat", "-A", "POSTROUTING", "-s", "198.51.100.0/24",
                 "-j", "RETURN")

        for address, root in self.http_sites.items():
            root.mkdir(exist_ok=True)
            (root / "hello.txt").write_text(f"hello from {address} in the private LAN\n")
            with open(self.http_log, "ab") as sink:
                self.helpers.append(subprocess.Popen(
                    lan_ns.cmd(PYTHON, "-u", "-c", HTTP_SERVER, address, str(HTTP_PORT),
                               str(root)),
                    stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT))
        for address in self.http_sites:
            wait_for(lambda: self.curl(conn, f"http://{address}:{HTTP_PORT}/hello.txt",
                                       limit=1) is not None,
                     timeout=10, what=f"the LAN's HTTP server on {address}")
        if self.lan_dns:
            self._start_name_server()

        self.tier = AccessTier(self.box.base, tier_ns, device=self.tier_device)
        self.tiers.append(self.tier)
        self.tier.start(self.connector_public_key)

        self.cc = self.box.start_command_center(self.api_key)
        self.cc.serve(self.tunnel_config())
        self.box.write_config(
            f"command_center_url: {self.cc.url}\napi_key_secret: {self.api_key}\n"
            "connector_name: lab-connector\ndisable_example_services: true\n")

    def _start_name_server(self):
        """Debian's dnsmasq on the LAN host's address: answers LAN_NAME from its own table,
        refuses anything else at once (it has no upstream), and logs every query with the
        address it came from. No pid file, no configuration, hosts or resolver file of the
        machine's."""
        with open(self.dns_log, "ab") as sink:
            self.helpers.append(subprocess.Popen(
                self.lan_ns.cmd(DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null",
                                "--no-resolv", "--no-hosts", "--pid-file=", "--bind-interfaces",
                                f"--listen-address={LAN_HOST}",
                                f"--address=/{LAN_NAME}/{LAN_NAME_ADDRESS}",
                                "--log-queries", "--log-facility=-"),
                stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT))
        wait_for(lambda: self.dig(self.conn, LAN_HOST, LAN_NAME) == [LAN_NAME_ADDRESS]
                 or self.helpers[-1].poll() is not None,
                 timeout=10, what="the LAN's name server")
        if self.helpers[-1].poll() is not None:
            raise AssertionError(f"dnsmasq ended: {self.dns_log.read_text()}")

    def add_access_tier(self):
        """Another access tier, in a namespace of its own on a veth pair of its own ("at<n>" in
        the connector's namespace, 172.30.<n>.0/24), tunnel address 100.64.0.<n+2>; started and
        knowing the connector, but in no configuration yet."""
        n = len(self.tiers)
        ns = Netns(prefix="zcat")
        self.extra_ns.append(ns)
        self.conn.run("ip", "link", "add", f"at{n}", "type", "veth", "peer", "name", "c0",
                      "netns", ns.name)
        self.conn.run("ip", "address", "add", f"172.30.{n}.1/24", "dev", f"at{n}")
        self.conn.run("ip", "link", "set", f"at{n}", "up")
        ns.run("ip", "address", "add", f"172.30.{n}.2/24", "dev", "c0")
        ns.run("ip", "link", "set", "c0", "up")
        tier = AccessTier(self.box.base, ns, tunnel_ip=f"100.64.0.{n + 2}",
                          veth_ip=f"172.30.{n}.2", connector_veth_ip=f"172.30.{n}.1",
                          label=f"tier{n + 1}", tier_id=f"at-{n + 1}")
        self.tiers.append(tier)
        tier.start(self.connector_public_key)
        return tier

    def add_foreign_device(self, name="wg0"):
        """Another program's WireGuard device beside the daemon: Debian's wireguard-go as
        `name` in the connector's namespace, its control socket in the daemon's own socket
        folder (<tmp>/var-run/wireguard). No peers; stopped with the world."""
        other = AccessTier(self.box.base, self.conn, name=name, label=f"foreign-{name}")
        other.run_dir = self.box.base / "var-run"
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="verbose",
                   WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        self.foreign.append(other)
        with open(other.log_path, "ab") as sink:
            other.proc = subprocess.Popen(other.cmd(WIREGUARD_GO, "-f", name), env=env,
                                          stdin=subprocess.DEVNULL, stdout=sink,
                                          stderr=subprocess.STDOUT)
        wait_for(lambda: other.socket_path.exists() or other.proc.poll() is not None,
                 timeout=10, what=f"the socket of the foreign device {name}")
        if other.proc.poll() is not None:
            raise AssertionError(f"wireguard-go ended: {other.log_path.read_text()}")
        return other

    def tunnel_config(self, tiers=None, keepalive=25):
        """The configuration the command center serves; by default with the first tier only."""
        tiers = [self.tier] if tiers is None else tiers
        return {
            "id": "cfg-tunnel", "org_id": "org", "name": "lab", "display_name": "Lab",
            "tunnel_ip_address": CONNECTOR_TUNNEL_IP, "keepalive": keepalive,
            "wireguard_public_key": "", "wireguard_private_key": self.connector_private_key,
            "cidrs": [],
            "access_tiers": [t.config_entry() for t in tiers],
            "ssh_ca_public_key": "", "created_by": "", "updated_by": "",
            "updated_at": 1700000000,
        }

    @property
    def secrets(self):
        found = {"API key": self.api_key, "connector private key": self.connector_private_key}
        for i, tier in enumerate(self.tiers):
            found[f"access tier {i + 1} private key"] = tier.private_key
        return found

    # The daemon ---------------------------------------------------------------------------
    def start_daemon(self, env=None):
        """Starts the daemon; env: variables added to its environment."""
        # Each start moves the previous log file aside; wait_applied reads only a newer one.
        try:
            self._previous_log = self.box.log_file.stat().st_ino
        except FileNotFoundError:
            self._previous_log = None
        return self.box.start(console=self.console, env=env)

    def wait_applied(self, timeout=30, count=1):
        """Waits for the count-th "wireguard devices:" line (the end of Up) in this run's log
        file."""
        def applied():
            try:
                if self.box.log_file.stat().st_ino == self._previous_log:
                    return False
            except FileNotFoundError:
                return False
            log = self.box.log_text()
            # After the source's closing parenthesis: a failed apply logs "failed to retrieve
            # wireguard devices: ..." instead.
            if log.count(APPLIED_MARK) >= count:
                return True
            # handleConnectorConfig logs the error that ended an apply.
            if "[EROR] (connector.handleConnectorConfig" in log:
                raise AssertionError(f"apply failed:\n{log}")
            return False
        wait_for(applied, timeout=timeout, what="the tunnel configuration applied")

    def log_count(self, text):
        return self.box.log_text().count(text)

    def wg(self, *args, check=True):
        return self.box.call(WG, *args, check=check)

    def console_text(self):
        try:
            return self.console.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    # Probes -------------------------------------------------------------------------------
    @staticmethod
    def curl(ns, url, limit=2):
        r = ns.run("curl", "-sS", "--noproxy", "*", "--max-time", str(limit), url, check=False)
        return r.stdout if r.returncode == 0 else None

    @staticmethod
    def echo(ns, target, limit=1.0):
        r = ns.run(PYTHON, "-c", ICMP_ECHO, target, str(limit), check=False)
        return r.returncode == 0

    @staticmethod
    def dig(ns, server, name, *options):
        """The A records dig gets for name from server (one try, one second), or None when no
        answer came."""
        r = ns.run(DIG, f"@{server}", name, "A", "+short", "+time=1", "+tries=1", *options,
                   check=False)
        if r.returncode != 0:
            return None
        return r.stdout.split()

    def snapshot(self):
        """What the daemon may change in its namespace, normalised for comparison."""
        def rules(tool, table):
            out = self.conn.run(tool, "-t", table).stdout
            return [re.sub(r"\[\d+:\d+\]", "[c]", l) for l in out.splitlines()
                    if not l.startswith("#")]
        wait_for(lambda: "tentative" not in self.conn.run("ip", "-6", "address").stdout,
                 what="IPv6 addresses settled")
        sock_dir = self.box.base / "var-run" / "wireguard"
        sockets = sorted(p.name for p in sock_dir.iterdir()) if sock_dir.is_dir() else []
        return {
            "nat": rules("iptables-save", "nat"),
            "filter": rules("iptables-save", "filter"),
            "ip6 nat": rules("ip6tables-save", "nat"),
            "ip6 filter": rules("ip6tables-save", "filter"),
            "links": self.conn.run("ip", "-o", "link").stdout.splitlines(),
            "addresses": self.conn.run("ip", "-o", "address").stdout.splitlines(),
            "routes": self.conn.run("ip", "route", "show", "table", "all").stdout.splitlines(),
            "routes6": self.conn.run("ip", "-6", "route", "show", "table",
                                     "all").stdout.splitlines(),
            "wireguard dir": sockets,
        }

    # Tear-down ----------------------------------------------------------------------------
    def close(self):
        errors = []
        steps = [lambda t=t: t.close() for t in self.tiers + self.foreign]
        steps.append(self._stop_helpers)
        steps += [lambda ns=ns: ns and ns.close()
                  for ns in [self.lan_ns, self.tier_ns] + self.extra_ns]
        for step in steps:
            try:
                step()
            except Exception as e:  # keep tearing down; report at the end
                errors.append(repr(e))
        if errors:
            raise AssertionError(f"world tear-down failed: {errors}")

    def _stop_helpers(self):
        for proc in self.helpers:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def _world(box, *tools, **kw):
    missing = tunnel_tools_missing(*tools)
    if missing:
        pytest.skip(f"missing {', '.join(missing)}")
    w = World(box, **kw)
    try:
        w.build()
        yield w
    finally:
        w.close()


@pytest.fixture
def world(sandbox):
    """The tunnel world; the connector's name server (127.0.0.1, where nobody listens) refuses
    queries at once."""
    yield from _world(sandbox)


@pytest.fixture
def silent_dns_world(sandbox):
    """The tunnel world with a name server that never answers (routed into the LAN, where
    nobody has its address), as on a host whose DNS is down."""
    yield from _world(sandbox, name_server="10.1.2.53")


@pytest.fixture
def dns_world(sandbox):
    """The tunnel world with a name server in the LAN (dnsmasq on the LAN host), named in the
    connector's resolver file."""
    yield from _world(sandbox, DNSMASQ, DIG, name_server=LAN_HOST, lan_dns=True)


# --- The end of the run: nothing of the run's own may be left, no secret may have leaked -----

NAMESPACE_PREFIXES = ("zc", "zcat", "zclan")


def _leftover_namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    pid = str(os.getpid())
    return [line.split()[0] for line in out.splitlines()
            if line.split() and any(line.split()[0].startswith(f"{p}{pid}-")
                                    for p in NAMESPACE_PREFIXES)]


def _marked_processes():
    """pid -> command line of every live process that carries this run's mark."""
    mark = f"{RUN_MARK_NAME}={RUN_MARK}".encode()
    found = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            environ = (entry / "environ").read_bytes().split(b"\0")
            if mark not in environ:
                continue
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(
                errors="replace").strip()
        except OSError:  # gone meanwhile, or a kernel thread
            continue
        found[int(entry.name)] = cmdline
    return found


def _run_mounts(basetemp):
    """Mount points in the host's mount namespace that belong to this run: its namespaces'
    files under /run/netns and anything below its temporary folder."""
    pid = str(os.getpid())
    netns = tuple(f"/run/netns/{p}{pid}-" for p in NAMESPACE_PREFIXES)
    left = []
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        point = line.split()[4]
        if point.startswith(netns) or point.startswith(str(basetemp)):
            left.append(point)
    return left


def _host_network():
    """The host's own network namespace as the run must leave it, read only: every iptables
    table (counters aside) and the link names."""
    state = {}
    for tool in ("iptables-save", "ip6tables-save"):
        r = subprocess.run([tool], capture_output=True, text=True)
        state[tool] = [re.sub(r"\[\d+:\d+\]", "[c]", l) for l in r.stdout.splitlines()
                       if not l.startswith("#")]
    out = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    state["links"] = sorted(l.split(":")[1].strip().split("@")[0] for l in out.splitlines())
    return state


def _leftovers(basetemp, host_before):
    """What the run left behind, each removed once found."""
    problems = []
    procs = _marked_processes()
    if procs:
        problems.append("processes left running: " + "; ".join(
            f"{pid}: {cmd}" for pid, cmd in sorted(procs.items())))
        for pid in procs:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: not _marked_processes(), timeout=10,
                 what="the left processes to end")

    left = _leftover_namespaces()
    if left:
        problems.append(f"network namespaces left behind: {left}")
        for name in left:
            subprocess.run(["ip", "netns", "delete", name], capture_output=True)

    mounts = _run_mounts(basetemp)
    if mounts:
        problems.append(f"mounts left behind: {mounts}")
        # Deepest first, so that a mount under another goes before it.
        for point in sorted(mounts, key=len, reverse=True):
            subprocess.run(["umount", "--lazy", point], capture_output=True)

    host_after = _host_network()
    for part in host_before:
        if host_before[part] != host_after[part]:
            diff = "\n".join(difflib.unified_diff(host_before[part], host_after[part], "before",
                                                  "after", lineterm=""))
            problems.append(f"the host's own network namespace changed ({part}):\n{diff}")
    return problems


@pytest.fixture(scope="session", autouse=True)
def nothing_left_behind(tmp_path_factory):
    """Fails the run loudly, at its end, when

    - anything the run made is still there: a namespace, a process (the daemon, wireguard-go,
      dnsmasq, the stand-in command center, a web server, or anything they started), a mount,
      or a change in the host's own network namespace (whatever is found is removed before the
      failure is reported);
    - a secret any test handed a daemon (API keys, the connector's and the access tiers'
      private keys) is in any line of any daemon's console output, log file, log backup or
      device log of the whole run.

    Runs after a failed or interrupted run as well: pytest tears session fixtures down in both
    cases. One fixture for both, so that one failure cannot hide the other."""
    root = os.geteuid() == 0
    basetemp = tmp_path_factory.getbasetemp()
    host_before = _host_network() if root else None
    yield
    problems = _leftovers(basetemp, host_before) if root else []

    leaks, read = LEDGER.leaks()
    if leaks:
        problems.append("secrets found in the daemons' output:\n" + "\n".join(leaks))
    faults = log_faults(LEDGER.sources())
    if faults:
        problems.append("log lines with raw control characters or past the bound:\n"
                        + "\n".join(faults[:50]))
    # A check that read nothing proves nothing.
    if LEDGER.secrets and read == 0:
        problems.append("secrets were registered but no daemon output was found to check")

    assert not problems, "the run's end found:\n" + "\n".join(problems)


# --- Driving the daemon in a world --------------------------------------------------------

SIGHUP_LINE = "SIGHUP: polling the command center now"
RECEIVED_LINE = "received new connector tunnel configuration"


def wg_dump(world):
    """`wg show wg1 dump` through the daemon's own control socket: (interface, peers)."""
    lines = world.wg("show", "wg1", "dump").stdout.splitlines()
    iface = lines[0].split("\t")
    peers = [line.split("\t") for line in lines[1:]]
    return iface, peers


def wg_settings(world):
    """What the configuration set on wg1, without what traffic changes (handshake times and
    byte counts): keys, listen port, and per peer its endpoint, allowed IPs and keepalive."""
    iface, peers = wg_dump(world)
    return iface, sorted((p[0], p[1], p[2], p[3], p[7]) for p in peers)


def bring_up(world):
    """Starts the daemon, waits for the applied tunnel and lets the tiers know the connector's
    port (the connector's endpoint is learnt from its handshake anyway; this makes a tier able
    to start one itself)."""
    p = world.start_daemon()
    world.wait_applied()
    iface, _ = wg_dump(world)
    for tier in world.tiers:
        tier.set_endpoint(world.connector_public_key, f"{tier.connector_veth_ip}:{iface[2]}")
    return p


def poll_now(world, p):
    """SIGHUP: the daemon polls the command center at once. Returns where the log stood before,
    so that the caller reads only what this poll wrote."""
    since = len(world.box.log_text())
    seen = world.log_count(SIGHUP_LINE)
    p.send_signal(signal.SIGHUP)
    wait_for(lambda: world.log_count(SIGHUP_LINE) > seen, what="the daemon taking SIGHUP")
    return since


def assert_same_host(before, after):
    """Compares two World.snapshot()s and shows what differs, part by part."""
    problems = []
    for part in before:
        if before[part] != after[part]:
            diff = "\n".join(difflib.unified_diff(before[part], after[part], "before", "after",
                                                   lineterm=""))
            problems.append(f"{part} differs:\n{diff}")
    assert not problems, "\n".join(problems)


def stop_in_time(p, sig=signal.SIGTERM, timeout=15):
    started = time.monotonic()
    code, _, _ = stop(p, sig, timeout=timeout)
    return code, time.monotonic() - started


class IdleCrowd:
    """`count` connections to a control socket that never send a byte, held from a thread of
    their own: each one the server closes is opened again at once, so the crowd keeps up its
    number for as long as it runs. `closed` counts what the server closed."""

    def __init__(self, path, count=100):
        self.path, self.count = str(path), count
        self.socks, self.opened, self.closed, self.refused = [], 0, 0, 0
        self._stop = threading.Event()
        self._lock = threading.Lock()
        for _ in range(count):
            self._open()
        self._thread = threading.Thread(target=self._hold, daemon=True)
        self._thread.start()

    def _open(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.path)
        except OSError:
            s.close()
            self.refused += 1
            return
        self.socks.append(s)
        self.opened += 1

    def _hold(self):
        while not self._stop.is_set():
            with self._lock:
                socks = list(self.socks)
            ready = select.select(socks, [], [], 0.05)[0] if socks else []
            with self._lock:
                for s in ready:
                    try:
                        gone = s.recv(1, socket.MSG_DONTWAIT) == b""
                    except BlockingIOError:
                        gone = False
                    except OSError:
                        gone = True
                    if gone:
                        self.socks.remove(s)
                        s.close()
                        self.closed += 1
                while len(self.socks) < self.count and not self._stop.is_set():
                    before = len(self.socks)
                    self._open()
                    if len(self.socks) == before:
                        break
            if not socks:
                time.sleep(0.05)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        with self._lock:
            for s in self.socks:
                s.close()
            self.socks = []
