"""The userspace WireGuard device of this project (tools/wg-native-device) against Debian's
wireguard-go, each in a network namespace of its own joined by a veth pair, both configured by
Debian's `wg` over their control sockets: a handshake started from either side, then echo
requests both ways over IPv4 and IPv6 inside the tunnel."""

import os
import pathlib
import signal
import subprocess

import pytest

from conftest import (LEDGER, ROOT, TIER_LAUNCH, WG, WIREGUARD_GO, Netns, tunnel_tools_missing,
                      wait_for, wg_genkey)

NATIVE_DEVICE = pathlib.Path(os.environ.get("ZORLIN_WG_NATIVE_DEVICE",
                                            ROOT / "build" / "wg-native-device"))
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

    def configure(self, peer, with_endpoint):
        args = [WG, "set", self.name, "private-key", str(self.key_file), "listen-port", str(PORT),
                "peer", peer.public_key,
                "allowed-ips", f"{peer.tunnel_v4}/32,{peer.tunnel_v6}/128"]
        if with_endpoint:
            args += ["endpoint", f"{peer.veth_ip}:{PORT}"]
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


@pytest.fixture
def pair(tmp_path):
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
        native.start(str(NATIVE_DEVICE), native.name, "/var/run/wireguard", str(native.log_dir))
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
