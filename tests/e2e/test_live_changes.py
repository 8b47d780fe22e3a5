"""The running daemon meets change: a new configuration picked up on SIGHUP rebuilds the tunnel
live, a command center that fails or stalls leaves the running tunnel alone, and a SIGTERM in
the middle of an apply still leaves the namespace as it was.

The world (see conftest.World): access tier 100.64.0.1 <-> connector 100.64.0.2 over veth
172.30.0.0/24; LAN 192.168.0.10 and 10.1.2.3 behind the connector; a second tier, where a test
adds one, 100.64.0.3 over veth 172.30.1.0/24."""

import json
import re
import signal

import pytest

from conftest import (APPLIED_MARK, CONNECTOR_TUNNEL_IP, HTTP_PORT, LAN_ALIAS, LAN_HOST,
                      RECEIVED_LINE, TIER_PORT, assert_same_host, bring_up, poll_now,
                      stop_in_time, wait_for, wg_dump, wg_genkey, wg_settings)

APPLIED_LINE = APPLIED_MARK
HELLO_192 = f"hello from {LAN_HOST} in the private LAN\n"
HELLO_10 = f"hello from {LAN_ALIAS} in the private LAN\n"


def lan_url(via, mapped="1.168.0.10"):
    """The LAN's web server as an access tier addresses it (NETMAP), tagged for the LAN's log."""
    return f"http://{mapped}:{HTTP_PORT}/hello.txt?via={via}"


def assert_tier_reaches_the_lan(world, tier, via, timeout=15):
    """From the tier's namespace: the connector's tunnel address answers an echo, and the LAN's
    web servers answer through NETMAP on both mapped ranges."""
    ns = tier.netns
    wait_for(lambda: world.echo(ns, CONNECTOR_TUNNEL_IP), timeout=timeout,
             what=f"an echo reply from {CONNECTOR_TUNNEL_IP} to {tier.tier_id} ({via})")
    body = wait_for(lambda: world.curl(ns, lan_url(via)), timeout=timeout,
                    what=f"HTTP from {tier.tier_id} to 1.168.0.10 ({via})")
    assert body == HELLO_192
    body = wait_for(lambda: world.curl(ns, lan_url(via, "0.1.2.3")), timeout=timeout,
                    what=f"HTTP from {tier.tier_id} to 0.1.2.3 ({via})")
    assert body == HELLO_10
    assert world.echo(ns, "1.168.0.10", limit=3), f"no echo from the LAN to {tier.tier_id}"


def http_clients(world, via):
    """The addresses the LAN's web servers saw the requests tagged `via` come from."""
    lines = [l for l in world.http_log.read_text().splitlines() if f"via={via} " in l]
    return {l.split(" ", 1)[0] for l in lines}


def handshake_time(world, public_key):
    """The latest handshake with this peer as wg1 reports it (seconds since the epoch, 0 for
    none)."""
    _, peers = wg_dump(world)
    for peer in peers:
        if peer[0] == public_key:
            return int(peer[4])
    return 0


def status_reports(cc):
    return [json.loads(r["body"]) for r in cc.requests()
            if r["method"] == "PUT" and r["path"].endswith("/status/")]


def link_index(world, name):
    out = world.conn.run("ip", "-o", "link", "show", name).stdout
    return int(out.split(":", 1)[0])


@pytest.mark.slow
def test_a_second_configuration_rebuilds_the_device_live(world):
    """SIGHUP makes the daemon fetch a configuration that adds a second access tier: wg1 is
    rebuilt with both peers, the new tier completes a handshake and reaches the LAN, the first
    one still does, and SIGTERM leaves the namespace as it was before the start."""
    first = world.tier
    second = world.add_access_tier()
    before = world.snapshot()
    p = bring_up(world)
    assert_tier_reaches_the_lan(world, first, "tier-1-before")
    _, peers = wg_dump(world)
    assert [peer[0] for peer in peers] == [first.public_key]
    # Nothing routes the second tier's traffic yet.
    assert not world.echo(second.netns, CONNECTOR_TUNNEL_IP, limit=0.5)
    index = link_index(world, "wg1")
    reported = len(status_reports(world.cc))

    world.cc.serve(world.tunnel_config([first, second]))
    since = poll_now(world, p)
    world.wait_applied(count=2)
    log = world.box.log_text()[since:]
    assert RECEIVED_LINE in log and "activated connector config" in log, log
    assert p.poll() is None

    # The daemon applies a changed configuration by building wg1 anew.
    assert link_index(world, "wg1") != index
    # Both peers, as Debian's wg reads them through the daemon's control socket ...
    iface, peers = wg_dump(world)
    assert iface[0] == world.connector_private_key
    by_key = {peer[0]: peer for peer in peers}
    assert sorted(by_key) == sorted([first.public_key, second.public_key]), peers
    for tier in (first, second):
        assert by_key[tier.public_key][2] == tier.endpoint
        assert by_key[tier.public_key][3] == f"{tier.tunnel_ip}/32"
        assert by_key[tier.public_key][7] == "25"
    # ... and in its human form.
    shown = world.wg("show", "wg1").stdout
    for tier in (first, second):
        assert f"peer: {tier.public_key}" in shown, shown
        assert f"endpoint: {tier.endpoint}" in shown, shown

    # The new tier: a handshake, then the connector and the LAN through the tunnel.
    wait_for(lambda: handshake_time(world, second.public_key) > 0, timeout=20,
             what="a handshake with the second access tier")
    assert_tier_reaches_the_lan(world, second, "tier-2")
    # The first tier, on the rebuilt device, as before.
    assert_tier_reaches_the_lan(world, first, "tier-1-after")
    assert handshake_time(world, first.public_key) > 0
    # The report sent after the apply (which pings every tier first) has both tiers healthy:
    # the rebuilt device's counts start from zero and are judged afresh.
    def two_tier_report():
        for body in status_reports(world.cc)[reported:]:
            if len(body.get("peers") or []) == 2:
                return {peer["access_tier_id"]: peer for peer in body["peers"]}
        return None
    entries = wait_for(two_tier_report, timeout=20, what="a status report with both tiers")
    assert sorted(entries) == ["at-1", "at-2"], entries
    for tier in (first, second):
        entry = entries[tier.tier_id]
        assert entry["wireguard_public_key"] == tier.public_key, entry
        assert entry["endpoint"] == tier.endpoint, entry
        assert entry["healthy"] is True, entry
    # Both tiers' traffic reaches the LAN from the connector's LAN address (MASQUERADE).
    for via in ("tier-1-before", "tier-2", "tier-1-after"):
        assert http_clients(world, via) == {"192.168.0.1"}, (via, world.http_log.read_text())

    # One route and one MASQUERADE rule per tier; the PRE chain holds its rules once.
    routes = world.conn.run("ip", "route").stdout
    nat = world.conn.run("iptables-save", "-t", "nat").stdout
    for tier in (first, second):
        assert f"{tier.tunnel_ip} dev wg1" in routes, routes
        assert nat.count(f"-A ZORLIN_CONNECTOR_POST -s {tier.tunnel_ip}/32 -j MASQUERADE\n") == 1
    assert len([l for l in nat.splitlines() if l.startswith("-A ZORLIN_CONNECTOR_PRE ")]) == 4
    assert nat.count("-A PREROUTING -j ZORLIN_CONNECTOR_PRE\n") == 1, nat
    assert nat.count("-A POSTROUTING -j ZORLIN_CONNECTOR_POST\n") == 1, nat

    code, took = stop_in_time(p)
    assert code == 0
    assert took < 10, f"SIGTERM took {took:.1f}s"
    assert_same_host(before, world.snapshot())


# What each misbehaviour of the command center makes the poll log.
FAILURES = [
    ({"mode": "status", "status": 500, "body": "command center trouble"},
     "response status code 500, body command center trouble"),
    ({"mode": "garbage"}, "could not parse API response: <html>this is not json</html>"),
]


@pytest.mark.slow
def test_a_failing_command_center_leaves_the_running_tunnel_alone(world):
    """Polls (on SIGHUP) that get a 500 or a body that is not JSON are logged as errors, and the
    tunnel carries on as it was: traffic flows, wg1 and the NAT chains are unchanged. Once the
    command center answers again, the same configuration is recognised and nothing is rebuilt."""
    p = bring_up(world)
    assert_tier_reaches_the_lan(world, world.tier, "before")
    settings = wg_settings(world)
    up = world.snapshot()

    for control, error in FAILURES:
        mode = control["mode"]
        world.cc.misbehave(control)
        since = poll_now(world, p)
        wait_for(lambda: error in world.box.log_text()[since:], timeout=15,
                 what=f"the failed poll's error ({mode})")
        log = world.box.log_text()[since:]
        assert re.search(r"\[EROR\] \(connector\.\w+:\d+\) " + re.escape(error), log), log
        assert RECEIVED_LINE not in log and APPLIED_LINE not in log, log
        assert p.poll() is None

        assert_tier_reaches_the_lan(world, world.tier, f"after-{mode}", timeout=5)
        assert world.echo(world.conn, world.tier.tunnel_ip, limit=3)
        assert wg_settings(world) == settings, mode
        assert_same_host(up, world.snapshot())

    world.cc.misbehave({"mode": "normal"})
    since = poll_now(world, p)
    wait_for(lambda: "received same connector tunnel configuration"
             in world.box.log_text()[since:], timeout=15, what="the same configuration again")
    assert APPLIED_LINE not in world.box.log_text()[since:]
    assert wg_settings(world) == settings
    assert_tier_reaches_the_lan(world, world.tier, "after-recovery", timeout=5)

    code, took = stop_in_time(p)
    assert code == 0
    assert took < 10, f"SIGTERM took {took:.1f}s"


def config_requests(cc):
    return [r for r in cc.requests() if r["method"] == "GET" and "/config/" in r["path"]]


@pytest.mark.slow
def test_a_stalled_command_center_holds_only_the_poll(world):
    """A poll whose answer stalls after its headers holds the poll task (the transfer would only
    be given up after a minute without a byte), but not the tunnel: traffic flows and wg1 is
    unchanged while it hangs, and SIGTERM still ends the daemon at once and cleanly."""
    before = world.snapshot()
    p = bring_up(world)
    assert_tier_reaches_the_lan(world, world.tier, "before")
    settings = wg_settings(world)

    world.cc.misbehave({"mode": "stall-headers"})
    asked = len(config_requests(world.cc))
    since = poll_now(world, p)
    # The poll's request reached the command center, which answers with headers only.
    wait_for(lambda: len(config_requests(world.cc)) > asked, timeout=10,
             what="the poll's request at the stalled command center")

    assert_tier_reaches_the_lan(world, world.tier, "during-stall", timeout=5)
    assert world.echo(world.conn, world.tier.tunnel_ip, limit=3)
    assert wg_settings(world) == settings
    # Another SIGHUP while the poll hangs is taken, and changes nothing either.
    poll_now(world, p)
    assert_tier_reaches_the_lan(world, world.tier, "during-stall-2", timeout=5)
    log = world.box.log_text()[since:]
    # Still stuck: the poll has neither failed nor got anything.
    assert "[EROR]" not in log and RECEIVED_LINE not in log and "received same" not in log, log
    assert p.poll() is None

    code, took = stop_in_time(p)
    assert code == 0
    assert took < 10, f"SIGTERM took {took:.1f}s"
    assert "shutting down connector" in world.box.log_text()
    assert_same_host(before, world.snapshot())


def sigterm_landed_inside_the_apply(log):
    """Whether the shutdown began after the second configuration was received and before its
    apply ended (the end of Up logs the devices)."""
    received = log.rfind(RECEIVED_LINE)
    shutdown = log.find("shutting down connector")
    applied = log.find(APPLIED_LINE, received)
    return received < shutdown and (applied < 0 or shutdown < applied)


@pytest.mark.slow
def test_sigterm_during_an_apply_leaves_the_namespace_as_it_was(world):
    """SIGTERM right as the daemon starts applying a changed configuration (fetched on SIGHUP):
    the shutdown still leaves the namespace as it was before the start."""
    before = world.snapshot()
    # The apply takes a fraction of a second and the signal is sent as soon as the log shows it
    # began; should it still come too late, the daemon is started again for another try.
    for attempt in range(3):
        p = bring_up(world)
        assert_tier_reaches_the_lan(world, world.tier, f"before-{attempt}")

        # A changed configuration: another keepalive, and a second tier that never answers.
        _, silent_public = wg_genkey()
        config = world.tunnel_config(keepalive=20 - attempt)
        config["access_tiers"].append({
            "access_tier_id": "at-2", "wireguard_public_key": silent_public,
            "endpoint": f"172.30.0.3:{TIER_PORT}", "allowed_ips": "100.64.0.3/32"})
        world.cc.serve(config)
        seen = world.log_count(RECEIVED_LINE)
        p.send_signal(signal.SIGHUP)
        wait_for(lambda: world.log_count(RECEIVED_LINE) > seen, timeout=15, interval=0.002,
                 what="the changed configuration received")
        code, took = stop_in_time(p)
        log = world.box.log_text()
        assert code == 0, log
        assert took < 10, f"SIGTERM took {took:.1f}s"
        assert "shutting down connector" in log
        assert_same_host(before, world.snapshot())
        if sigterm_landed_inside_the_apply(log):
            break
    else:
        pytest.fail("SIGTERM never landed inside an apply")


def refused_configurations(world):
    """(what, configuration, the error line the daemon logs for it): one bad field each."""
    tier = world.tier
    key_with_line_feed = world.tunnel_config()
    key_with_line_feed["wireguard_private_key"] += "\n"
    bad_tier_key = world.tunnel_config()
    bad_tier_key["access_tiers"][0]["wireguard_public_key"] = tier.public_key[:-1]
    prefix_99 = world.tunnel_config()
    prefix_99["access_tiers"][0]["allowed_ips"] = f"{tier.tunnel_ip}/99"
    not_an_address = world.tunnel_config()
    not_an_address["tunnel_ip_address"] = "100.64.0.2.5"
    return [
        ("private key with a line feed", key_with_line_feed,
         "wireguard private key: invalid wireguard key: want base64 of 32 bytes (44 characters), "
         "got 45 characters, white space before or after the key"),
        ("bad tier key", bad_tier_key,
         'access tier "at-1" public key: invalid wireguard key: want base64 of 32 bytes '
         "(44 characters), got 43 characters"),
        ("allowed IP /99", prefix_99,
         f'invalid allowed IP "{tier.tunnel_ip}/99": invalid prefix length'),
        ("tunnel IP not an address", not_an_address,
         'invalid tunnel IP address "100.64.0.2.5": not an IP address'),
        ("keepalive 10^12", world.tunnel_config(keepalive=10**12),
         f"peer {tier.public_key}: persistent keepalive 1000000000000s out of range 0s..65535s"),
    ]


@pytest.mark.slow
def test_a_configuration_that_cannot_work_leaves_the_running_tunnel_alone(world):
    """Configurations with one bad field each (the private key with the line feed of the file
    it was read from, an access tier's key cut short, /99, a tunnel address that is none, a
    keepalive past 16 bits) are refused with one error line each, before anything is torn down:
    traffic flows, wg1 and the NAT rules stay as they were. Bodies that hide the private key's
    member name behind an escape, or break the JSON inside the key, are logged redacted. The
    private key is in no log line; a working configuration is then applied again."""
    p = bring_up(world)
    assert_tier_reaches_the_lan(world, world.tier, "before")
    settings = wg_settings(world)
    up = world.snapshot()

    def assert_untouched(what):
        assert p.poll() is None, what
        assert_tier_reaches_the_lan(world, world.tier, f"after-{len(what)}", timeout=5)
        assert wg_settings(world) == settings, what
        assert_same_host(up, world.snapshot())

    for what, config, error in refused_configurations(world):
        world.cc.serve(config)
        since = poll_now(world, p)
        wait_for(lambda: error in world.box.log_text()[since:], timeout=15,
                 what=f"the refusal of the {what}")
        log = world.box.log_text()[since:]
        assert re.search(r"\[EROR\] \(connector\.handleConnectorConfig:\d+\) " + re.escape(error)
                         + "\n", log), log
        assert log.count("[EROR]") == 1, log
        assert APPLIED_LINE not in log, log
        assert_untouched(what)

    key = world.connector_private_key
    bodies = [
        # The member's name escaped, and a field of the wrong type so the body does not decode.
        ("escaped member name",
         '{"wireguard\\u005fprivate_key":"%s","keepalive":"25"}' % key,
         'u005fprivate_key":"[redacted]","keepalive":"25"}}'),
        # A command center that pastes the key with its line feed into the JSON by hand.
        ("raw line feed in the key",
         '{"wireguard_private_key":"%s\n","keepalive":25}' % key,
         "last read: a token of "),
    ]
    for what, body, shown in bodies:
        world.cc.serve_text(body, secrets=[key])
        since = poll_now(world, p)
        wait_for(lambda: shown in world.box.log_text()[since:], timeout=15,
                 what=f"the unparsable body with the {what}")
        log = world.box.log_text()[since:]
        assert "could not parse API response: " in log, log
        # One line each for the body and the error, the body's line feed escaped.
        assert log.count("[EROR]") == 2, log
        assert_untouched(what)

    log = world.box.log_text()
    assert key not in log and key not in world.console_text()

    # The refused configuration did not count as received: the working one is applied anew.
    applied = world.log_count(APPLIED_MARK)
    world.cc.serve(world.tunnel_config())
    poll_now(world, p)
    wait_for(lambda: world.log_count(APPLIED_MARK) > applied, timeout=30,
             what="the working configuration applied again")
    assert_tier_reaches_the_lan(world, world.tier, "after-all", timeout=15)

    code, took = stop_in_time(p)
    assert code == 0
    assert took < 10, f"SIGTERM took {took:.1f}s"
