"""Shared fixtures: the real daemon in private mount and network namespaces.

Layout seen by the daemon (a network namespace of the test's own, "zc<pid>-<n>", with only a
loopback; nothing is linked to the host's namespace):

    /opt      -> <tmp>/opt      (holds zorlin/connector-config.yaml)
    /var/log  -> <tmp>/var-log  (the daemon creates zorlin/connector.log here)
    /var/run  -> <tmp>/var-run
    /etc/resolv.conf -> <tmp>/resolv.conf   (only when the test wrote that file)

Because those are bind mounts of test-owned folders, the test reads the daemon's files straight
from <tmp> while the host's own /opt and /var/log stay untouched.
"""

import itertools
import json
import os
import pathlib
import re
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
# A resolver file of the test's own, when it made one (the host's name server is not reachable
# from a namespace of the test's).
if [ -f "$1/resolv.conf" ]; then mount --bind "$1/resolv.conf" /etc/resolv.conf; fi
shift
exec "$@"
"""


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes more than a few seconds")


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

    def command(self, program, *args):
        """The command line that runs program inside the daemon's network and mount view."""
        return self.netns.cmd("unshare", "--mount", "--propagation", "private", "--",
                              "/bin/sh", "-c", LAUNCH, "sh", str(self.base), str(program), *args)

    def start(self, *args, console=None):
        """Starts the daemon. With console (a path), its standard output and error go to that
        file instead of pipes, so that a long run never blocks on a full pipe."""
        if console is None:
            p = subprocess.Popen(self.command(CONNECTOR, *args), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        else:
            with open(console, "ab") as sink:
                p = subprocess.Popen(self.command(CONNECTOR, *args), stdin=subprocess.DEVNULL,
                                     stdout=sink, stderr=subprocess.STDOUT)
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

TIER_TUNNEL_IP = "100.64.0.1"
CONNECTOR_TUNNEL_IP = "100.64.0.2"
TIER_VETH_IP = "172.30.0.2"
CONNECTOR_VETH_IP = "172.30.0.1"
TIER_PORT = 51820
LAN_HOST = "192.168.0.10"
LAN_ALIAS = "10.1.2.3"
HTTP_PORT = 8000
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


def tunnel_tools_missing():
    missing = [t for t in (WIREGUARD_GO, WG, "/usr/bin/curl", "/usr/sbin/iptables",
                           "/usr/sbin/iptables-save") if not os.path.exists(t)]
    if not os.path.exists("/dev/net/tun"):
        missing.append("/dev/net/tun")
    return missing


class AccessTier:
    """Debian's wireguard-go as "wg-at" in its own network and mount namespace."""

    def __init__(self, base: pathlib.Path, netns: Netns, name="wg-at"):
        self.netns = netns
        self.name = name
        self.run_dir = base / "tier-var-run"
        self.run_dir.mkdir(parents=True, exist_ok=True)
        self.key_file = base / "tier.key"
        self.private_key, self.public_key = wg_genkey()
        self.key_file.touch(mode=0o600)
        self.key_file.write_text(self.private_key + "\n")
        self.log_path = base / "tier-wireguard-go.log"
        self.proc = None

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
            self.proc = subprocess.Popen(self.cmd(WIREGUARD_GO, "-f", self.name), env=env,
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
        ns.run("ip", "address", "add", f"{TIER_TUNNEL_IP}/32", "dev", self.name)
        ns.run("ip", "link", "set", self.name, "up")
        for dest in (f"{CONNECTOR_TUNNEL_IP}/32",) + MAPPED_RANGES:
            ns.run("ip", "route", "add", dest, "dev", self.name, "src", TIER_TUNNEL_IP)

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
    that exist only inside them, with an HTTP server in the LAN."""

    def __init__(self, box: Sandbox, name_server="127.0.0.1"):
        self.box = box
        # The daemon's resolver file names this server. On 127.0.0.1 nobody listens, so every
        # look-up (iptables -L resolves the addresses it lists) fails at once.
        self.name_server = name_server
        self.conn = box.netns
        self.tier_ns = None
        self.lan_ns = None
        self.tier = None
        self.http = []
        self.api_key = "api-key-tunnel-7c2e9a"
        self.connector_private_key, self.connector_public_key = wg_genkey()
        # Two web servers in the LAN, one per address, each saying which address it is on.
        self.http_sites = {LAN_HOST: box.base / "lan-www-192", LAN_ALIAS: box.base / "lan-www-10"}
        self.http_log = box.base / "lan-http.log"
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
                self.http.append(subprocess.Popen(
                    lan_ns.cmd(PYTHON, "-u", "-c", HTTP_SERVER, address, str(HTTP_PORT),
                               str(root)),
                    stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT))
        for address in self.http_sites:
            wait_for(lambda: self.curl(conn, f"http://{address}:{HTTP_PORT}/hello.txt",
                                       limit=1) is not None,
                     timeout=10, what=f"the LAN's HTTP server on {address}")

        self.tier = AccessTier(self.box.base, tier_ns)
        self.tier.start(self.connector_public_key)

        self.cc = self.box.start_command_center(self.api_key)
        self.cc.serve(self.tunnel_config())
        self.box.write_config(
            f"command_center_url: {self.cc.url}\napi_key_secret: {self.api_key}\n"
            "connector_name: lab-connector\ndisable_example_services: true\n")

    def tunnel_config(self):
        return {
            "id": "cfg-tunnel", "org_id": "org", "name": "lab", "display_name": "Lab",
            "tunnel_ip_address": CONNECTOR_TUNNEL_IP, "keepalive": 25,
            "wireguard_public_key": "", "wireguard_private_key": self.connector_private_key,
            "cidrs": [],
            "access_tiers": [{
                "access_tier_id": "at-1", "wireguard_public_key": self.tier.public_key,
                "endpoint": f"{TIER_VETH_IP}:{TIER_PORT}",
                "allowed_ips": f"{TIER_TUNNEL_IP}/32",
            }],
            "ssh_ca_public_key": "", "created_by": "", "updated_by": "",
            "updated_at": 1700000000,
        }

    @property
    def secrets(self):
        return {"API key": self.api_key,
                "connector private key": self.connector_private_key,
                "access tier private key": self.tier.private_key}

    # The daemon ---------------------------------------------------------------------------
    def start_daemon(self):
        # Each start moves the previous log file aside; wait_applied reads only a newer one.
        try:
            self._previous_log = self.box.log_file.stat().st_ino
        except FileNotFoundError:
            self._previous_log = None
        return self.box.start(console=self.console)

    def wait_applied(self, timeout=30):
        """Waits for the "wireguard devices:" line (the end of Up) in this run's log file."""
        def applied():
            try:
                if self.box.log_file.stat().st_ino == self._previous_log:
                    return False
            except FileNotFoundError:
                return False
            log = self.box.log_text()
            if "wireguard devices: " in log:
                return True
            # handleConnectorConfig logs the error that ended an apply.
            if "[EROR] (connector.handleConnectorConfig" in log:
                raise AssertionError(f"apply failed:\n{log}")
            return False
        wait_for(applied, timeout=timeout, what="the tunnel configuration applied")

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

    def snapshot(self):
        """What the daemon may change in its namespace, normalised for comparison."""
        nat = self.conn.run("iptables-save", "-t", "nat").stdout
        nat_lines = [re.sub(r"\[\d+:\d+\]", "[c]", l) for l in nat.splitlines()
                     if not l.startswith("#")]
        links = self.conn.run("ip", "-o", "link").stdout.splitlines()
        wait_for(lambda: "tentative" not in self.conn.run("ip", "-6", "address").stdout,
                 what="IPv6 addresses settled")
        routes = self.conn.run("ip", "route", "show", "table", "all").stdout.splitlines()
        sock_dir = self.box.base / "var-run" / "wireguard"
        sockets = sorted(p.name for p in sock_dir.iterdir()) if sock_dir.is_dir() else []
        return {"nat": nat_lines, "links": links, "routes": routes, "wireguard dir": sockets}

    # Tear-down ----------------------------------------------------------------------------
    def close(self):
        errors = []
        for step in (lambda: self.tier and self.tier.close(), self._stop_http,
                     lambda: self.lan_ns and self.lan_ns.close(),
                     lambda: self.tier_ns and self.tier_ns.close()):
            try:
                step()
            except Exception as e:  # keep tearing down; report at the end
                errors.append(repr(e))
        if errors:
            raise AssertionError(f"world tear-down failed: {errors}")

    def _stop_http(self):
        for proc in self.http:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def _world(box, **kw):
    missing = tunnel_tools_missing()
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
    """The tunnel world; the connector's name server (the LAN host) refuses queries at once."""
    yield from _world(sandbox)


@pytest.fixture
def silent_dns_world(sandbox):
    """The tunnel world with a name server that never answers (routed into the LAN, where
    nobody has its address), as on a host whose DNS is down."""
    yield from _world(sandbox, name_server="10.1.2.53")


def _leftover_namespaces():
    prefix = ("zc", "zcat", "zclan")
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    pid = str(os.getpid())
    return [line.split()[0] for line in out.splitlines()
            if line.split() and any(line.split()[0].startswith(f"{p}{pid}-") for p in prefix)]


@pytest.fixture(scope="session", autouse=True)
def nothing_left_behind():
    """Fails the run loudly when a namespace made by this run is still there at its end."""
    yield
    if os.geteuid() != 0:
        return
    left = _leftover_namespaces()
    for name in left:
        subprocess.run(["ip", "netns", "delete", name], capture_output=True)
    assert not left, f"network namespaces left behind: {left}"
