#!/usr/bin/python3
"""The test guest's init: runs one group of kernel-mode checks against the real daemon and
powers the guest off.

    guest.py GROUP CONNECTOR DEADLINE_SECONDS

Started by tests/kernel/init.sh after switch_root, as process 1 of a guest whose kernel has
WireGuard as a module. The root is the host's, read-only under a writable overlay; the per-run
results folder is /run/zkt-results. Inside the guest the world of the end-to-end suite is built
again, but with kernel WireGuard on both ends:

    access tier "zktier"                 connector "zkconn"                       LAN "zklan"
    wg0 (kernel) 100.64.0.1/32           wg1 (the daemon's) 100.64.0.2/32
    veth c0 172.30.0.2/24 ------------- veth at0 172.30.0.1/24
            fd00:30::2/64                         fd00:30::1/64
                                         veth lan0 192.168.0.1/24 ------------- c0 192.168.0.10/24
                                         route 10.0.0.0/8 via 192.168.0.10          + 10.1.2.3/8
                                         stand-in command center 127.0.0.1:8080
                                         (tunnel group) wg7, someone else's kernel WireGuard

The native group builds only the first two namespaces and puts the project's own userspace
WireGuard device (wg-native-device, beside the connector) on wg1 in the daemon's place, with
fd00:64::1 and fd00:64::2 inside the tunnel too; the daemon does not run there.

Every check appends one JSON line to checks.jsonl in the results folder (name, ok, seconds,
evidence, error); the first failing check ends the group, and the host reports every later one
as not run; only a check of KNOWN_FAULTS may fail and let the group go on. done.json is written
last. Every wait has a deadline, and process 1 kills the checks and powers off once
DEADLINE_SECONDS have passed, so the guest always ends.
"""

import base64
import contextlib
import ctypes
import difflib
import hashlib
import json
import os
import pathlib
import re
import select
import signal
import socket
import subprocess
import sys
import time
import traceback

RESULTS = pathlib.Path("/run/zkt-results")
CHECKS_FILE = RESULTS / "checks.jsonl"
DONE_FILE = RESULTS / "done.json"
WORK = pathlib.Path("/run/zkt")
REPO = pathlib.Path(__file__).resolve().parents[2]
FAKE_CC = REPO / "tools" / "fake-command-center"
PYTHON = "/usr/bin/python3"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

CONN, TIER, LAN = "zkconn", "zktier", "zklan"
TIER_TUNNEL_IP = "100.64.0.1"
CONNECTOR_TUNNEL_IP = "100.64.0.2"
TIER_VETH_IP = "172.30.0.2"
CONNECTOR_VETH_IP = "172.30.0.1"
TIER_PORT = 51820
TIER_ENDPOINT = f"{TIER_VETH_IP}:{TIER_PORT}"
TIER_VETH_IP6 = "fd00:30::2"
CONNECTOR_VETH_IP6 = "fd00:30::1"
TIER_ENDPOINT6 = f"[{TIER_VETH_IP6}]:{TIER_PORT}"
LAN_HOST = "192.168.0.10"
LAN_ALIAS = "10.1.2.3"
HTTP_PORT = 8000
MAPPED_RANGES = ("0.0.0.0/8", "1.16.0.0/12", "1.168.0.0/16")
KEEPALIVE = 25
API_KEY = "api-key-kernel-4b1d07"
MTU = "1380"
# The size of the large configuration: enough peers that the daemon's set-device request cannot
# go to the kernel as one generic-netlink message and must be split.
MANY_TIERS = 300
FOREIGN_WG = "wg7"
# The native group: the project's own userspace device in the connector's place, on wg1 with
# this port, and IPv6 inside the tunnel too.
NATIVE_PORT = 51821
TIER_TUNNEL_IP6 = "fd00:64::1"
CONNECTOR_TUNNEL_IP6 = "fd00:64::2"

# The last line of an apply, logged by the provider's Up. Matched with the closing parenthesis
# of the line's source, because an apply that failed says "failed to retrieve wireguard
# devices: ..." instead.
APPLIED_LINE = re.compile(r"\) wireguard devices: ")
SIGHUP_LINE = "SIGHUP: polling the command center now"

NAT_RULES = [
    "-A PREROUTING -j ZORLIN_CONNECTOR_PRE",
    "-A POSTROUTING -j ZORLIN_CONNECTOR_POST",
    f"-A ZORLIN_CONNECTOR_POST -s {TIER_TUNNEL_IP}/32 -j MASQUERADE",
    f"-A ZORLIN_CONNECTOR_PRE -d {CONNECTOR_TUNNEL_IP}/32 -i wg1 -j ACCEPT",
    "-A ZORLIN_CONNECTOR_PRE -d 0.0.0.0/1.0.0.0 -i wg1 -j NETMAP --to 10.0.0.0/8",
    "-A ZORLIN_CONNECTOR_PRE -d 1.16.0.0/1.240.0.0 -i wg1 -j NETMAP --to 172.16.0.0/12",
    "-A ZORLIN_CONNECTOR_PRE -d 1.168.0.0/1.255.0.0 -i wg1 -j NETMAP --to 192.168.0.0/16",
]

# The checks of each group, in the order they run. The host's tests are made from this table.
CHECKS = {
    "tunnel": [
        "kernel-has-wireguard-module",
        "world-built",
        "kernel-mode-detected",
        "wg1-kernel-link-mtu-1380",
        "wg1-address-and-route",
        "netlink-config-applied",
        "nat-rules",
        "handshake-started-by-connector",
        "ping-tier-to-connector",
        "ping-connector-to-tier",
        "netmap-192-ping-and-http",
        "netmap-10-http",
        "daemon-ping-of-tier",
        "status-report-healthy",
        "sigterm-removes-wg1",
        "sigterm-leaves-namespace-as-before",
        "foreign-wireguard-interface-untouched",
    ],
    "scale": [
        "world-built",
        "kernel-mode-detected",
        "one-tier-applied",
        "sighup-applies-300-tiers",
        "netlink-set-device-split",
        "wg-shows-300-peers",
        "every-allowed-ip-present",
        "every-peer-endpoint-and-keepalive",
        "routes-and-masquerade-for-300",
        "tunnel-works-after-rebuild",
        "next-sighup-applies-promptly",
        "sigterm-after-300-tiers-leaves-namespace-as-before",
    ],
    "crash": [
        "world-built",
        "kernel-mode-detected",
        "daemon-loaded-wireguard-module",
        "ipv6-endpoint-handshake",
        "sigkill-leaves-wg1-and-chains",
        "stop-net-removes-everything",
        "stop-net-leaves-namespace-as-before",
        "restart-after-sigkill-rebuilds-tunnel",
        "sigterm-after-restart-leaves-namespace-as-before",
        "stale-foreign-socket-does-not-block-apply",
    ],
    "native": [
        "native-device-beside-connector",
        "world-built",
        "handshake-started-by-native-device",
        "ping-tier-to-native-device",
        "ping-native-device-to-tier",
        "transfer-counters-moved",
        "handshake-started-by-kernel",
        "sigterm-ends-native-device",
    ],
    "legacy": [
        "iptables-legacy-chosen",
        "world-built",
        "kernel-mode-detected",
        "nat-rules-in-legacy-tables",
        "netmap-192-through-legacy-rules",
        "sigterm-leaves-both-backends-as-before",
    ],
}

# Checks that show a fault of the daemon's that is known and not yet mended: their failure is
# recorded but does not end the group, and the host expects it (and reports it as soon as the
# check passes, so that the entry here goes with the fault).
KNOWN_FAULTS = {}


class CheckFailed(Exception):
    pass


class Stop(Exception):
    """Ends the group after a failed check."""


# --- Small helpers ----------------------------------------------------------------------------

def sh(*args, ns=None, timeout=30, check=True, input=None):
    """Runs a command (in network namespace ns) with a deadline; on failure the check fails with
    the command and its output."""
    cmd = (["ip", "netns", "exec", ns] if ns else []) + [str(a) for a in args]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, input=input,
                           stdin=None if input is not None else subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        raise CheckFailed(f"$ {' '.join(cmd)}\ntimed out after {timeout}s\n"
                          f"{_text(e.stdout)}{_text(e.stderr)}") from None
    if check and r.returncode != 0:
        raise CheckFailed(f"$ {' '.join(cmd)}\nexit {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def _text(b):
    if b is None:
        return ""
    return b.decode(errors="replace") if isinstance(b, bytes) else b


def out(*args, **kw):
    return sh(*args, **kw).stdout


def shown(*args, **kw):
    """A command and its output, as evidence."""
    r = sh(*args, check=False, **kw)
    prefix = f"[{kw['ns']}] " if kw.get("ns") else ""
    return f"{prefix}$ {' '.join(map(str, args))}\n{r.stdout}{r.stderr}".rstrip() + "\n"


def wait_for(condition, timeout, what, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise CheckFailed(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


def random_key():
    """A WireGuard key: any 32 bytes in base64 are one (the kernel takes them as a peer's public
    key without a handshake)."""
    return base64.b64encode(os.urandom(32)).decode()


def genkey():
    private = out("wg", "genkey").strip()
    public = out("wg", "pubkey", input=private + "\n").strip()
    return private, public


class Recorder:
    def __init__(self, group):
        self.group = group
        self.failed = None
        self.evidence = []
        RESULTS.mkdir(parents=True, exist_ok=True)

    def note(self, text):
        """Adds text to the current check's evidence."""
        self.evidence.append(text.rstrip() + "\n")

    @contextlib.contextmanager
    def check(self, name):
        expected = CHECKS[self.group]
        if name not in expected:
            raise AssertionError(f"check {name} is not listed for group {self.group}")
        self.evidence = []
        started = time.monotonic()
        ok, error = True, ""
        print(f"zkt: {name} ...", flush=True)
        try:
            yield self
        except CheckFailed as e:
            ok, error = False, str(e)
        except Exception as e:  # a fault of the check itself counts as its failure
            ok, error = False, "".join(traceback.format_exception(e))
        took = time.monotonic() - started
        known = KNOWN_FAULTS.get((self.group, name))
        entry = {"group": self.group, "name": name, "ok": ok, "seconds": round(took, 2),
                 "evidence": "".join(self.evidence), "error": error, "known_fault": known}
        with open(CHECKS_FILE, "a") as f:
            f.write(json.dumps(entry) + "\n")
        print(f"zkt: {name} {'ok' if ok else 'FAILED'} ({took:.1f}s)", flush=True)
        if not ok:
            print(error, flush=True)
            if known is None:
                self.failed = name
                raise Stop()


# --- The world --------------------------------------------------------------------------------

# The LAN's web server: one process on all of the LAN host's addresses, answering /hello.txt
# with the address the request came in on, and logging "<client> <local address> <request>".
HTTP_SERVER = r"""
import http.server, socketserver, sys
class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        # No name look-up before listening (the guest has no name server).
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        local = self.connection.getsockname()[0]
        if self.path.split("?")[0] != "/hello.txt":
            self.send_error(404)
            return
        body = ("hello from %s in the private LAN\n" % local).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s %s\n" % (self.client_address[0],
                                         self.connection.getsockname()[0], fmt % args))
        sys.stderr.flush()
Server(("0.0.0.0", int(sys.argv[1])), Handler).serve_forever()
"""


# Records the generic-netlink messages of the namespace it runs in, as an nlmon device shows
# them: one JSON line per message (type, flags, sequence number, sender's port, length; for a
# WireGuard message its command, interface name and the number of peers it carries; for an
# acknowledgement its error code). nlmon marks every message outgoing, so a request is told
# from a reply by NLM_F_REQUEST.
NETLINK_CAPTURE = r"""
import json, signal, socket, struct, sys
NETLINK_GENERIC, GENL_ID_CTRL, NLMSG_ERROR, NLM_F_REQUEST = 16, 16, 2, 1
WG_CMD_SET_DEVICE, WGDEVICE_A_IFNAME, WGDEVICE_A_PEERS = 1, 2, 8
def attrs(b, at, end):
    while at + 4 <= end:
        length, kind = struct.unpack_from("=HH", b, at)
        if length < 4:
            return
        yield kind & 0x3FFF, b[at + 4:at + length]
        at += (length + 3) & ~3
out = open(sys.argv[2], "a")
sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
sock.bind((sys.argv[1], 0))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
print("capturing", flush=True)
while True:
    data, addr = sock.recvfrom(1 << 17)
    if addr[1] != NETLINK_GENERIC:
        continue
    at = 0
    while at + 16 <= len(data):
        length, kind, flags, seq, pid = struct.unpack_from("=IHHII", data, at)
        if length < 16:
            break
        rec = {"request": bool(flags & NLM_F_REQUEST), "type": kind, "flags": flags,
               "seq": seq, "pid": pid, "len": length}
        if kind == NLMSG_ERROR and length >= 20:
            rec["error"] = struct.unpack_from("=i", data, at + 16)[0]
        elif kind != GENL_ID_CTRL and kind > NLMSG_ERROR and length >= 20:
            rec["cmd"] = data[at + 16]
            for a, payload in attrs(data, at + 20, at + length):
                if a == WGDEVICE_A_IFNAME:
                    rec["ifname"] = payload.split(b"\0")[0].decode(errors="replace")
                elif a == WGDEVICE_A_PEERS:
                    rec["peers"] = sum(1 for _ in attrs(payload, 0, len(payload)))
        out.write(json.dumps(rec) + "\n")
        out.flush()
        at += (length + 3) & ~3
"""


class World:
    def __init__(self, rec, connector):
        self.rec = rec
        self.connector = connector
        self.procs = []
        self.daemon = None
        self.console = RESULTS / "connector.console"
        self.log_dir = RESULTS / "var-log-zorlin"
        self.cc_config = WORK / "cc-config.json"
        self.cc_requests = RESULTS / "cc-requests.jsonl"
        self.http_log = RESULTS / "lan-http.log"
        self.netlink_log = RESULTS / "netlink-capture.jsonl"
        self.connector_private, self.connector_public = genkey()
        self.tier_private, self.tier_public = genkey()
        self.previous_log = None
        # Where the configuration says the tier is (the crash group uses its IPv6 address).
        self.tier_endpoint = TIER_ENDPOINT
        # Snapshots compare the nft and the legacy tables each (the legacy group).
        self.both_backends = False
        # Another kernel WireGuard interface in the connector's namespace, someone else's.
        self.foreign = False

    @property
    def log_file(self):
        return self.log_dir / "connector.log"

    def log_text(self):
        try:
            return self.log_file.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def build(self, with_tier=True):
        # The daemon's fixed paths, all in the guest's writable layer except the log folder,
        # which is the results folder's so that the host keeps the log whatever happens.
        self.log_dir.mkdir(exist_ok=True)
        pathlib.Path("/var/log/zorlin").mkdir(parents=True, exist_ok=True)
        sh("mount", "--bind", self.log_dir, "/var/log/zorlin")
        pathlib.Path("/opt/zorlin").mkdir(parents=True, exist_ok=True)
        resolv = pathlib.Path("/etc/resolv.conf")
        if resolv.is_symlink() or resolv.exists():
            resolv.unlink()
        # Nobody answers on 127.0.0.1: every name look-up fails at once.
        resolv.write_text("nameserver 127.0.0.1\n")

        self.build_tier_link()
        sh("ip", "netns", "add", LAN)
        sh("ip", "link", "set", "lo", "up", ns=LAN)
        sh("ip", "link", "add", "lan0", "type", "veth", "peer", "name", "c0", "netns", LAN, ns=CONN)
        sh("ip", "address", "add", "192.168.0.1/24", "dev", "lan0", ns=CONN)
        sh("ip", "link", "set", "lan0", "up", ns=CONN)
        sh("ip", "address", "add", f"{LAN_HOST}/24", "dev", "c0", ns=LAN)
        sh("ip", "address", "add", f"{LAN_ALIAS}/8", "dev", "c0", ns=LAN)
        sh("ip", "link", "set", "c0", "up", ns=LAN)
        sh("ip", "route", "add", "default", "via", "192.168.0.1", ns=LAN)
        sh("ip", "route", "add", "10.0.0.0/8", "via", LAN_HOST, "dev", "lan0", ns=CONN)
        # A rule of someone else's in the nat table: the daemon must leave it alone.
        sh("iptables", "-w", "-t", "nat", "-A", "POSTROUTING", "-s", "198.51.100.0/24",
           "-j", "RETURN", ns=CONN)

        self.spawn(["ip", "netns", "exec", LAN, PYTHON, "-u", "-c", HTTP_SERVER, str(HTTP_PORT)],
                   self.http_log)
        for address in (LAN_HOST, LAN_ALIAS):
            wait_for(lambda: sh("curl", "-sS", "--max-time", "2",
                                f"http://{address}:{HTTP_PORT}/hello.txt", ns=CONN,
                                check=False).returncode == 0,
                     20, f"the LAN's web server on {address}")

        if with_tier:
            self.build_tier()
        if self.foreign:
            self.build_foreign()

        # The stand-in command center, in the connector's namespace.
        self.serve(self.tunnel_config())
        cc = self.spawn(["ip", "netns", "exec", CONN, PYTHON, str(FAKE_CC),
                         "--listen", "127.0.0.1:8080", "--config", str(self.cc_config),
                         "--log", str(self.cc_requests), "--api-key", API_KEY],
                        RESULTS / "cc.stderr", stdout=subprocess.PIPE)
        ready, _, _ = select.select([cc.stdout], [], [], 20)
        line = cc.stdout.readline().decode() if ready else ""
        expect(line.startswith("listening"),
               f"the stand-in command center did not start: {line!r}")
        pathlib.Path("/opt/zorlin/connector-config.yaml").write_text(
            "command_center_url: http://127.0.0.1:8080\n"
            f"api_key_secret: {API_KEY}\n"
            "connector_name: kernel-lab\ndisable_example_services: true\n")

    def build_tier_link(self):
        """The connector's and the access tier's namespaces, joined by the veth pair at0/c0."""
        WORK.mkdir(parents=True, exist_ok=True)
        for ns in (CONN, TIER):
            sh("ip", "netns", "add", ns)
            sh("ip", "link", "set", "lo", "up", ns=ns)
        # Link-local IPv6 addresses come at once, so that the snapshot before the daemon starts
        # is final.
        sh("sysctl", "-q", "-w", "net.ipv6.conf.default.accept_dad=0",
           "net.ipv6.conf.all.accept_dad=0", ns=CONN)
        sh("ip", "link", "add", "at0", "type", "veth", "peer", "name", "c0", "netns", TIER, ns=CONN)
        sh("ip", "address", "add", f"{CONNECTOR_VETH_IP}/24", "dev", "at0", ns=CONN)
        sh("ip", "link", "set", "at0", "up", ns=CONN)
        sh("ip", "address", "add", f"{TIER_VETH_IP}/24", "dev", "c0", ns=TIER)
        # The same link over IPv6 too, for a tier whose endpoint is an IPv6 address.
        sh("ip", "address", "add", f"{CONNECTOR_VETH_IP6}/64", "dev", "at0", "nodad", ns=CONN)
        sh("ip", "address", "add", f"{TIER_VETH_IP6}/64", "dev", "c0", "nodad", ns=TIER)
        sh("ip", "link", "set", "c0", "up", ns=TIER)

    def build_tier(self):
        """The access tier: a kernel WireGuard interface in its own namespace, which knows the
        connector's key but not its port (the connector's first handshake tells it)."""
        key_file = WORK / "tier.key"
        key_file.touch(mode=0o600)
        key_file.write_text(self.tier_private + "\n")
        sh("ip", "link", "add", "wg0", "type", "wireguard", ns=TIER)
        sh("wg", "set", "wg0", "private-key", key_file, "listen-port", TIER_PORT,
           "peer", self.connector_public,
           "allowed-ips", ",".join((f"{CONNECTOR_TUNNEL_IP}/32",) + MAPPED_RANGES), ns=TIER)
        sh("ip", "address", "add", f"{TIER_TUNNEL_IP}/32", "dev", "wg0", ns=TIER)
        sh("ip", "link", "set", "wg0", "up", ns=TIER)
        for dest in (f"{CONNECTOR_TUNNEL_IP}/32",) + MAPPED_RANGES:
            sh("ip", "route", "add", dest, "dev", "wg0", "src", TIER_TUNNEL_IP, ns=TIER)

    def build_foreign(self):
        """Someone else's kernel WireGuard interface on the connector's host, up, with a peer:
        the daemon lists it among the host's devices but must change nothing of it."""
        key_file = WORK / "foreign.key"
        key_file.touch(mode=0o600)
        key_file.write_text(genkey()[0] + "\n")
        sh("ip", "link", "add", FOREIGN_WG, "type", "wireguard", ns=CONN)
        sh("wg", "set", FOREIGN_WG, "private-key", key_file, "listen-port", "51999",
           "peer", random_key(), "allowed-ips", "10.99.0.0/16", "endpoint", "172.30.0.99:51999",
           "persistent-keepalive", "17", ns=CONN)
        sh("ip", "address", "add", "10.99.255.1/32", "dev", FOREIGN_WG, ns=CONN)
        sh("ip", "link", "set", FOREIGN_WG, "up", ns=CONN)

    def spawn(self, cmd, log, stdout=None):
        sink = open(log, "ab")
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stdout or sink,
                             stderr=sink)
        sink.close()
        self.procs.append(p)
        return p

    def tunnel_config(self, extra_tiers=()):
        tier = {"access_tier_id": "at-1", "wireguard_public_key": self.tier_public,
                "endpoint": self.tier_endpoint, "allowed_ips": f"{TIER_TUNNEL_IP}/32"}
        return {
            "id": "cfg-kernel", "org_id": "org", "name": "kernel-lab",
            "display_name": "Kernel lab", "tunnel_ip_address": CONNECTOR_TUNNEL_IP,
            "keepalive": KEEPALIVE, "wireguard_public_key": "",
            "wireguard_private_key": self.connector_private, "cidrs": [],
            "access_tiers": [tier, *extra_tiers],
            "ssh_ca_public_key": "", "created_by": "", "updated_by": "",
            "updated_at": 1700000000,
        }

    def serve(self, config):
        tmp = self.cc_config.with_suffix(".tmp")
        tmp.write_text(json.dumps(config))
        tmp.rename(self.cc_config)

    # The daemon -----------------------------------------------------------------------------
    def start_daemon(self):
        # Each start moves the previous log file aside; waits read only the new one.
        try:
            self.previous_log = self.log_file.stat().st_ino
        except FileNotFoundError:
            self.previous_log = None
        with open(self.console, "ab") as sink:
            self.daemon = subprocess.Popen(["ip", "netns", "exec", CONN, self.connector],
                                           stdin=subprocess.DEVNULL, stdout=sink,
                                           stderr=subprocess.STDOUT)
        self.procs.append(self.daemon)
        return self.daemon

    def wait_applied(self, count=1, timeout=60):
        """Waits for the count-th end of an apply in the current log file."""
        def applied():
            if self.daemon.poll() is not None:
                raise CheckFailed(f"the daemon ended with {self.daemon.returncode}:\n"
                                  f"{self.log_text()[-4000:]}")
            try:
                if self.log_file.stat().st_ino == self.previous_log:
                    return False
            except FileNotFoundError:
                return False
            log = self.log_text()
            if len(APPLIED_LINE.findall(log)) >= count:
                return True
            if "[EROR] (connector.handleConnectorConfig" in log:
                raise CheckFailed(f"the apply failed:\n{log[-4000:]}")
            return False
        wait_for(applied, timeout, f"apply number {count} in the daemon's log")

    def stop_daemon(self, sig=signal.SIGTERM, timeout=30):
        started = time.monotonic()
        self.daemon.send_signal(sig)
        try:
            code = self.daemon.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()
            raise CheckFailed(f"the daemon did not end within {timeout}s of signal {sig}")
        return code, time.monotonic() - started

    def wg_dump(self):
        lines = out("wg", "show", "wg1", "dump", ns=CONN).splitlines()
        return lines[0].split("\t"), [l.split("\t") for l in lines[1:]]

    def snapshot(self, both_backends=False):
        """What the daemon may change in its namespace, normalised for comparison; with
        both_backends the nft and the legacy tables each, whichever `iptables` is."""
        def rules(tool, table):
            text = out(tool, "-t", table, ns=CONN)
            return [re.sub(r"\[\d+:\d+\]", "[c]", l) for l in text.splitlines()
                    if not l.startswith("#")]
        wait_for(lambda: "tentative" not in out("ip", "-6", "address", ns=CONN), 10,
                 "IPv6 addresses settled")
        return {
            "nat": rules("iptables-save", "nat"),
            "filter": rules("iptables-save", "filter"),
            "ip6 nat": rules("ip6tables-save", "nat"),
            "ip6 filter": rules("ip6tables-save", "filter"),
            "links": out("ip", "-o", "link", ns=CONN).splitlines(),
            "addresses": out("ip", "-o", "address", ns=CONN).splitlines(),
            "routes": out("ip", "route", "show", "table", "all", ns=CONN).splitlines(),
            "routes6": out("ip", "-6", "route", "show", "table", "all", ns=CONN).splitlines(),
        } | ({
            FOREIGN_WG: wg_settings(FOREIGN_WG),
        } if self.foreign else {}) | ({
            f"{table} ({backend})": rules(f"iptables-{backend}-save", table)
            for backend in ("nft", "legacy") for table in ("nat", "filter")
        } if both_backends else {})

    def requests(self):
        try:
            lines = self.cc_requests.read_text().splitlines()
        except FileNotFoundError:
            return []
        found = []
        for line in lines:
            with contextlib.suppress(ValueError):
                found.append(json.loads(line))
        return found

    def ping(self, ns, target, count=1):
        return sh("ping", "-n", "-c", count, "-W", "1", target, ns=ns, check=False,
                  timeout=10)

    def curl(self, ns, url):
        r = sh("curl", "-sS", "--noproxy", "*", "--max-time", "3", url, ns=ns, check=False,
               timeout=10)
        return r.stdout if r.returncode == 0 else None

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    p.wait(timeout=5)


def wg_settings(interface):
    """`wg show <interface> dump` without what traffic changes (handshake times and byte
    counts), and with a digest standing for the private key."""
    lines = out("wg", "show", interface, "dump", ns=CONN).splitlines()
    fields = lines[0].split("\t")
    digest = hashlib.sha256(fields[0].encode()).hexdigest()[:16]
    settings = ["\t".join([f"private key sha256:{digest}"] + fields[1:])]
    for line in lines[1:]:
        f = line.split("\t")
        settings.append("\t".join(f[:4] + f[7:]))
    return settings


def compare(before, after):
    problems = []
    for part in before:
        if before[part] != after[part]:
            diff = "\n".join(difflib.unified_diff(before[part], after[part], "before", "after",
                                                  lineterm=""))
            problems.append(f"{part} differs:\n{diff}")
    return problems


def snapshot_text(snap):
    return "".join(f"-- {part}\n" + "".join(l + "\n" for l in lines)
                   for part, lines in snap.items())


# --- Checks shared by the groups --------------------------------------------------------------

def build_world(rec, connector, foreign=False):
    world = World(rec, connector)
    world.foreign = foreign
    with rec.check("world-built"):
        world.build()
        rec.note(shown("ip", "-d", "link", "show", "wg0", ns=TIER))
        rec.note(shown("wg", "show", "wg0", ns=TIER))
        rec.note(shown("lsmod"))
    return world


def start_in_kernel_mode(rec, world):
    with rec.check("kernel-mode-detected"):
        world.before = world.snapshot(world.both_backends)
        before = RESULTS / "namespace-before.txt"
        before.write_text(snapshot_text(world.before))
        rec.note(f"the connector's namespace before the daemon: {before.name}")
        world.start_daemon()
        world.wait_applied()
        log = world.log_text()
        lines = [l for l in log.splitlines()
                 if "wireguard kernel mode" in l or "userspace" in l or "created device" in l]
        rec.note("\n".join(lines))
        expect("working in wireguard kernel mode" in log,
               "the log does not say 'working in wireguard kernel mode'")
        expect("working in wireguard userspace mode" not in log, "the daemon chose userspace mode")


def tier_has_handshake(world):
    text = out("wg", "show", "wg0", "latest-handshakes", ns=TIER)
    return any(l.split("\t")[1] != "0" for l in text.splitlines() if "\t" in l)


def healthy_report(world):
    for r in world.requests():
        if r.get("method") != "PUT" or not r.get("path", "").endswith("/status/"):
            continue
        with contextlib.suppress(ValueError):
            body = json.loads(r["body"])
            for peer in body.get("peers") or []:
                m = re.fullmatch(r"(\d+) received, (\d+) sent", peer.get("transfer", ""))
                if peer.get("healthy") is True and m and int(m[1]) > 0 and int(m[2]) > 0:
                    return body, peer
    return None


def tunnel_carries_traffic(world, rec):
    wait_for(lambda: world.ping(TIER, CONNECTOR_TUNNEL_IP).returncode == 0, 30,
             f"an echo reply from {CONNECTOR_TUNNEL_IP} through the tunnel")
    body = wait_for(lambda: world.curl(TIER, f"http://1.168.0.10:{HTTP_PORT}/hello.txt"), 30,
                    "HTTP from the tier to 1.168.0.10")
    expect(body == f"hello from {LAN_HOST} in the private LAN\n", body)
    rec.note(shown("ping", "-n", "-c", "1", "-W", "2", CONNECTOR_TUNNEL_IP, ns=TIER))
    rec.note(f"curl http://1.168.0.10:{HTTP_PORT}/hello.txt from the tier: {body}")


# --- Groups -----------------------------------------------------------------------------------

def group_tunnel(rec, connector):
    with rec.check("kernel-has-wireguard-module"):
        rec.note(shown("uname", "-r"))
        rec.note(shown("modinfo", "-F", "filename", "wireguard"))
        loaded = out("lsmod")
        rec.note("lsmod before anything uses it:\n" + loaded)
        expect(not re.search(r"^wireguard\s", loaded, re.M),
               "wireguard is already loaded before the run")
    world = build_world(rec, connector, foreign=True)
    try:
        start_in_kernel_mode(rec, world)

        with rec.check("wg1-kernel-link-mtu-1380"):
            link = out("ip", "-d", "link", "show", "wg1", ns=CONN)
            rec.note(f"$ ip -d link show wg1\n{link}")
            expect(f"mtu {MTU} " in link, f"wg1 has not MTU {MTU}")
            expect(re.search(r"^\s+wireguard\b", link, re.M), "wg1 is not of type wireguard")
            expect(" tun " not in link, "wg1 is a TUN device")
            expect(not os.path.exists("/var/run/wireguard/wg1.sock"),
                   "a userspace control socket exists")

        with rec.check("wg1-address-and-route"):
            addrs = out("ip", "-o", "-4", "address", "show", "dev", "wg1", ns=CONN)
            routes = out("ip", "route", ns=CONN)
            rec.note(f"$ ip -o -4 address show dev wg1\n{addrs}$ ip route\n{routes}")
            expect(f"inet {CONNECTOR_TUNNEL_IP}/32" in addrs, "no tunnel address on wg1")
            expect(f"{TIER_TUNNEL_IP} dev wg1" in routes, "no route to the tier over wg1")

        with rec.check("netlink-config-applied"):
            # wg reads a kernel interface over generic netlink, as the daemon wrote it.
            rec.note(shown("wg", "show", "wg1", ns=CONN))
            iface, peers = world.wg_dump()
            masked = ["(private key)"] + iface[1:]
            rec.note("interface: " + " ".join(masked))
            rec.note("peers:\n" + "\n".join(" ".join(p) for p in peers))
            expect(iface[0] == world.connector_private, "private key differs")
            expect(iface[1] == world.connector_public, "public key differs")
            expect(iface[2].isdigit() and int(iface[2]) > 0, f"no listen port: {iface[2]}")
            expect(iface[3] == "off", f"fwmark set: {iface[3]}")
            expect(len(peers) == 1, f"{len(peers)} peers")
            p = peers[0]
            expect(p[0] == world.tier_public, "peer key differs")
            expect(p[1] == "(none)", "a preshared key is set")
            expect(p[2] == TIER_ENDPOINT, f"endpoint {p[2]}")
            expect(p[3] == f"{TIER_TUNNEL_IP}/32", f"allowed IPs {p[3]}")
            expect(p[7] == str(KEEPALIVE), f"keepalive {p[7]}")
            world.listen_port = int(iface[2])

        with rec.check("nat-rules"):
            nat = out("iptables-save", "-t", "nat", ns=CONN)
            rec.note(nat)
            for rule in NAT_RULES + ["-A POSTROUTING -s 198.51.100.0/24 -j RETURN"]:
                expect(rule + "\n" in nat, f"{rule!r} missing")
            pre = [l for l in nat.splitlines() if l.startswith("-A ZORLIN_CONNECTOR_PRE ")]
            expect(pre == NAT_RULES[3:], "ZORLIN_CONNECTOR_PRE differs")

        with rec.check("handshake-started-by-connector"):
            # The tier was never told the connector's port: a handshake means the connector's
            # kernel device reached out first, and the tier learnt its endpoint from it.
            wait_for(lambda: tier_has_handshake(world), 30, "a handshake on the tier")
            rec.note(shown("wg", "show", "wg0", ns=TIER))
            rec.note(shown("wg", "show", "wg1", "latest-handshakes", ns=CONN))
            tier_peer = out("wg", "show", "wg0", "endpoints", ns=TIER)
            expect(f"{CONNECTOR_VETH_IP}:{world.listen_port}" in tier_peer,
                   f"the tier has not learnt the connector's endpoint: {tier_peer}")

        with rec.check("ping-tier-to-connector"):
            wait_for(lambda: world.ping(TIER, CONNECTOR_TUNNEL_IP).returncode == 0, 20,
                     f"an echo reply from {CONNECTOR_TUNNEL_IP}")
            rec.note(shown("ping", "-n", "-c", "2", "-W", "2", CONNECTOR_TUNNEL_IP, ns=TIER))

        with rec.check("ping-connector-to-tier"):
            wait_for(lambda: world.ping(CONN, TIER_TUNNEL_IP).returncode == 0, 20,
                     f"an echo reply from {TIER_TUNNEL_IP}")
            rec.note(shown("ping", "-n", "-c", "2", "-W", "2", TIER_TUNNEL_IP, ns=CONN))
            rec.note(shown("wg", "show", "wg1", "transfer", ns=CONN))

        with rec.check("netmap-192-ping-and-http"):
            wait_for(lambda: world.ping(TIER, "1.168.0.10").returncode == 0, 20,
                     "an echo reply from 1.168.0.10")
            rec.note(shown("ping", "-n", "-c", "1", "-W", "2", "1.168.0.10", ns=TIER))
            url = f"http://1.168.0.10:{HTTP_PORT}/hello.txt?via=netmap-192"
            body = wait_for(lambda: world.curl(TIER, url), 20, "HTTP to 1.168.0.10")
            rec.note(f"$ curl {url}\n{body}")
            expect(body == f"hello from {LAN_HOST} in the private LAN\n", "wrong answer")
            # The LAN sees the connector's LAN address (MASQUERADE), not the tier's.
            hits = [l for l in world.http_log.read_text().splitlines() if "via=netmap-192" in l]
            rec.note("the LAN web server's log:\n" + "\n".join(hits))
            expect(hits and all(l.startswith(f"192.168.0.1 {LAN_HOST} ") for l in hits),
                   "the LAN did not see 192.168.0.1 asking 192.168.0.10")

        with rec.check("netmap-10-http"):
            url = f"http://0.1.2.3:{HTTP_PORT}/hello.txt?via=netmap-10"
            body = wait_for(lambda: world.curl(TIER, url), 20, "HTTP to 0.1.2.3")
            rec.note(f"$ curl {url}\n{body}")
            expect(body == f"hello from {LAN_ALIAS} in the private LAN\n", "wrong answer")

        with rec.check("daemon-ping-of-tier"):
            found = re.findall(r'.*ping: \{"ip":"100\.64\.0\.1".*', world.log_text())
            rec.note("\n".join(found))
            expect(found, "no successful ping of the tier in the log")

        with rec.check("status-report-healthy"):
            body, peer = wait_for(lambda: healthy_report(world), 30,
                                  "a status report with a healthy peer")
            rec.note(json.dumps(body, indent=1))
            expect(peer["access_tier_id"] == "at-1", "wrong tier")
            expect(peer["wireguard_public_key"] == world.tier_public, "wrong key")
            expect(peer["endpoint"] == TIER_ENDPOINT, "wrong endpoint")
            expect(peer["allowed_ips"] == f"{TIER_TUNNEL_IP}/32", "wrong allowed IPs")
            expect(peer.get("latest_handshake", "").startswith("20"),
                   f"no handshake time: {peer.get('latest_handshake')}")

        with rec.check("sigterm-removes-wg1"):
            code, took = world.stop_daemon()
            rec.note(f"exit code {code} after {took:.2f}s")
            rec.note("\n".join(world.log_text().splitlines()[-8:]))
            expect(code == 0, f"exit code {code}")
            expect("shutting down connector" in world.log_text(), "no shutdown line")
            r = sh("ip", "link", "show", "wg1", ns=CONN, check=False)
            rec.note(f"$ ip link show wg1\n{r.stdout}{r.stderr}")
            expect(r.returncode != 0, "wg1 is still there")

        with rec.check("sigterm-leaves-namespace-as-before"):
            after = world.snapshot()
            rec.note(snapshot_text(after))
            problems = compare(world.before, after)
            expect(not problems, "\n".join(problems))

        with rec.check("foreign-wireguard-interface-untouched"):
            # The snapshots compared its settings already; here the evidence that the daemon
            # saw it while it ran, and that it is still up with its peer.
            seen = [l[:400] for l in world.log_text().splitlines()
                    if APPLIED_LINE.search(l)]
            rec.note("the daemon's device listing:\n" + "\n".join(seen))
            rec.note(shown("wg", "show", FOREIGN_WG, ns=CONN))
            rec.note(shown("ip", "-o", "address", "show", "dev", FOREIGN_WG, ns=CONN))
            expect(world.before[FOREIGN_WG] == after[FOREIGN_WG], "its settings changed")
            link = out("ip", "-o", "link", "show", FOREIGN_WG, ns=CONN)
            expect(",UP," in link, f"it is no longer up: {link}")
    finally:
        world.close()


def group_scale(rec, connector):
    world = build_world(rec, connector)
    try:
        start_in_kernel_mode(rec, world)

        with rec.check("one-tier-applied"):
            _, peers = world.wg_dump()
            rec.note(shown("wg", "show", "wg1", ns=CONN))
            expect(len(peers) == 1, f"{len(peers)} peers")

        extra = []
        for i in range(1, MANY_TIERS):
            extra.append({"access_tier_id": f"at-{i + 1}", "wireguard_public_key": random_key(),
                          "endpoint": f"172.31.{i // 250}.{i % 250 + 1}:51820",
                          "allowed_ips": f"100.65.{i // 250}.{i % 250 + 1}/32"})
        tiers = [{"key": world.tier_public, "endpoint": TIER_ENDPOINT,
                  "ip": f"{TIER_TUNNEL_IP}/32"}]
        tiers += [{"key": t["wireguard_public_key"], "endpoint": t["endpoint"],
                   "ip": t["allowed_ips"]} for t in extra]

        with rec.check("sighup-applies-300-tiers"):
            # Every generic-netlink message in the connector's namespace, seen by an nlmon
            # device there, so the next check can read how the configuration reached the kernel.
            sh("ip", "link", "add", "nlmon0", "type", "nlmon", ns=CONN)
            sh("ip", "link", "set", "nlmon0", "up", ns=CONN)
            capture = world.spawn(["ip", "netns", "exec", CONN, PYTHON, "-u", "-c",
                                   NETLINK_CAPTURE, "nlmon0", str(world.netlink_log)],
                                  RESULTS / "netlink-capture.stderr", stdout=subprocess.PIPE)
            ready, _, _ = select.select([capture.stdout], [], [], 20)
            expect(ready and capture.stdout.readline().startswith(b"capturing"),
                   "the netlink capture did not start")
            world.serve(world.tunnel_config(extra))
            started = time.monotonic()
            world.daemon.send_signal(signal.SIGHUP)
            wait_for(lambda: SIGHUP_LINE in world.log_text(), 20, "the daemon taking SIGHUP")
            world.wait_applied(count=2, timeout=300)
            took = time.monotonic() - started
            lines = [l for l in world.log_text().splitlines()
                     if "SIGHUP" in l or "received" in l or "created device" in l
                     or "set interface" in l]
            rec.note("\n".join(l[:300] for l in lines))
            rec.note(f"applied {MANY_TIERS} tiers {took:.1f}s after SIGHUP")
            capture.terminate()
            capture.wait(timeout=10)
            sh("ip", "link", "del", "nlmon0", ns=CONN)

        with rec.check("netlink-set-device-split"):
            messages = [json.loads(l) for l in world.netlink_log.read_text().splitlines()]
            sets = [m for m in messages if m["request"] and m.get("cmd") == 1
                    and m.get("ifname") == "wg1"]
            acks = {m["seq"]: m["error"] for m in messages
                    if not m["request"] and "error" in m}
            rec.note(f"{len(messages)} generic-netlink messages captured; "
                     f"WG_CMD_SET_DEVICE requests for wg1 (seq, bytes, peers, ack):")
            rec.note("\n".join(f"  seq {m['seq']}: {m['len']} bytes, {m.get('peers', 0)} peers, "
                               f"ack {acks.get(m['seq'], 'none')}" for m in sets))
            expect(len(sets) > 1, f"{len(sets)} set-device requests: the configuration was not "
                   "split")
            expect(all(m["len"] <= 4096 for m in sets), "a request is larger than 4096 bytes")
            expect(sum(m.get("peers", 0) for m in sets) == MANY_TIERS,
                   "the requests do not carry every peer exactly once")
            expect(all(acks.get(m["seq"]) == 0 for m in sets),
                   "a request was not acknowledged with success")

        with rec.check("wg-shows-300-peers"):
            peers = out("wg", "show", "wg1", "peers", ns=CONN).split()
            rec.note(f"$ wg show wg1 peers | wc -l\n{len(peers)}")
            expect(len(peers) == MANY_TIERS, f"{len(peers)} peers, not {MANY_TIERS}")
            expect(set(peers) == {t["key"] for t in tiers}, "the peers' keys differ")

        with rec.check("every-allowed-ip-present"):
            text = out("wg", "show", "wg1", "allowed-ips", ns=CONN)
            got = {}
            for line in text.splitlines():
                key, _, ips = line.partition("\t")
                got[key] = ips.split()
            rec.note("$ wg show wg1 allowed-ips (first and last lines)\n" +
                     "\n".join(text.splitlines()[:3] + ["..."] + text.splitlines()[-3:]))
            wrong = [(t["key"], got.get(t["key"])) for t in tiers if got.get(t["key"]) != [t["ip"]]]
            rec.note(f"{MANY_TIERS - len(wrong)} of {MANY_TIERS} peers carry exactly their /32")
            expect(not wrong, f"{len(wrong)} peers with wrong allowed IPs, e.g. {wrong[:5]}")

        with rec.check("every-peer-endpoint-and-keepalive"):
            _, peers = world.wg_dump()
            by_key = {p[0]: p for p in peers}
            wrong = [t for t in tiers
                     if t["key"] not in by_key or by_key[t["key"]][2] != t["endpoint"]
                     or by_key[t["key"]][7] != str(KEEPALIVE)]
            rec.note(f"{MANY_TIERS - len(wrong)} of {MANY_TIERS} peers with their endpoint and "
                     f"keepalive {KEEPALIVE}")
            expect(not wrong, f"{len(wrong)} peers differ, e.g. {wrong[:3]}")

        with rec.check("routes-and-masquerade-for-300"):
            routes = out("ip", "route", "show", "dev", "wg1", ns=CONN).splitlines()
            nat = out("iptables-save", "-t", "nat", ns=CONN).splitlines()
            masq = [l for l in nat if l.startswith("-A ZORLIN_CONNECTOR_POST ")]
            rec.note(f"{len(routes)} routes over wg1, {len(masq)} MASQUERADE rules")
            want_routes = {t["ip"].removesuffix("/32") for t in tiers}
            got_routes = {l.split()[0] for l in routes}
            expect(want_routes <= got_routes,
                   f"missing routes: {sorted(want_routes - got_routes)[:5]}")
            want_masq = {f"-A ZORLIN_CONNECTOR_POST -s {t['ip']} -j MASQUERADE" for t in tiers}
            expect(want_masq == set(masq), f"MASQUERADE rules differ: {len(masq)} present")

        with rec.check("tunnel-works-after-rebuild"):
            tunnel_carries_traffic(world, rec)
            rec.note(shown("wg", "show", "wg1", "latest-handshakes", ns=CONN).splitlines()[1])

        with rec.check("next-sighup-applies-promptly"):
            # Back to the one live tier. An apply of one tier takes a few seconds here.
            world.serve(world.tunnel_config())
            seen = world.log_text().count(SIGHUP_LINE)
            world.daemon.send_signal(signal.SIGHUP)
            wait_for(lambda: world.log_text().count(SIGHUP_LINE) > seen, 20,
                     "the daemon taking SIGHUP")
            try:
                world.wait_applied(count=3, timeout=30)
            finally:
                lines = world.log_text().splitlines()
                rec.note("the log since the 300 tiers were applied:\n" + "\n".join(
                    l[:200] for l in lines[max(i for i, l in enumerate(lines)
                                               if APPLIED_LINE.search(l)):]))
                rec.note(f"status reports received: "
                         f"{sum(1 for r in world.requests() if r.get('method') == 'PUT')}")
            peers = out("wg", "show", "wg1", "peers", ns=CONN).split()
            expect(peers == [world.tier_public], f"{len(peers)} peers after the change")

        with rec.check("sigterm-after-300-tiers-leaves-namespace-as-before"):
            code, took = world.stop_daemon()
            rec.note(f"exit code {code} after {took:.2f}s")
            expect(code == 0, f"exit code {code}")
            r = sh("ip", "link", "show", "wg1", ns=CONN, check=False)
            expect(r.returncode != 0, "wg1 is still there")
            problems = compare(world.before, world.snapshot())
            expect(not problems, "\n".join(problems))
    finally:
        world.close()


def group_crash(rec, connector):
    # The access tier is made only after the daemon has started, so that nothing but the daemon
    # can have loaded the wireguard module; and the configuration names the tier by its IPv6
    # address, so that the endpoint goes to the kernel as a sockaddr_in6.
    world = World(rec, connector)
    world.tier_endpoint = TIER_ENDPOINT6
    with rec.check("world-built"):
        world.build(with_tier=False)
        loaded = out("lsmod")
        rec.note("lsmod before the daemon starts:\n" + loaded)
        expect(not re.search(r"^wireguard\s", loaded, re.M), "wireguard is already loaded")
    try:
        start_in_kernel_mode(rec, world)

        with rec.check("daemon-loaded-wireguard-module"):
            # The daemon's look-up of the generic-netlink family made the kernel load it.
            loaded = out("lsmod")
            rec.note("lsmod after the daemon's start:\n" + loaded)
            expect(re.search(r"^wireguard\s", loaded, re.M), "wireguard is not loaded")

        with rec.check("ipv6-endpoint-handshake"):
            world.build_tier()
            wait_for(lambda: tier_has_handshake(world), 30, "a handshake on the tier")
            rec.note(shown("wg", "show", "wg1", ns=CONN))
            rec.note(shown("wg", "show", "wg0", ns=TIER))
            endpoints = out("wg", "show", "wg1", "endpoints", ns=CONN)
            expect(f"\t{TIER_ENDPOINT6}" in endpoints, f"wg1's endpoint: {endpoints}")
            tunnel_carries_traffic(world, rec)

        with rec.check("sigkill-leaves-wg1-and-chains"):
            world.daemon.kill()
            world.daemon.wait(timeout=10)
            link = sh("ip", "-d", "link", "show", "wg1", ns=CONN, check=False)
            nat = out("iptables-save", "-t", "nat", ns=CONN)
            rec.note(f"$ ip -d link show wg1\n{link.stdout}{link.stderr}")
            rec.note(nat)
            # A kernel link outlives the process that made it; so do the chains.
            expect(link.returncode == 0, "wg1 went with the process")
            expect("-A PREROUTING -j ZORLIN_CONNECTOR_PRE" in nat, "no jump left")

        with rec.check("stop-net-removes-everything"):
            r = sh(connector, "stop-net", ns=CONN, timeout=60, check=False)
            rec.note(f"$ connector stop-net\nexit {r.returncode}\n{r.stdout[-3000:]}{r.stderr}")
            expect(r.returncode == 0, "stop-net failed")
            link = sh("ip", "link", "show", "wg1", ns=CONN, check=False)
            rec.note(f"$ ip link show wg1\n{link.stdout}{link.stderr}")
            expect(link.returncode != 0, "wg1 is still there")
            nat = out("iptables-save", "-t", "nat", ns=CONN)
            expect("ZORLIN" not in nat, f"chains left:\n{nat}")

        with rec.check("stop-net-leaves-namespace-as-before"):
            problems = compare(world.before, world.snapshot())
            expect(not problems, "\n".join(problems))

        with rec.check("restart-after-sigkill-rebuilds-tunnel"):
            world.start_daemon()
            world.wait_applied()
            world.daemon.kill()
            world.daemon.wait(timeout=10)
            expect(sh("ip", "link", "show", "wg1", ns=CONN, check=False).returncode == 0,
                   "wg1 went with the process")
            # The next start finds the killed one's wg1 and chains and builds afresh.
            world.start_daemon()
            world.wait_applied()
            rec.note(shown("ip", "-d", "link", "show", "wg1", ns=CONN))
            rec.note(shown("wg", "show", "wg1", ns=CONN))
            tunnel_carries_traffic(world, rec)

        with rec.check("sigterm-after-restart-leaves-namespace-as-before"):
            code, took = world.stop_daemon()
            rec.note(f"exit code {code} after {took:.2f}s")
            expect(code == 0, f"exit code {code}")
            problems = compare(world.before, world.snapshot())
            expect(not problems, "\n".join(problems))

        with rec.check("stale-foreign-socket-does-not-block-apply"):
            # Another userspace WireGuard interface on the host (wireguard-go, say) that was
            # killed leaves its control socket behind, with nobody listening.
            stale = pathlib.Path("/var/run/wireguard/wg9.sock")
            stale.parent.mkdir(parents=True, exist_ok=True)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.bind(str(stale))
            rec.note(shown("ls", "-l", stale.parent))
            try:
                world.start_daemon()
                world.wait_applied(timeout=30)
                rec.note(shown("wg", "show", "wg1", ns=CONN))
                tunnel_carries_traffic(world, rec)
            finally:
                rec.note("\n".join(l[:300] for l in world.log_text().splitlines()
                                   if "[EROR]" in l))
                if world.daemon.poll() is None:
                    world.stop_daemon()
                stale.unlink(missing_ok=True)
    finally:
        world.close()


def group_legacy(rec, connector):
    with rec.check("iptables-legacy-chosen"):
        # As an administrator would choose it; the alternatives live in the guest's writable
        # layer only.
        for tool in ("iptables", "ip6tables"):
            sh("update-alternatives", "--set", tool, f"/usr/sbin/{tool}-legacy")
        rec.note(shown("iptables", "--version"))
        expect("legacy" in out("iptables", "--version"), "iptables is not the legacy one")
    world = build_world(rec, connector)
    world.both_backends = True
    try:
        start_in_kernel_mode(rec, world)

        with rec.check("nat-rules-in-legacy-tables"):
            legacy = out("iptables-legacy-save", "-t", "nat", ns=CONN)
            nft = out("iptables-nft-save", "-t", "nat", ns=CONN)
            rec.note(f"$ iptables-legacy-save -t nat\n{legacy}$ iptables-nft-save -t nat\n{nft}")
            for rule in NAT_RULES:
                expect(rule + "\n" in legacy, f"{rule!r} missing from the legacy nat table")
            expect("ZORLIN" not in nft, "the daemon wrote into the nft tables")

        with rec.check("netmap-192-through-legacy-rules"):
            tunnel_carries_traffic(world, rec)

        with rec.check("sigterm-leaves-both-backends-as-before"):
            code, took = world.stop_daemon()
            rec.note(f"exit code {code} after {took:.2f}s")
            expect(code == 0, f"exit code {code}")
            after = world.snapshot(world.both_backends)
            rec.note(snapshot_text(after))
            problems = compare(world.before, after)
            expect(not problems, "\n".join(problems))
    finally:
        world.close()


def group_native(rec, connector):
    # The tier's kernel WireGuard interface against the project's userspace device, which stands
    # where the daemon's wg1 would, with the connector's key; the daemon itself does not run.
    tool = pathlib.Path(connector).parent / "wg-native-device"
    with rec.check("native-device-beside-connector"):
        rec.note(shown("ls", "-l", tool))
        expect(tool.is_file() and os.access(tool, os.X_OK),
               f"{tool} is missing: the native device is taken from beside the connector under "
               "test (build the wg-native-device target into the same build tree)")
    world = World(rec, connector)
    sock = pathlib.Path("/var/run/wireguard/wg1.sock")
    tunnel_ips = f"{TIER_TUNNEL_IP}/32,{TIER_TUNNEL_IP6}/128"
    native_ips = f"{CONNECTOR_TUNNEL_IP}/32,{CONNECTOR_TUNNEL_IP6}/128"
    native_endpoint = f"{CONNECTOR_VETH_IP}:{NATIVE_PORT}"

    def native_peer(*endpoint):
        sh("wg", "set", "wg1", "peer", world.tier_public, "allowed-ips", tunnel_ips, *endpoint,
           ns=CONN)

    def tier_peer(*endpoint):
        sh("wg", "set", "wg0", "peer", world.connector_public, "allowed-ips", native_ips,
           *endpoint, ns=TIER)

    def native_shows(what):
        """The native device's one peer's field, as `wg show wg1 <what>` gives it."""
        fields = out("wg", "show", "wg1", what, ns=CONN).split()
        return fields[1] if len(fields) == 2 else None

    try:
        with rec.check("world-built"):
            # The guest's kernel has TUN as a module, and /dev/net/tun exists only once it is in.
            sh("modprobe", "tun")
            world.build_tier_link()
            world.build_tier()
            # The tier knows the connector's key but not where it is: only the native device
            # can start the first handshake.
            tier_peer()
            sh("ip", "address", "add", f"{TIER_TUNNEL_IP6}/64", "dev", "wg0", "nodad", ns=TIER)
            log_dir = RESULTS / "native-device-log"
            log_dir.mkdir(exist_ok=True)
            native = world.spawn(["ip", "netns", "exec", CONN, tool, "wg1", sock.parent, log_dir],
                                 RESULTS / "native-device.console", stdout=subprocess.PIPE)
            ready, _, _ = select.select([native.stdout], [], [], 20)
            line = native.stdout.readline().decode() if ready else ""
            expect(line == "wg1\n", f"the native device did not start: {line!r}\n"
                   + (RESULTS / "native-device.console").read_text(errors="replace"))
            key_file = WORK / "connector.key"
            key_file.touch(mode=0o600)
            key_file.write_text(world.connector_private + "\n")
            sh("wg", "set", "wg1", "private-key", key_file, "listen-port", NATIVE_PORT, ns=CONN)
            native_peer("endpoint", TIER_ENDPOINT)
            sh("ip", "address", "add", f"{CONNECTOR_TUNNEL_IP}/32", "dev", "wg1", ns=CONN)
            sh("ip", "address", "add", f"{CONNECTOR_TUNNEL_IP6}/64", "dev", "wg1", "nodad",
               ns=CONN)
            sh("ip", "link", "set", "wg1", "up", ns=CONN)
            sh("ip", "route", "add", f"{TIER_TUNNEL_IP}/32", "dev", "wg1", ns=CONN)
            rec.note(shown("ip", "-d", "link", "show", "wg1", ns=CONN))
            rec.note(shown("wg", "show", "wg1", ns=CONN))
            rec.note(shown("wg", "show", "wg0", ns=TIER))

        with rec.check("handshake-started-by-native-device"):
            def started():
                if tier_has_handshake(world):
                    return True
                world.ping(CONN, TIER_TUNNEL_IP)  # traffic, should the first attempt be lost
                return False
            wait_for(started, 30, "a handshake on the tier")
            rec.note(shown("wg", "show", "wg0", ns=TIER))
            endpoint = out("wg", "show", "wg0", "endpoints", ns=TIER)
            expect(f"\t{native_endpoint}" in endpoint,
                   f"the tier has not learnt the native device's endpoint: {endpoint}")

        for name, ns, targets in (
                ("ping-tier-to-native-device", TIER, (CONNECTOR_TUNNEL_IP, CONNECTOR_TUNNEL_IP6)),
                ("ping-native-device-to-tier", CONN, (TIER_TUNNEL_IP, TIER_TUNNEL_IP6))):
            with rec.check(name):
                for target in targets:
                    wait_for(lambda: world.ping(ns, target).returncode == 0, 20,
                             f"an echo reply from {target}")
                    rec.note(shown("ping", "-n", "-c", "1", "-W", "2", target, ns=ns))

        with rec.check("transfer-counters-moved"):
            # Both peers are fresh: every byte counted came from the pings above.
            for ns, link in ((CONN, "wg1"), (TIER, "wg0")):
                text = out("wg", "show", link, "transfer", ns=ns)
                rec.note(f"[{ns}] $ wg show {link} transfer\n{text}")
                fields = text.split()
                expect(len(fields) == 3 and int(fields[1]) > 0 and int(fields[2]) > 0,
                       f"{link}'s counters did not move: {text!r}")

        with rec.check("handshake-started-by-kernel"):
            # Both ends forget the other, sessions and all; now only the tier knows where the
            # other is, so the handshake the tier's echo request needs is the kernel's.
            sh("wg", "set", "wg1", "peer", world.tier_public, "remove", ns=CONN)
            native_peer()
            sh("wg", "set", "wg0", "peer", world.connector_public, "remove", ns=TIER)
            tier_peer("endpoint", native_endpoint)
            expect(native_shows("endpoints") == "(none)",
                   f"the native device still has an endpoint: {native_shows('endpoints')}")
            wait_for(lambda: world.ping(TIER, CONNECTOR_TUNNEL_IP).returncode == 0, 30,
                     f"an echo reply from {CONNECTOR_TUNNEL_IP}")
            rec.note(shown("wg", "show", "wg1", ns=CONN))
            expect(native_shows("endpoints") == TIER_ENDPOINT,
                   f"the native device has not learnt the tier's endpoint: "
                   f"{native_shows('endpoints')}")
            expect(int(native_shows("latest-handshakes") or 0) > 0,
                   "the native device records no handshake")

        with rec.check("sigterm-ends-native-device"):
            native.send_signal(signal.SIGTERM)
            try:
                code = native.wait(timeout=10)
            except subprocess.TimeoutExpired:
                raise CheckFailed("the native device did not end within 10s of SIGTERM") from None
            rec.note(f"exit code {code}")
            rec.note(shown("ls", "-l", log_dir, sock.parent))
            expect(code == 0, f"exit code {code}")
            expect(not sock.exists(), f"{sock} is still there")
            expect(sh("ip", "link", "show", "wg1", ns=CONN, check=False).returncode != 0,
                   "wg1 is still there")
            expect((log_dir / "wg1.log").exists(), "no log file")
    finally:
        world.close()


# --- Throughput, for tools/bench/guest-tunnel-bench (not a group of checks) ----------------

BENCH_FILE = RESULTS / "bench.json"
BENCH_SECONDS = 10
BENCH_PORT = 5201
# The kinds of device measured, the same kind at both ends each time.
BENCH_DEVICES = ("kernel", "native", "wireguard-go")


def busy_seconds():
    """Processor time the whole guest spent outside idle and I/O wait, in seconds: the kernel's
    WireGuard works in soft interrupts and kernel threads, which no process's own times show."""
    fields = [int(f) for f in pathlib.Path("/proc/stat").read_text().split("\n")[0].split()[1:]]
    idle = fields[3] + fields[4]
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def bench_pair(world, kind, tool):
    """The tunnel between the two namespaces with `kind` at both ends (wg1 in the connector's,
    wg0 in the tier's), configured by `wg`; returns the processes it started."""
    procs = []
    for ns, name in ((CONN, "wg1"), (TIER, "wg0")):
        console = RESULTS / f"bench-{kind}-{name}.console"
        if kind == "kernel":
            sh("ip", "link", "add", name, "type", "wireguard", ns=ns)
            continue
        if kind == "native":
            log_dir = RESULTS / f"bench-{name}-log"
            log_dir.mkdir(exist_ok=True)
            argv = [tool, name, "/var/run/wireguard", log_dir]
        else:
            argv = ["env", "WG_PROCESS_FOREGROUND=1",
                    "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", name]
        procs.append(world.spawn(["ip", "netns", "exec", ns, *argv], console))
        sock = pathlib.Path(f"/var/run/wireguard/{name}.sock")
        wait_for(lambda: sock.exists() or procs[-1].poll() is not None, 20, f"{kind} {name}")
        expect(procs[-1].poll() is None, console.read_text(errors="replace"))
    ends = ((CONN, "wg1", "1380", CONNECTOR_TUNNEL_IP, NATIVE_PORT, world.connector_private,
             world.tier_public, TIER_TUNNEL_IP, TIER_ENDPOINT),
            (TIER, "wg0", "1420", TIER_TUNNEL_IP, TIER_PORT, world.tier_private,
             world.connector_public, CONNECTOR_TUNNEL_IP, f"{CONNECTOR_VETH_IP}:{NATIVE_PORT}"))
    for ns, name, mtu, address, port, private, peer, peer_address, endpoint in ends:
        key_file = WORK / f"bench-{name}.key"
        key_file.touch(mode=0o600)
        key_file.write_text(private + "\n")
        sh("wg", "set", name, "private-key", key_file, "listen-port", port, "peer", peer,
           "allowed-ips", f"{peer_address}/32", "endpoint", endpoint, ns=ns)
        sh("ip", "address", "add", f"{address}/32", "peer", f"{peer_address}/32", "dev", name,
           ns=ns)
        sh("ip", "link", "set", name, "mtu", mtu, "up", ns=ns)
    return procs


def bench_one(world, kind, tool):
    """iperf3 TCP for BENCH_SECONDS from the tier to the connector through a `kind` tunnel."""
    result = {"device": kind}
    procs = []
    server = None
    try:
        procs = bench_pair(world, kind, tool)
        wait_for(lambda: world.ping(TIER, CONNECTOR_TUNNEL_IP).returncode == 0, 30,
                 f"an echo reply through the {kind} tunnel")
        server = world.spawn(["ip", "netns", "exec", CONN, "iperf3", "-s", "-1", "-B",
                              CONNECTOR_TUNNEL_IP, "-p", str(BENCH_PORT)],
                             RESULTS / f"bench-{kind}-iperf3-server.log")
        wait_for(lambda: out("ss", "-Hltn", f"sport = :{BENCH_PORT}", ns=CONN).strip(), 10,
                 "iperf3 listening")
        before = busy_seconds()
        r = sh("iperf3", "-J", "-c", CONNECTOR_TUNNEL_IP, "-p", BENCH_PORT, "-t", BENCH_SECONDS,
               ns=TIER, timeout=BENCH_SECONDS + 60)
        spent = busy_seconds() - before
        received = json.loads(r.stdout)["end"]["sum_received"]
        result.update(bits_per_second=received["bits_per_second"], bytes=received["bytes"],
                      guest_cpu_s_per_gb=spent / (received["bytes"] / 1e9))
    except Exception as e:  # one kind failing still lets the others be measured
        result["error"] = str(e)[-2000:]
    finally:
        for p in ([server] if server else []) + procs:
            if p.poll() is None:
                p.terminate()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    p.wait(timeout=10)
        if kind == "kernel":
            for ns, name in ((CONN, "wg1"), (TIER, "wg0")):
                sh("ip", "link", "del", name, ns=ns, check=False)
    return result


def group_bench(rec, connector):
    world = World(rec, connector)
    tool = pathlib.Path(connector).parent / "wg-native-device"
    results = {"cpus": os.cpu_count(), "seconds": BENCH_SECONDS, "runs": []}
    try:
        sh("modprobe", "tun")
        world.build_tier_link()
        for kind in BENCH_DEVICES:
            results["runs"].append(bench_one(world, kind, tool))
            BENCH_FILE.write_text(json.dumps(results, indent=1))
    finally:
        world.close()


GROUPS = {"tunnel": group_tunnel, "scale": group_scale, "crash": group_crash,
          "native": group_native, "legacy": group_legacy,
          "bench": group_bench}


# --- Process 1 --------------------------------------------------------------------------------

def run_group(group, connector):
    os.environ.update(PATH=PATH, HOME="/root", LANG="C.UTF-8")
    os.chdir("/")
    # How long the guest took from its kernel's start to here.
    booted = float(pathlib.Path("/proc/uptime").read_text().split()[0])
    rec = Recorder(group)
    started = time.monotonic()
    try:
        GROUPS[group](rec, connector)
    except Stop:
        pass
    DONE_FILE.write_text(json.dumps({"group": group, "failed": rec.failed, "boot": booted,
                                     "seconds": round(time.monotonic() - started, 2)}))


def power_off():
    os.sync()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.reboot(0x4321FEDC)  # LINUX_REBOOT_CMD_POWER_OFF
    # Only reached when the call failed; process 1 ending panics the kernel, and the guest's
    # panic=-1 with qemu's -no-reboot ends the machine as well.
    sys.exit(1)


def main():
    group, connector, deadline = sys.argv[1], sys.argv[2], float(sys.argv[3])
    if group not in GROUPS:
        print(f"zkt: unknown group {group}", flush=True)
        power_off()
    if os.getpid() != 1:  # run by hand, outside a guest
        run_group(group, connector)
        return
    # Process 1 reaps every orphan; the checks run in a child so that their own waits for their
    # processes are not disturbed by that.
    os.environ["PATH"] = PATH
    child = os.fork()
    if child == 0:
        code = 0
        try:
            run_group(group, connector)
        except BaseException:
            traceback.print_exc()
            code = 1
        os._exit(code)
    end = time.monotonic() + deadline
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == child:
            break
        if pid == 0:
            if time.monotonic() > end:
                print(f"zkt: the checks ran past the guest's deadline of {deadline:.0f}s",
                      flush=True)
                with open(CHECKS_FILE, "a") as f:
                    f.write(json.dumps({"group": group, "name": "guest-deadline", "ok": False,
                                        "seconds": deadline, "evidence": "",
                                        "error": f"the checks ran longer than {deadline:.0f}s"})
                            + "\n")
                os.kill(child, signal.SIGKILL)
                end = float("inf")
            time.sleep(0.1)
    print("zkt: powering off", flush=True)
    power_off()


if __name__ == "__main__":
    main()
