"""The opt-in health and metrics endpoint, scraped by a real Prometheus in the connector's
namespace.

    [ access tier ns ] --veth-- [ connector ns: daemon, 127.0.0.1:9480 <- prometheus ] --veth-- [ LAN ns ]

With `metrics_address: 127.0.0.1:9480` in the configuration file the daemon answers /metrics,
/healthz and /readyz there; without it nothing listens."""

import json
import os
import re
import subprocess
import urllib.parse

import pytest

from conftest import (CONNECTOR_TUNNEL_IP, DIG, LAN_NAME, LAN_NAME_ADDRESS, LEDGER, bring_up,
                      poll_now, stop_in_time, wait_for, wg_dump)

PROMETHEUS = "/usr/bin/prometheus"
PROMTOOL = "/usr/bin/promtool"
ADDRESS = "127.0.0.1:9480"
SAMPLE = re.compile(r'^([a-z_:][a-z0-9_:]*)(\{[^}]*\})? (\S+)$')
# The daemon's test hook for a short poll period (600 s otherwise).
POLL_VARIABLE = "ZORLIN_CONNECTOR_POLL_SECONDS"


def get(world, path):
    """(status code, body) of a GET on the endpoint, from the daemon's own namespace (a world's
    or a sandbox's)."""
    ns = world.conn if hasattr(world, "conn") else world.netns
    r = ns.run("curl", "-sS", "--noproxy", "*", "--max-time", "5", "-o", "-",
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
        try:
            result = json.loads(r.stdout)
        except ValueError:  # "Service Unavailable" while Prometheus is still starting
            return None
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


POLL_SECONDS = 2
NOT_POLLED = re.compile(r"last successful poll of the command center (\d+)s ago "
                        rf"\(limit {2 * POLL_SECONDS}s\)\n")


def polls(world, outcome):
    code, text = get(world, "/metrics")
    assert code == 200, text
    return samples(text)[f'zorlin_connector_config_polls_total{{outcome="{outcome}"}}']


def not_ready(world):
    """/readyz's (code, reason) when it is not 200, else None."""
    answer = get(world, "/readyz")
    return answer if answer[0] != 200 else None


# How the command center goes away, and how it comes back.
OUTAGES = [
    ("answers every request with 503",
     lambda cc: cc.misbehave({"mode": "status", "status": 503, "body": "maintenance"}),
     lambda cc: cc.misbehave({"mode": "normal"})),
    ("is down: nothing listens on its port",
     lambda cc: cc.stop(),
     lambda cc: cc.start()),
]


@pytest.mark.slow
def test_readiness_follows_the_first_apply_and_the_command_center(world):
    """/readyz with the real daemon polling every two seconds: not ready before the first
    apply, ready after it, not ready once the command center has failed it for more than two
    periods, ready again after the next successful poll."""
    enable_metrics(world)
    # The command center withholds the configuration: the polls succeed, nothing is applied.
    world.cc.serve_text("{}")
    p = world.start_daemon(env={POLL_VARIABLE: str(POLL_SECONDS)})
    wait_for(lambda: f"{POLL_VARIABLE}: polling the command center every {POLL_SECONDS}s"
             in world.box.log_text(), timeout=15, what="the short poll period taken")
    wait_for(lambda: get(world, "/healthz")[0] == 200, timeout=15, what="the metrics endpoint")
    # Several polls succeed, and still no apply means not ready.
    wait_for(lambda: polls(world, "success") >= 3, timeout=30, what="three successful polls")
    wait_for(lambda: get(world, "/readyz") == (503, "no tunnel configuration applied yet\n"),
             timeout=30, what="not ready for want of an apply")

    # The configuration comes with the next poll, no signal needed.
    world.cc.serve(world.tunnel_config())
    world.wait_applied()
    wait_for(lambda: get(world, "/readyz") == (200, "ready\n"), timeout=30, what="ready")

    for what, down, up in OUTAGES:
        failed = polls(world, "failure")
        down(world.cc)
        code, reason = wait_for(lambda: not_ready(world), timeout=30,
                                what=f"not ready while the command center {what}")
        assert code == 503, reason
        m = NOT_POLLED.fullmatch(reason)
        assert m, f"{what}: {reason!r}"
        assert int(m.group(1)) >= 2 * POLL_SECONDS
        # The daemon kept asking meanwhile, and the process itself stays healthy.
        assert polls(world, "failure") > failed
        assert get(world, "/healthz") == (200, "ok\n")

        up(world.cc)
        wait_for(lambda: get(world, "/readyz") == (200, "ready\n"), timeout=30,
                 what=f"ready again after the command center {what}")

    # The configuration after each outage was the one in place: nothing applied again.
    text = get(world, "/metrics")[1]
    assert samples(text)['zorlin_connector_config_applies_total{outcome="success"}'] == 1
    assert samples(text)['zorlin_connector_config_applies_total{outcome="failure"}'] == 0
    code, _ = stop_in_time(p)
    assert code == 0


SERVICES_CONFIG = f"""command_center_url: http://127.0.0.1:1
api_key_secret: metrics-suite-api-key
connector_name: metrics-lab-connector
metrics_address: {ADDRESS}
"""
WEB = "https://127.0.0.1:9443"
SSH_PORT = 9022


def keygen(*args):
    subprocess.run(["ssh-keygen", "-q", *args], check=True, capture_output=True,
                   stdin=subprocess.DEVNULL)


def private_key_secret(path):
    text = path.read_text()
    return "".join(l for l in text.splitlines() if "PRIVATE KEY" not in l)[:60]


@pytest.fixture
def services(sandbox):
    """The daemon with the example services and the endpoint on, in the sandbox's namespace
    (no tunnel: no command center answers on 127.0.0.1:1)."""
    for tool in ("/usr/bin/curl", "/usr/bin/openssl", "/usr/bin/ssh", "/usr/bin/ssh-keygen"):
        if not os.path.exists(tool):
            pytest.skip(f"missing {tool}")
    opt = sandbox.base / "opt/zorlin"
    (opt / "web").mkdir(parents=True, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=connector", "-keyout", str(opt / "web/key.pem"),
                    "-out", str(opt / "web/cert.pem")], check=True, capture_output=True)
    LEDGER.secret("web private key", private_key_secret(opt / "web/key.pem"))
    keygen("-t", "ed25519", "-N", "", "-C", "", "-f", str(opt / "ssh_host_key"))
    LEDGER.secret("host private key", private_key_secret(opt / "ssh_host_key"))
    keys = sandbox.base / "keys"
    keys.mkdir()
    keygen("-t", "ed25519", "-N", "", "-C", "", "-f", str(keys / "user"))
    LEDGER.secret("user private key", private_key_secret(keys / "user"))
    keygen("-t", "ed25519", "-N", "", "-C", "", "-f", str(keys / "ca"))
    LEDGER.secret("CA private key", private_key_secret(keys / "ca"))
    # Under a name of its own: OpenSSH offers "<identity>-cert.pub" beside a key by itself.
    (keys / "signed.pub").write_text((keys / "user.pub").read_text())
    keygen("-s", str(keys / "ca"), "-I", "id1", str(keys / "signed.pub"))
    sandbox.write_config(SERVICES_CONFIG)
    p = sandbox.start(console=sandbox.base / "console.txt")
    wait_for(lambda: "Web server: listening for connections" in sandbox.log_text()
             and "SSH server, Listening for client connections" in sandbox.log_text()
             or p.poll() is not None, timeout=15, what="the example services")
    assert p.poll() is None, sandbox.log_text()
    wait_for(lambda: get(sandbox, "/healthz")[0] == 200, timeout=15, what="the metrics endpoint")
    sandbox.keys = keys
    yield sandbox
    code, _ = stop_in_time(p)
    assert code == 0


def web_status(box, path):
    r = box.netns.run("curl", "-sSk", "--noproxy", "*", "--max-time", "10", "-o", "/dev/null",
                      "-w", "%{http_code}", WEB + path, check=False)
    assert r.returncode == 0, r.stderr
    return int(r.stdout)


def ssh_refused(box, *options):
    """An OpenSSH client that offers only the user key (with *options), refused."""
    r = subprocess.run(box.netns.cmd(
        "ssh", "-F", "/dev/null", "-p", str(SSH_PORT), "-o", "BatchMode=yes",
        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
        "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o", "ConnectTimeout=5",
        "-i", str(box.keys / "user"), *options, "-N", "metrics-user@127.0.0.1"),
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert r.returncode == 255 and "Permission denied" in r.stderr, r.stderr


@pytest.mark.slow
def test_service_counts_match_what_happened(services):
    """Exact deltas of the example services' counters over a scripted run: pages served by
    status, SSH connections taken and their logins refused by reason."""
    box = services
    before = samples(get(box, "/metrics")[1])
    assert [web_status(box, "/") for _ in range(3)] == [200] * 3
    assert [web_status(box, "/assets/missing.css") for _ in range(2)] == [404] * 2
    # A plain key, twice; then a certificate of a CA the connector does not know (no
    # configuration has named one), after which the client offers the key alone as well.
    ssh_refused(box)
    ssh_refused(box)
    ssh_refused(box, "-o", f"CertificateFile={box.keys / 'signed-cert.pub'}")
    # The counts of connections open fall back once the server has seen the clients go.
    wait_for(lambda: samples(get(box, "/metrics")[1])["zorlin_connector_web_connections_open"] == 0,
             timeout=15, what="no web connection open")
    after = samples(get(box, "/metrics")[1])

    def delta(name):
        return after.get(name, 0) - before.get(name, 0)
    expected = {
        'zorlin_connector_web_requests_total{code="200"}': 3,
        'zorlin_connector_web_requests_total{code="404"}': 2,
        "zorlin_connector_web_connections_refused_total": 0,
        "zorlin_connector_ssh_connections_total": 3,
        "zorlin_connector_ssh_connections_refused_total": 0,
        'zorlin_connector_ssh_auth_failures_total{reason="plain_key"}': 3,
        'zorlin_connector_ssh_auth_failures_total{reason="unknown_authority"}': 1,
        'zorlin_connector_ssh_auth_failures_total{reason="method_not_offered"}': 0,
        'zorlin_connector_ssh_auth_failures_total{reason="invalid_certificate"}': 0,
        'zorlin_connector_ssh_auth_failures_total{reason="critical_option"}': 0,
        "zorlin_connector_ssh_sessions_open": 0,
    }
    assert {name: delta(name) for name in expected} == expected
    # Only the codes that were answered have a series.
    assert sorted(n for n in after if n.startswith("zorlin_connector_web_requests_total")) == [
        'zorlin_connector_web_requests_total{code="200"}',
        'zorlin_connector_web_requests_total{code="404"}']
