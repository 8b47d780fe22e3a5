"""DNS through the tunnel: an access tier asks the connector's tunnel address, the daemon's DNS
proxy there forwards to the first name server of the connector host's resolver file (dnsmasq on
the LAN host in this world), and the answer comes back through the tunnel."""

import pytest

from conftest import (CONNECTOR_TUNNEL_IP, DIG, LAN_NAME, LAN_NAME_ADDRESS, assert_same_host,
                      bring_up, stop_in_time, wait_for)


@pytest.mark.slow
def test_a_query_to_the_tunnel_address_is_answered_by_the_lan_name_server(dns_world):
    world = dns_world
    before = world.snapshot()
    p = bring_up(world)

    # The proxy listens once the configuration is applied; the first answers may still be lost
    # to the tunnel's first handshake.
    answer = wait_for(lambda: world.dig(world.tier_ns, CONNECTOR_TUNNEL_IP, LAN_NAME),
                      timeout=15, what=f"an answer for {LAN_NAME} from {CONNECTOR_TUNNEL_IP}")
    assert answer == [LAN_NAME_ADDRESS]
    # Over TCP as well.
    assert world.dig(world.tier_ns, CONNECTOR_TUNNEL_IP, LAN_NAME, "+tcp") == [LAN_NAME_ADDRESS]

    # Queries whose EDNS options include a CHAIN option too short to hold a name (0, 1 and 2
    # bytes) are logged with their text and answered, and the daemon answers on.
    for option in ("13", "13:01", "13:0161"):
        world.tier_ns.run(DIG, f"@{CONNECTOR_TUNNEL_IP}", LAN_NAME, "A", "+time=1", "+tries=1",
                          f"+ednsopt={option}", check=False)
    assert world.dig(world.tier_ns, CONNECTOR_TUNNEL_IP, LAN_NAME) == [LAN_NAME_ADDRESS]
    assert p.poll() is None, "the daemon ended"
    assert world.box.log_text().count("; CHAIN: malformed chain") >= 3

    # A name the LAN's server refuses comes back refused, through the proxy, not as a timeout.
    r = world.tier_ns.run(DIG, f"@{CONNECTOR_TUNNEL_IP}", "elsewhere.example", "A", "+time=2",
                          "+tries=1", check=False)
    assert r.returncode == 0 and "status: REFUSED" in r.stdout, r.stdout + r.stderr

    # The LAN's server got the questions from the connector (its LAN address), not from the
    # tier, whose tunnel address it could not even answer.
    queries = [l for l in world.dns_log.read_text().splitlines() if f"query[A] {LAN_NAME} " in l]
    assert len(queries) >= 2, world.dns_log.read_text()
    assert all(l.endswith(" from 192.168.0.1") for l in queries), queries
    # The daemon logs the question it forwarded.
    assert f"question string={LAN_NAME}." in world.box.log_text()

    code, took = stop_in_time(p)
    assert code == 0
    assert took < 10, f"SIGTERM took {took:.1f}s"
    assert_same_host(before, world.snapshot())
