"""The daemon against the stand-in command center: the fetch at start, the log of what it got,
and no secret in any log line."""

from conftest import stop, wait_for

API_KEY = "api-key-e2e-3b1f"
PRIVATE_KEY = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="
CONFIG = {
    "id": "cfg-1", "org_id": "org", "name": "lab", "display_name": "Lab",
    "tunnel_ip_address": "100.64.0.2", "keepalive": 25,
    "wireguard_public_key": "", "wireguard_private_key": PRIVATE_KEY,
    "cidrs": [], "access_tiers": [], "ssh_ca_public_key": "", "created_by": "", "updated_by": "",
    "updated_at": 1700000000,
}


def daemon_config(url):
    return (f"command_center_url: {url}\napi_key_secret: {API_KEY}\n"
            "connector_name: lab-connector\ndisable_example_services: true\n")


def test_fetches_at_once_and_keeps_secrets_out_of_logs(sandbox):
    cc = sandbox.start_command_center(API_KEY)
    cc.serve(CONFIG)
    sandbox.write_config(daemon_config(cc.url))
    p = sandbox.start()
    wait_for(lambda: "received new connector tunnel configuration" in sandbox.log_text(),
             what="the first configuration")
    code, out, err = stop(p)
    assert code == 0

    gets = [r for r in cc.requests() if r["method"] == "GET"]
    assert gets[0]["path"] == "/api/experimental/v2/satellite_facing/config/lab-connector"
    assert ["Authorization", API_KEY] in gets[0]["headers"]

    log = sandbox.log_text()
    assert '"wireguard_private_key":"[redacted]"' in log
    for secret in (API_KEY, PRIVATE_KEY):
        assert secret not in log
        assert secret not in out + err


def test_unreachable_and_failing_command_center_keeps_daemon_running(sandbox):
    cc = sandbox.start_command_center(API_KEY)
    cc.misbehave({"mode": "status", "status": 500, "body": "internal trouble"})
    sandbox.write_config(daemon_config(cc.url))
    p = sandbox.start()
    wait_for(lambda: "response status code 500, body internal trouble" in sandbox.log_text(),
             what="the failed fetch")
    assert p.poll() is None
    code, _, _ = stop(p)
    assert code == 0
    assert "received new connector tunnel configuration" not in sandbox.log_text()


def test_wrong_api_key_is_reported(sandbox):
    cc = sandbox.start_command_center("another-key")
    sandbox.write_config(daemon_config(cc.url))
    p = sandbox.start()
    wait_for(lambda: "response status code 401, body denied" in sandbox.log_text(),
             what="the refused fetch")
    stop(p)
