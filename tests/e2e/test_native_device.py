"""The userspace WireGuard device of this project (tools/wg-native-device) against Debian's
wireguard-go, each in a network namespace of its own joined by a veth pair, both configured by
Debian's `wg` over their control sockets: a handshake started from either side, then echo
requests both ways over IPv4 and IPv6 inside the tunnel; bulk TCP; and, in one world shared by
the module, a preshared key, UDP both ways, a rekey after the rekey time (the native device's
timers scaled down through its test hook, wireguard-go's as they are) and the peer roaming to a
new address and port."""

import contextlib
import os
import pathlib
import signal
import subprocess
import time

import pytest

from conftest import (CONNECTOR, LEDGER, TIER_LAUNCH, WG, WIREGUARD_GO, Netns,
                      tunnel_tools_missing, wait_for, wg_genkey)

# Beside the daemon under test, in the same build tree.
NATIVE_DEVICE = pathlib.Path(os.environ.get("ZORLIN_WG_NATIVE_DEVICE",
                                            CONNECTOR.parent / "wg-native-device"))
PORT = 51820


class Side:
    """One end: a namespace, a veth address, a device named `name`, and a private /var/run so
    that `wg` finds this side's control socket and nobody else's."""

    def __init__(self, base, label, veth_ip, tunnel_v4, tunnel_v6):
        self.label = label
        self.name = f"wg{label}"
        self.netns = Netns()
        self.veth_ip, self.tunnel_v4, self.tunnel_v6 = veth_ip, tunnel_v4, tunnel_v6
        self.run_dir = base / f"{label}-var-run"
        self.run_dir.mkdir()
        self.log_dir = base / f"{label}-log"
        self.log_dir.mkdir()
        LEDGER.watch(self.log_dir)
        self.private_key, self.public_key = wg_genkey()
        LEDGER.secret(f"{label} private key", self.private_key)
        self.key_file = base / f"{label}.key"
        self.key_file.touch(mode=0o600)
        self.key_file.write_text(self.private_key + "\n")
        self.proc = None

    @property
    def socket_path(self):
        return self.run_dir / "wireguard" / f"{self.name}.sock"

    def cmd(self, *args):
        return self.netns.cmd("unshare", "--mount", "--propagation", "private", "--",
                              "/bin/sh", "-c", TIER_LAUNCH, "sh", str(self.run_dir), *args)

    def run(self, *args, check=True):
        return subprocess.run(self.cmd(*args), capture_output=True, text=True, check=check,
                              timeout=30, stdin=subprocess.DEVNULL)

    def start(self, *argv, env=None):
        with open(self.log_dir / "console", "ab") as sink:
            self.proc = subprocess.Popen(self.cmd(*argv), env=env, stdin=subprocess.DEVNULL,
                                         stdout=sink, stderr=subprocess.STDOUT)
        wait_for(lambda: self.socket_path.exists() or self.proc.poll() is not None,
                 timeout=10, what=f"the {self.label} control socket")
        assert self.proc.poll() is None, (self.log_dir / "console").read_text()

    def configure(self, peer, with_endpoint, psk_file=None):
        args = [WG, "set", self.name, "private-key", str(self.key_file), "listen-port", str(PORT),
                "peer", peer.public_key,
                "allowed-ips", f"{peer.tunnel_v4}/32,{peer.tunnel_v6}/128"]
        if with_endpoint:
            args += ["endpoint", f"{peer.veth_ip}:{PORT}"]
        if psk_file is not None:
            args += ["preshared-key", str(psk_file)]
        self.run(*args)
        self.netns.run("ip", "address", "add", f"{self.tunnel_v4}/24", "dev", self.name)
        self.netns.run("ip", "-6", "address", "add", f"{self.tunnel_v6}/64", "dev", self.name,
                       "nodad")
        self.netns.run("ip", "link", "set", self.name, "up")

    def ping(self, target):
        return self.netns.run("ping", "-n", "-c", "1", "-W", "1", target,
                              check=False).returncode == 0

    def handshake_time(self):
        out = self.run(WG, "show", self.name, "latest-handshakes").stdout.split()
        return int(out[1]) if len(out) == 2 else 0

    def endpoint(self):
        out = self.run(WG, "show", self.name, "endpoints").stdout.split()
        return out[1] if len(out) == 2 else None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.stop()
        self.netns.close()


@contextlib.contextmanager
def make_pair(tmp_path, native_env=None):
    """The native side and the wireguard-go side, started, joined by the veth pair."""
    if os.geteuid() != 0:
        pytest.skip("needs root for namespaces")
    missing = tunnel_tools_missing("/usr/bin/ping")
    if missing:
        pytest.skip(f"missing {missing}")
    if not NATIVE_DEVICE.exists():
        pytest.fail(f"{NATIVE_DEVICE} is missing: build the wg-native-device target first")
    sides = []
    try:
        native = Side(tmp_path, "native", "10.77.0.1", "100.77.0.1", "fd77::1")
        sides.append(native)
        peer = Side(tmp_path, "go", "10.77.0.2", "100.77.0.2", "fd77::2")
        sides.append(peer)
        native.netns.run("ip", "link", "add", "vn", "type", "veth", "peer", "name", "vg",
                         "netns", peer.netns.name)
        for side, link in ((native, "vn"), (peer, "vg")):
            side.netns.run("ip", "address", "add", f"{side.veth_ip}/24", "dev", link)
            side.netns.run("ip", "link", "set", link, "up")
        native.start(str(NATIVE_DEVICE), native.name, "/var/run/wireguard", str(native.log_dir),
                     env=dict(os.environ, **(native_env or {})))
        peer.start(WIREGUARD_GO, "-f", peer.name,
                   env=dict(os.environ, WG_PROCESS_FOREGROUND="1", LOG_LEVEL="verbose",
                            WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1"))
        yield native, peer
    finally:
        errors = []
        for side in reversed(sides):
            try:
                side.close()
            except Exception as e:  # keep tearing down; report at the end
                errors.append(repr(e))
        if errors:
            raise AssertionError(f"tear-down failed: {errors}")


@pytest.fixture
def pair(tmp_path):
    with make_pair(tmp_path) as sides:
        yield sides


@pytest.mark.parametrize("initiator", ["native", "go"])
def test_interop_with_wireguard_go(pair, initiator):
    native, peer = pair
    first, second = (native, peer) if initiator == "native" else (peer, native)
    # Only the initiator knows where the other is; the responder learns it from the handshake.
    first.configure(second, with_endpoint=True)
    second.configure(first, with_endpoint=False)

    wait_for(lambda: first.ping(second.tunnel_v4), timeout=15,
             what=f"an IPv4 echo from the {first.label} side")
    assert native.handshake_time() > 0 and peer.handshake_time() > 0
    wait_for(lambda: second.ping(first.tunnel_v4), timeout=10,
             what=f"an IPv4 echo from the {second.label} side")
    for a, b in ((native, peer), (peer, native)):
        wait_for(lambda: a.ping(b.tunnel_v6), timeout=10,
                 what=f"an IPv6 echo from the {a.label} side")

    # Both counters moved, and the device reports the peer's endpoint it learnt or was given.
    dump = native.run(WG, "show", native.name, "dump").stdout.splitlines()
    fields = dump[1].split("\t")
    assert fields[0] == peer.public_key
    assert fields[2] == f"{peer.veth_ip}:{PORT}"
    assert int(fields[5]) > 0 and int(fields[6]) > 0

    native.stop()
    assert native.proc.returncode == 0, (native.log_dir / "console").read_text()
    assert not native.socket_path.exists()
    assert (native.log_dir / f"{native.name}.log").exists()


# Receives one TCP stream on (address, port) and prints its length and SHA-256.
TCP_SINK = r"""
import hashlib, socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
server = socket.socket(family, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((sys.argv[1], int(sys.argv[2])))
server.listen(1)
server.settimeout(30)
print("listening", flush=True)
conn, _ = server.accept()
conn.settimeout(30)
digest, total = hashlib.sha256(), 0
while True:
    chunk = conn.recv(1 << 16)
    if not chunk:
        break
    digest.update(chunk)
    total += len(chunk)
print(total, digest.hexdigest(), flush=True)
"""

# Sends argv[3] bytes of a fixed pseudo-random stream to (address, port), prints its SHA-256.
TCP_SOURCE = r"""
import hashlib, random, socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
data = random.Random(7).randbytes(int(sys.argv[3]))
conn = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
conn.sendall(data)
conn.close()
print(len(data), hashlib.sha256(data).hexdigest(), flush=True)
"""


def test_tcp_streams_arrive_whole_both_ways(pair):
    """Bulk TCP goes through the offload paths: large reads cut into packets on one side,
    segments merged into large writes on the other."""
    native, peer = pair
    native.configure(peer, with_endpoint=True)
    peer.configure(native, with_endpoint=False)
    wait_for(lambda: native.ping(peer.tunnel_v4), timeout=15, what="the tunnel")
    size = str(16 << 20)
    for sender, receiver, address in ((native, peer, peer.tunnel_v4),
                                      (peer, native, native.tunnel_v4),
                                      (native, peer, peer.tunnel_v6)):
        sink = subprocess.Popen(receiver.netns.cmd("/usr/bin/python3", "-c", TCP_SINK, address,
                                                   "5201"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert sink.stdout.readline().strip() == "listening"
            sent = sender.netns.run("/usr/bin/python3", "-c", TCP_SOURCE, address, "5201", size,
                                    timeout=60).stdout.split()
            received, err = sink.communicate(timeout=60)
            assert received.split() == sent, err
        finally:
            if sink.poll() is None:
                sink.kill()
                sink.wait()


# The native device's timers run at this fraction of their length in the shared world: a rekey
# after 6 s instead of 120 s. wireguard-go's stay as they are.
TIME_SCALE = 0.05


@pytest.fixture(scope="module")
def tunnel(tmp_path_factory):
    """One configured tunnel for the rest of the module, with a preshared key; the native side
    knows where the peer is and starts the handshake."""
    base = tmp_path_factory.mktemp("native-tunnel")
    with make_pair(base, native_env={"ZORLIN_WG_TIME_SCALE": str(TIME_SCALE)}) as (native, peer):
        psk = subprocess.run([WG, "genpsk"], check=True, capture_output=True,
                             text=True).stdout.strip()
        LEDGER.secret("preshared key", psk)
        psk_file = base / "psk"
        psk_file.touch(mode=0o600)
        psk_file.write_text(psk + "\n")
        native.configure(peer, with_endpoint=True, psk_file=psk_file)
        peer.configure(native, with_endpoint=True, psk_file=psk_file)
        yield native, peer, psk


def test_preshared_key_tunnel_carries_icmp_both_ways(tunnel):
    native, peer, psk = tunnel
    wait_for(lambda: native.ping(peer.tunnel_v4), timeout=15, what="the tunnel")
    for a, b in ((native, peer), (peer, native)):
        for address in (b.tunnel_v4, b.tunnel_v6):
            wait_for(lambda: a.ping(address), timeout=10,
                     what=f"an echo from the {a.label} side to {address}")
    # Both hold the same key, so the handshake above could only succeed with it mixed in.
    for side in (native, peer):
        assert side.run(WG, "show", side.name, "preshared-keys").stdout.split()[1] == psk


# Answers each datagram on (address, port) with "echo:" and the datagram, until killed.
UDP_ECHO = r"""
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("listening", flush=True)
while True:
    data, source = s.recvfrom(65536)
    s.sendto(b"echo:" + data, source)
"""

# Sends argv[3] to (address, port) until the echo comes back; prints the echo.
UDP_ASK = r"""
import socket, sys, time
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(0.5)
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    s.sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2])))
    try:
        print(s.recv(65536).decode(), flush=True)
        break
    except socket.timeout:
        pass
"""


def test_udp_both_ways(tunnel):
    native, peer, _ = tunnel
    wait_for(lambda: native.ping(peer.tunnel_v4), timeout=15, what="the tunnel")
    for server, client in ((peer, native), (native, peer)):
        for address in (server.tunnel_v4, server.tunnel_v6):
            echo = subprocess.Popen(server.netns.cmd("/usr/bin/python3", "-c", UDP_ECHO, address,
                                                     "5301"),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                assert echo.stdout.readline().strip() == "listening"
                # Larger than one tunnel packet's worth would be cut by the MTU; this is not.
                payload = f"from-{client.label}-" + "x" * 1000
                out = client.netns.run("/usr/bin/python3", "-c", UDP_ASK, address, "5301",
                                       payload, timeout=30).stdout.strip()
                assert out == "echo:" + payload
            finally:
                echo.kill()
                echo.wait()


def test_rekey_after_the_rekey_time(tunnel):
    native, peer, _ = tunnel
    wait_for(lambda: native.ping(peer.tunnel_v4), timeout=15, what="the tunnel")
    first = peer.handshake_time()
    assert first > 0
    # The native side made the session, so it renews it once the session is older than the
    # rekey time and it has something to send; wireguard-go records the new handshake.
    wait_for(lambda: native.ping(peer.tunnel_v4) and peer.handshake_time() > first,
             timeout=30, interval=0.2, what="a second handshake")
    # The native side drops the first session at its (scaled) reject time, 3 s after the rekey
    # time: echoes past that run on the new one.
    second = peer.handshake_time()
    wait_for(lambda: native.ping(peer.tunnel_v4) and peer.ping(native.tunnel_v4)
             and time.time() > second + 4, timeout=20, interval=0.2,
             what="echoes both ways over the new session")


def test_roaming_peer_is_followed(tunnel):
    native, peer, _ = tunnel
    wait_for(lambda: native.ping(peer.tunnel_v4), timeout=15, what="the tunnel")
    assert native.endpoint() == f"{peer.veth_ip}:{PORT}"
    # The peer moves: its old address gone (first: deleting a primary address takes the
    # secondaries of its subnet with it), a new one on its link, and a new port.
    new_ip, new_port = "10.77.0.3", PORT + 1
    peer.netns.run("ip", "address", "del", f"{peer.veth_ip}/24", "dev", "vg")
    peer.netns.run("ip", "address", "add", f"{new_ip}/24", "dev", "vg")
    peer.run(WG, "set", peer.name, "listen-port", str(new_port))
    # Its next packets come from there, and the native side answers there.
    wait_for(lambda: peer.ping(native.tunnel_v4), timeout=15, what="an echo from the moved peer")
    assert native.endpoint() == f"{new_ip}:{new_port}"
    wait_for(lambda: native.ping(peer.tunnel_v4), timeout=10,
             what="an echo to the moved peer")
