"""The tunnel end to end: the daemon in userspace mode builds wg1 from the command center's
configuration, a real WireGuard peer (Debian's wireguard-go in its own namespaces) completes a
handshake with it, reaches the daemon's tunnel address and, through the NETMAP rules, a private
LAN; the status report carries the peer; every way out leaves the namespace as it found it; no
secret reaches a log.

The world (see conftest.World): access tier 100.64.0.1 <-> connector 100.64.0.2 over veth
172.30.0.0/24; LAN 192.168.0.10 and 10.1.2.3 behind the connector."""

import json
import re
import signal
import socket
import stat

import pytest

from conftest import (CONNECTOR_TUNNEL_IP, HTTP_PORT, LAN_ALIAS, LAN_HOST, TIER_PORT,
                      TIER_TUNNEL_IP, TIER_VETH_IP, WG, assert_same_host, bring_up,
                      stop_in_time, wait_for, wg_dump, wg_genkey)

ZERO_TIME = "0001-01-01 00:00:00 +0000 UTC"
TIER_ENDPOINT = f"{TIER_VETH_IP}:{TIER_PORT}"
# A second access tier that never answers: an unused address on the tier's veth subnet.
SILENT_TIER_VETH_IP = "172.30.0.3"
SILENT_TIER_TUNNEL_IP = "100.64.0.3"

# What the nat table must hold while the tunnel is up (iptables-save's form).
NAT_RULES = [
    "-A PREROUTING -j ZORLIN_CONNECTOR_PRE",
    "-A POSTROUTING -j ZORLIN_CONNECTOR_POST",
    f"-A ZORLIN_CONNECTOR_POST -s {TIER_TUNNEL_IP}/32 -j MASQUERADE",
    f"-A ZORLIN_CONNECTOR_PRE -d {CONNECTOR_TUNNEL_IP}/32 -i wg1 -j ACCEPT",
    "-A ZORLIN_CONNECTOR_PRE -d 0.0.0.0/1.0.0.0 -i wg1 -j NETMAP --to 10.0.0.0/8",
    "-A ZORLIN_CONNECTOR_PRE -d 1.16.0.0/1.240.0.0 -i wg1 -j NETMAP --to 172.16.0.0/12",
    "-A ZORLIN_CONNECTOR_PRE -d 1.168.0.0/1.255.0.0 -i wg1 -j NETMAP --to 192.168.0.0/16",
]


def status_puts(cc):
    return [json.loads(r["body"]) for r in cc.requests()
            if r["method"] == "PUT" and r["path"].endswith("/status/")]


def healthy_report(cc):
    """The first status report whose peer shows a handshake, traffic both ways and health."""
    for body in status_puts(cc):
        for peer in body.get("peers") or []:
            m = re.fullmatch(r"(\d+) received, (\d+) sent", peer.get("transfer", ""))
            if (peer.get("healthy") is True and m and int(m[1]) > 0 and int(m[2]) > 0
                    and peer.get("latest_handshake") not in ("", ZERO_TIME)):
                return body, peer
    return None


@pytest.mark.slow
def test_tunnel_carries_traffic_into_the_lan_and_reports_health(world):
    box, cc, tier = world.box, world.cc, world.tier
    p = bring_up(world)

    # wg1: the daemon's own TUN device, MTU 1380, with the tunnel address and the tier's route.
    link = world.conn.run("ip", "-d", "link", "show", "wg1").stdout
    assert "mtu 1380" in link and " tun " in link, link
    addrs = world.conn.run("ip", "-o", "-4", "address", "show", "dev", "wg1").stdout
    assert f"inet {CONNECTOR_TUNNEL_IP}/32" in addrs, addrs
    routes = world.conn.run("ip", "route").stdout
    assert f"{TIER_TUNNEL_IP} dev wg1" in routes, routes

    # The control socket: owner only, in a directory that anyone may read.
    sock = box.base / "var-run" / "wireguard" / "wg1.sock"
    mode = sock.stat().st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o700, oct(mode)
    assert stat.S_IMODE(sock.parent.stat().st_mode) == 0o755
    # The tier's socket lives in its own mount namespace, never beside the daemon's.
    assert sorted(x.name for x in sock.parent.iterdir()) == ["wg1.sock"]

    # Keys and the peer as Debian's wg reads them through the daemon's socket.
    iface, peers = wg_dump(world)
    assert iface[0] == world.connector_private_key
    assert iface[1] == world.connector_public_key
    assert len(peers) == 1
    peer = peers[0]
    assert peer[0] == tier.public_key
    assert peer[2] == TIER_ENDPOINT
    assert peer[3] == f"{TIER_TUNNEL_IP}/32"
    assert peer[7] == "25"
    # wg's human form as well, as an operator would read it.
    shown = world.wg("show", "wg1").stdout
    assert f"peer: {tier.public_key}" in shown and f"endpoint: {TIER_ENDPOINT}" in shown, shown

    # The access tier reaches the connector's tunnel address ...
    wait_for(lambda: world.echo(world.tier_ns, CONNECTOR_TUNNEL_IP), timeout=15,
             what=f"an echo reply from {CONNECTOR_TUNNEL_IP} through the tunnel")
    # ... and the LAN through NETMAP: 1.168.0.10 is 192.168.0.10, 0.1.2.3 is 10.1.2.3.
    url_192 = f"http://1.168.0.10:{HTTP_PORT}/hello.txt?via=netmap-192"
    body = wait_for(lambda: world.curl(world.tier_ns, url_192), timeout=15,
                    what="HTTP from the tier to 1.168.0.10")
    assert body == f"hello from {LAN_HOST} in the private LAN\n"
    url_10 = f"http://0.1.2.3:{HTTP_PORT}/hello.txt?via=netmap-10"
    body = wait_for(lambda: world.curl(world.tier_ns, url_10), timeout=15,
                    what="HTTP from the tier to 0.1.2.3")
    assert body == f"hello from {LAN_ALIAS} in the private LAN\n"
    assert world.echo(world.tier_ns, "1.168.0.10", limit=3)
    # The LAN sees the connector's LAN address (MASQUERADE), not the tier's tunnel address.
    http_log = world.http_log.read_text()
    for via in ("netmap-192", "netmap-10"):
        hits = [l for l in http_log.splitlines() if f"via={via}" in l]
        assert hits and all(l.startswith("192.168.0.1 ") for l in hits), http_log

    # The NAT chains and rules, next to a rule of someone else's.
    nat = world.conn.run("iptables-save", "-t", "nat").stdout
    for rule in NAT_RULES + ["-A POSTROUTING -s 198.51.100.0/24 -j RETURN"]:
        assert rule + "\n" in nat, f"{rule!r} missing from\n{nat}"
    pre = [l for l in nat.splitlines() if l.startswith("-A ZORLIN_CONNECTOR_PRE ")]
    assert pre == NAT_RULES[3:], nat

    # The daemon's own ping of the tier, and the status report sent right after the apply.
    log = box.log_text()
    assert re.search(r'ping: \{"ip":"100\.64\.0\.1","bytes":\d+,"icmp_seq":0,'
                     r'"round_trip_time":"[0-9.]+(ns|µs|us|ms|s)"\}', log), log
    found = wait_for(lambda: healthy_report(cc), timeout=15,
                     what="a status report with a healthy peer")
    report, peer = found
    assert peer["access_tier_id"] == "at-1"
    assert peer["wireguard_public_key"] == tier.public_key
    assert peer["endpoint"] == TIER_ENDPOINT
    assert peer["allowed_ips"] == f"{TIER_TUNNEL_IP}/32"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+",
                        peer["latest_handshake"]), peer
    assert f"{CONNECTOR_TUNNEL_IP}/32" in report["host_info"]["ip_addresses"]

    # The device log of the userspace device, in its own line form.
    wg_log = (box.log_dir / "wg1.log").read_text()
    assert re.search(r"^INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \w+\.\w+:\d+: ", wg_log, re.M), wg_log

    code, took = stop_in_time(p)
    assert code == 0
    assert took < 10, f"SIGTERM took {took:.1f}s"


@pytest.mark.slow
def test_sigterm_leaves_the_namespace_as_it_was(world):
    before = world.snapshot()
    p = bring_up(world)
    wait_for(lambda: healthy_report(world.cc), timeout=15, what="the tunnel in use")
    up = world.snapshot()
    assert up != before and up["wireguard dir"] == ["wg1.sock"]
    code, took = stop_in_time(p)
    assert code == 0
    assert_same_host(before, world.snapshot())
    assert took < 10, f"SIGTERM took {took:.1f}s"


@pytest.mark.slow
def test_stop_net_after_sigkill_leaves_the_namespace_as_it_was(world):
    box = world.box
    before = world.snapshot()
    p = bring_up(world)
    p.kill()
    p.wait(timeout=10)
    # What a killed daemon leaves: its chains with their jumps and a socket nobody serves.
    left = world.snapshot()
    assert "-A PREROUTING -j ZORLIN_CONNECTOR_PRE" in left["nat"], left["nat"]
    assert left["wireguard dir"] == ["wg1.sock"]

    code, out, err = box.run("stop-net")
    assert code == 0, out + err
    assert_same_host(before, world.snapshot())
    assert ("deleted lingering wireguard API sock file from previous run, file: "
            "/var/run/wireguard/wg1.sock:") in box.log_text()


@pytest.mark.slow
def test_restart_after_sigkill_brings_the_tunnel_back(world):
    p = bring_up(world)
    p.kill()
    p.wait(timeout=10)
    # The next start cleans up what the killed one left and builds the tunnel again.
    p = bring_up(world)
    log = world.box.log_text()
    assert "activated connector config" in log
    wait_for(lambda: world.echo(world.tier_ns, CONNECTOR_TUNNEL_IP), timeout=15,
             what="an echo reply through the rebuilt tunnel")
    wait_for(lambda: world.curl(world.tier_ns, f"http://1.168.0.10:{HTTP_PORT}/hello.txt"),
             timeout=15, what="HTTP through the rebuilt tunnel")
    code, _ = stop_in_time(p)
    assert code == 0


@pytest.mark.slow
def test_no_secret_in_any_log_line(world):
    box = world.box
    p = bring_up(world)
    wait_for(lambda: world.curl(world.tier_ns, f"http://1.168.0.10:{HTTP_PORT}/hello.txt"),
             timeout=15, what="traffic through the tunnel")
    wait_for(lambda: healthy_report(world.cc), timeout=15, what="a status report")
    assert stop_in_time(p)[0] == 0
    # A second run (the first log file is moved aside) and a stop-net, to cover every path.
    p = bring_up(world)
    assert stop_in_time(p, signal.SIGINT)[0] == 0
    code, out, err = box.run("stop-net")
    assert code == 0

    logs = {path.name: path.read_text(errors="replace") for path in box.log_dir.iterdir()}
    assert "connector.log" in logs and "wg1.log" in logs and len(logs) >= 3, sorted(logs)
    logs["console"] = world.console_text() + out + err
    assert "wireguard devices: " in logs["console"]
    assert '"wireguard_private_key":"[redacted]"' in logs["connector.log"]
    for what, secret in world.secrets.items():
        for name, text in logs.items():
            bad = [l for l in text.splitlines() if secret in l]
            assert not bad, f"the {what} appears in {name}: {bad[:3]}"


@pytest.mark.slow
def test_sigterm_with_a_silent_name_server_leaves_the_namespace_as_it_was(silent_dns_world):
    world = silent_dns_world
    before = world.snapshot()
    p = bring_up(world)
    code, took = stop_in_time(p, timeout=40)
    assert code == 0
    assert_same_host(before, world.snapshot())
    assert took < 10, f"SIGTERM took {took:.1f}s"


@pytest.mark.slow
def test_two_access_tiers_show_in_wg_and_in_the_status_report(world):
    """A second access tier whose peer never answers: wg1 carries both peers and the status
    report one entry per tier."""
    silent_private, silent_public = wg_genkey()
    config = world.tunnel_config()
    config["access_tiers"].append({
        "access_tier_id": "at-2", "wireguard_public_key": silent_public,
        "endpoint": f"{SILENT_TIER_VETH_IP}:{TIER_PORT}",
        "allowed_ips": f"{SILENT_TIER_TUNNEL_IP}/32",
    })
    world.cc.serve(config)
    p = bring_up(world)

    _, peers = wg_dump(world)
    by_key = {peer[0]: peer for peer in peers}
    assert sorted(by_key) == sorted([world.tier.public_key, silent_public]), peers
    assert by_key[world.tier.public_key][2] == TIER_ENDPOINT
    assert by_key[world.tier.public_key][3] == f"{TIER_TUNNEL_IP}/32"
    assert by_key[silent_public][2] == f"{SILENT_TIER_VETH_IP}:{TIER_PORT}"
    assert by_key[silent_public][3] == f"{SILENT_TIER_TUNNEL_IP}/32"
    shown = world.wg("show", "wg1").stdout
    assert f"peer: {world.tier.public_key}" in shown and f"peer: {silent_public}" in shown, shown
    routes = world.conn.run("ip", "route").stdout
    assert f"{TIER_TUNNEL_IP} dev wg1" in routes and f"{SILENT_TIER_TUNNEL_IP} dev wg1" in routes

    # The live tier still works next to the silent one.
    wait_for(lambda: world.echo(world.tier_ns, CONNECTOR_TUNNEL_IP), timeout=15,
             what="an echo reply through the tunnel with two tiers")

    # The status report: one entry per tier, the live one healthy.
    def two_entries():
        for body in status_puts(world.cc):
            peers = body.get("peers") or []
            if len(peers) == 2:
                return {peer["access_tier_id"]: peer for peer in peers}
        return None
    entries = wait_for(two_entries, timeout=15, what="a status report with two peers")
    assert sorted(entries) == ["at-1", "at-2"], entries
    assert entries["at-1"]["wireguard_public_key"] == world.tier.public_key
    assert entries["at-2"]["wireguard_public_key"] == silent_public
    assert entries["at-2"]["endpoint"] == f"{SILENT_TIER_VETH_IP}:{TIER_PORT}"
    assert entries["at-2"]["allowed_ips"] == f"{SILENT_TIER_TUNNEL_IP}/32"
    assert entries["at-2"]["latest_handshake"] in ("", ZERO_TIME), entries["at-2"]
    assert entries["at-2"].get("healthy") is not True, entries["at-2"]
    assert wait_for(lambda: healthy_report(world.cc), timeout=15,
                    what="a healthy report for the live tier")[1]["access_tier_id"] == "at-1"
    assert silent_private not in world.box.log_text()

    assert stop_in_time(p)[0] == 0


@pytest.mark.slow
def test_deleting_the_control_socket_ends_the_accept_task_while_traffic_flows(world):
    box = world.box
    p = bring_up(world)
    wait_for(lambda: world.echo(world.tier_ns, CONNECTOR_TUNNEL_IP), timeout=15,
             what="an echo reply through the tunnel")

    sock = box.base / "var-run" / "wireguard" / "wg1.sock"
    sock.unlink()
    line = ("userspace wireguard device API interface closed, "
            "error while accepting connection, err:")
    wait_for(lambda: line in box.log_text(), timeout=10,
             what="the accept task's closing line")
    assert [l for l in box.log_text().splitlines() if line in l][0].split(line, 1)[1].strip(), \
        "the closing line names no error"
    assert not sock.exists()

    # The device carries on without its control socket: pings both ways, and to the LAN.
    for _ in range(5):
        assert world.echo(world.tier_ns, CONNECTOR_TUNNEL_IP, limit=3)
        assert world.echo(world.conn, TIER_TUNNEL_IP, limit=3)
    assert world.echo(world.tier_ns, "1.168.0.10", limit=3)
    # Nobody answers on the socket's path any more, and the daemon is still there.
    assert world.wg("show", "wg1", check=False).returncode != 0
    assert p.poll() is None

    code, took = stop_in_time(p)
    assert code == 0
    assert took < 10, f"SIGTERM took {took:.1f}s"


@pytest.mark.slow
def test_another_programs_device_socket_survives_stop_net_and_the_daemon(world):
    """A wireguard-go wg0 of another program keeps its control socket in the same folder as
    the daemon's wg1. stop-net removes the wg1.sock a killed daemon left (nobody answers on
    it) but not wg0.sock, and neither do the daemon's start and stop: `wg` reaches wg0 all
    along."""
    other = world.add_foreign_device("wg0")
    sock_dir = world.box.base / "var-run" / "wireguard"

    def wg0_answers():
        r = other.run(WG, "show", "wg0", "public-key", check=False)
        return r.returncode == 0

    assert wg0_answers()
    # What a killed daemon leaves: its socket file with nobody behind it.
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(str(sock_dir / "wg1.sock"))
    stale.close()

    code, out, err = world.box.run("stop-net")
    assert code == 0, out + err
    assert sorted(x.name for x in sock_dir.iterdir()) == ["wg0.sock"]
    assert wg0_answers()
    assert ("deleted lingering wireguard API sock file from previous run, file: "
            "/var/run/wireguard/wg1.sock:") in world.box.log_text()

    p = bring_up(world)
    assert sorted(x.name for x in sock_dir.iterdir()) == ["wg0.sock", "wg1.sock"]
    assert wg0_answers()
    code, took = stop_in_time(p)
    assert code == 0
    assert sorted(x.name for x in sock_dir.iterdir()) == ["wg0.sock"]
    assert wg0_answers()
    assert "/var/run/wireguard/wg0.sock:" not in world.box.log_text()
