"""The opt-in health and metrics endpoint, scraped by a real Prometheus in the connector's
namespace.

    [ access tier ns ] --veth-- [ connector ns: daemon, 127.0.0.1:9480 <- prometheus ] --veth-- [ LAN ns ]

With `metrics_address: 127.0.0.1:9480` in the configuration file the daemon answers /metrics,
/healthz and /readyz there; without it nothing listens."""

import json
import re
import subprocess
import urllib.parse

import pytest

from conftest import (CONNECTOR_TUNNEL_IP, DIG, LAN_NAME, LAN_NAME_ADDRESS, bring_up, poll_now,
                      stop_in_time, wait_for, wg_dump)

PROMETHEUS = "/usr/bin/prometheus"
PROMTOOL = "/usr/bin/promtool"
ADDRESS = "127.0.0.1:9480"
SAMPLE = re.compile(r'^([a-z_:][a-z0-9_:]*)(\{[^}]*\})? (\S+)$')


def get(world, path):
    """(status code, body) of a GET on the endpoint, from the daemon's own namespace."""
    r = world.conn.run("curl", "-sS", "--noproxy", "*", "--max-time", "5", "-o", "-",
                       "-w", "\n%{http_code}", f"http://{ADDRESS}{path}", check=False)
    if r.returncode != 0:
        return None, r.stderr
    body, _, code = r.stdout.rpartition("\n")
    return int(code), body


def samples(text):
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        out[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return out


def enable_metrics(world):
    text = world.box.config_path.read_text()
    world.box.write_config(text + f"metrics_address: {ADDRESS}\n")


def listening(world):
    return world.conn.run("ss", "-Htln", check=False).stdout


@pytest.mark.slow
def test_prometheus_scrapes_the_daemon_and_the_counts_follow_what_happened(dns_world, tmp_path):
    world = dns_world
    enable_metrics(world)
    # No configuration yet: the daemon polls, finds nothing to apply and is not ready.
    world.cc.serve_text("{}")
    p = world.start_daemon()
    wait_for(lambda: get(world, "/healthz")[0] == 200, timeout=15, what="the metrics endpoint")
    code, body = get(world, "/readyz")
    assert (code, body) == (503, "no tunnel configuration applied yet\n")
    # The specified log line is the same with the setting as without it.
    assert re.search(r'parameter values: \{"command_center_url":"[^"]*","api_key_secret":"\[redacted\]",'
                     r'"connector_name":"lab-connector","disable_example_services":true\}\n',
                     world.box.log_text()), world.box.log_text()

    # The configuration comes: applied, then ready.
    world.cc.serve(world.tunnel_config())
    poll_now(world, p)
    world.wait_applied()
    iface, _ = wg_dump(world)
    for tier in world.tiers:
        tier.set_endpoint(world.connector_public_key, f"{tier.connector_veth_ip}:{iface[2]}")
    wait_for(lambda: get(world, "/readyz") == (200, "ready\n"), timeout=10, what="ready")

    # Traffic: the first answer may be lost to the first handshake; after it, exactly these.
    wait_for(lambda: world.dig(world.tier_ns, CONNECTOR_TUNNEL_IP, LAN_NAME) == [LAN_NAME_ADDRESS],
             timeout=15, what="a DNS answer through the tunnel")
    before = samples(get(world, "/metrics")[1])
    for _ in range(3):
        assert world.dig(world.tier_ns, CONNECTOR_TUNNEL_IP, LAN_NAME) == [LAN_NAME_ADDRESS]
    assert world.dig(world.tier_ns, CONNECTOR_TUNNEL_IP, LAN_NAME, "+tcp") == [LAN_NAME_ADDRESS]
    code, text = get(world, "/metrics")
    assert code == 200
    after = samples(text)

    def delta(name):
        return after.get(name, 0) - before.get(name, 0)
    assert delta('zorlin_connector_dns_queries_total{transport="udp"}') == 3
    assert delta('zorlin_connector_dns_queries_total{transport="tcp"}') == 1
    assert delta("zorlin_connector_dns_answers_total") == 4
    assert delta("zorlin_connector_dns_upstream_latency_seconds_count") == 4
    assert after['zorlin_connector_config_applies_total{outcome="success"}'] == 1
    assert after['zorlin_connector_config_polls_total{outcome="success"}'] == 2
    assert after['zorlin_connector_tunnel_mode{mode="userspace"}'] == 1
    tier = world.tier.config_entry()["access_tier_id"]
    assert after[f'zorlin_connector_access_tier_receive_bytes_total{{access_tier="{tier}"}}'] > 0
    assert after["zorlin_connector_process_resident_memory_bytes"] > 0
    assert after["zorlin_connector_log_lines_total"] > 0
    assert "version=\"1.3.0\"" in text

    # Prometheus's own checker finds nothing wrong with a scrape.
    scrape = tmp_path / "scrape.txt"
    scrape.write_text(text)
    with open(scrape) as f:
        r = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, capture_output=True,
                           text=True, timeout=30)
    assert r.returncode == 0 and not r.stdout.strip() and not r.stderr.strip(), r.stdout + r.stderr

    # The real server scrapes it and its query API answers.
    config = tmp_path / "prometheus.yml"
    config.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                      "scrape_configs:\n  - job_name: connector\n"
                      f"    static_configs:\n      - targets: ['{ADDRESS}']\n")
    with open(tmp_path / "prometheus.log", "ab") as sink:
        world.helpers.append(subprocess.Popen(
            world.conn.cmd(PROMETHEUS, f"--config.file={config}",
                           f"--storage.tsdb.path={tmp_path / 'tsdb'}",
                           "--web.listen-address=127.0.0.1:9090"),
            stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT))

    def query(expr):
        url = "http://127.0.0.1:9090/api/v1/query?query=" + urllib.parse.quote(expr)
        r = world.conn.run("curl", "-sS", "--noproxy", "*", "--max-time", "2", url, check=False)
        if r.returncode != 0:
            return None
        result = json.loads(r.stdout)
        if result.get("status") != "success" or not result["data"]["result"]:
            return None
        return float(result["data"]["result"][0]["value"][1])

    wait_for(lambda: query('up{job="connector"}') == 1, timeout=60, what="Prometheus: up == 1")
    rx = wait_for(lambda: query(f'zorlin_connector_access_tier_receive_bytes_total{{access_tier="{tier}"}}'),
                  timeout=30, what="Prometheus: the tier's bytes")
    assert rx > 0
    assert query('zorlin_connector_dns_queries_total{transport="udp"}') >= 3

    code, took = stop_in_time(p)
    assert code == 0


@pytest.mark.slow
def test_without_the_setting_nothing_listens_for_metrics(world):
    p = bring_up(world)
    assert ":9480" not in listening(world)
    code, _ = get(world, "/healthz")
    assert code is None
    code, _ = stop_in_time(p)
    assert code == 0
