"""The installed package under a real service manager: systemd booted in a container
(systemd-nspawn, a network of its own) on an overlay of the host's root, so that the sandboxed
unit runs exactly as on a host while the host's own files and network stay untouched.

    host
    └─ mount namespace of conftest.InstallRoot: overlay of / (writes go to tmp)
       └─ systemd-nspawn --boot --private-network
          ├─ systemd (PID 1), basic.target only
          ├─ zorlin-test-cc.service: tools/fake-command-center on 127.0.0.1:8080
          └─ zorlin-connector.service: /usr/sbin/connector from the package

Shows every function working under the unit's sandbox: readiness, the tunnel (userspace device
on /dev/net/tun, or kernel WireGuard), iptables, IPv4 forwarding, DNS on port 53, the example
SSH shell through su, the web page, SIGHUP through `systemctl reload`, restart and stop-net
after a crash, the watchdog restarting a hung daemon, and a clean host after `systemctl stop`.
"""

import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from conftest import FAKE_CC, LEDGER, InstallRoot, wait_for, wg_genkey

NSPAWN = "/usr/bin/systemd-nspawn"
UNIT = "zorlin-connector.service"
API_KEY = "api-key-service-6d1e"
ACCOUNT = "zorlin-example-user"
DROP_IN = "/etc/systemd/system/zorlin-connector.service.d/test.conf"


def descendants(pid):
    for child in pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split():
        yield int(child)
        yield from descendants(int(child))


class Container:
    """systemd booted in the install root; commands run in all its namespaces."""

    def __init__(self, root: InstallRoot, console):
        self.root = root
        # Its own machine id: the host's would make systemd treat the journal as the host's.
        root.path("/etc/machine-id").write_text("5a6f726c696e2d746573742d6d616368\n")
        # systemd-nspawn keeps locks and state below /run: a /run of the root's own mount
        # namespace keeps them off the host.
        root.enter("mount", "-t", "tmpfs", "tmpfs", "/run")
        with open(console, "ab") as sink:
            self.proc = subprocess.Popen(
                root._enter_cmd(NSPAWN, "-D", str(root.merged), "--quiet", "--register=no",
                                "--keep-unit", "--link-journal=no", "--private-network",
                                "--bind=/dev/net/tun", "--kill-signal=SIGKILL",
                                "--machine=zorlin-test", "--boot", "--", "--unit=basic.target"),
                stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT)
        # Generous: on a loaded two-core machine the boot alone has taken half a minute.
        self.init = wait_for(self._find_init, timeout=60, what="the container's systemd")
        wait_for(lambda: self.run("systemctl", "is-system-running", check=False).stdout.strip()
                 in ("running", "degraded"), timeout=120, what="the container's boot")

    def _find_init(self):
        if self.proc.poll() is not None:
            raise AssertionError("systemd-nspawn ended")
        for pid in descendants(self.proc.pid):
            try:
                if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                    return pid
            except OSError:
                pass
        return None

    def run(self, *args, check=True, timeout=60, input=None):
        r = subprocess.run(["nsenter", "-t", str(self.init), "-a", "--", *args],
                           capture_output=True, text=True, timeout=timeout, input=input,
                           stdin=None if input is not None else subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(args)} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        return r

    def path(self, path):
        return pathlib.Path(f"/proc/{self.init}/root") / path.lstrip("/")

    def show(self, prop):
        return self.run("systemctl", "show", "-p", prop, "--value", UNIT).stdout.strip()

    def log(self):
        try:
            return self.path("/var/log/zorlin/connector.log").read_text()
        except FileNotFoundError:
            return ""

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def box(deb, tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    if not os.path.exists(NSPAWN) or not os.path.exists("/dev/net/tun"):
        pytest.skip("needs systemd-nspawn and /dev/net/tun")
    base = tmp_path_factory.mktemp("service")
    root = InstallRoot(base / "root", chroot=False)
    container = None
    try:
        container = Container(root, base / "console.log")
        c = container
        shutil.copy(deb, c.path("/root"))
        c.run("dpkg", "-i", f"/root/{deb.name}")
        # Restarts after 1 s instead of 10 s: the tests wait for two of them.
        fast = c.path("/etc/systemd/system/zorlin-connector.service.d/restart.conf")
        fast.parent.mkdir(parents=True, exist_ok=True)
        fast.write_text("[Service]\nRestartSec=1s\n")
        c.run("systemctl", "daemon-reload")

        # A CA whose user certificate the example SSH service admits, a user certificate,
        # and the tunnel configuration with that CA and one access tier.
        c.run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "/root/ca")
        c.run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "/root/user")
        c.run("ssh-keygen", "-q", "-s", "/root/ca", "-I", "alice", "-n", ACCOUNT, "-V", "+1h",
              "/root/user.pub")
        ca = " ".join(c.path("/root/ca.pub").read_text().split()[:2])
        private, _ = wg_genkey()
        LEDGER.secret("connector private key", private)
        LEDGER.secret("API key", API_KEY)
        LEDGER.watch(root.base / "upper" / "var" / "log" / "zorlin")
        _, tier_public = wg_genkey()
        c.path("/root/cc.json").write_text(json.dumps({
            "id": "cfg-service", "org_id": "org", "name": "svc", "display_name": "Svc",
            "tunnel_ip_address": "100.64.0.2", "keepalive": 25, "wireguard_public_key": "",
            "wireguard_private_key": private, "cidrs": [], "access_tiers": [{
                "access_tier_id": "at-1", "wireguard_public_key": tier_public,
                "endpoint": "192.0.2.1:51820", "allowed_ips": "100.64.0.1/32"}],
            "ssh_ca_public_key": ca, "created_by": "", "updated_by": "", "updated_at": 1}))
        # Inside the container, not from the checkout: a checkout below /tmp is out of its
        # sight, since the container has a /tmp of its own.
        shutil.copy(FAKE_CC, c.path("/root/fake-command-center"))
        c.run("systemd-run", "--unit=zorlin-test-cc", "/usr/bin/python3", "/root/fake-command-center",
              "--listen", "127.0.0.1:8080", "--config", "/root/cc.json",
              "--log", "/root/cc-requests.jsonl", "--api-key", API_KEY,
              "--control", "/root/cc-control.json")
        # Python's start inside the container is slow on a loaded machine.
        wait_for(lambda: "127.0.0.1:8080" in c.run("ss", "-lnt", "sport = :8080").stdout,
                 timeout=60, what="the stand-in command center")
        c.path("/opt/zorlin/connector-config.yaml").write_text(
            f"command_center_url: http://127.0.0.1:8080\napi_key_secret: {API_KEY}\n"
            "connector_name: svc-connector\ndisable_example_services: false\n")
        yield c
    finally:
        if container is not None:
            container.close()
        root.close()


def applied(c, count=1):
    return c.log().count(") wireguard devices: ") >= count


def test_start_is_ready_with_tunnel_dns_and_forwarding(box):
    c = box
    # Type=notify: start returns once the daemon said READY.
    c.run("systemctl", "start", UNIT)
    assert c.show("ActiveState") == "active"
    assert c.show("NotifyAccess") == "main"
    wait_for(lambda: applied(c), timeout=30, what="the tunnel applied under the unit")
    log = c.log()
    assert "[EROR]" not in log, log

    nat = c.run("iptables-save", "-t", "nat").stdout
    assert "-A POSTROUTING -j ZORLIN_CONNECTOR_POST" in nat
    assert "-A ZORLIN_CONNECTOR_POST -s 100.64.0.1/32 -j MASQUERADE" in nat
    assert c.run("sysctl", "-n", "net.ipv4.ip_forward").stdout.strip() == "1"
    for proto in ("-lnup", "-lntp"):
        listening = c.run("ss", proto, "sport = :53").stdout
        assert "100.64.0.2:53" in listening and "connector" in listening, listening
    if "userspace mode" in log:
        assert c.path("/run/wireguard/wg1.sock").exists()
    assert "wg1" in c.run("ip", "-o", "link", "show", "wg1").stdout


def test_ssh_shell_through_su(box):
    c = box
    wait_for(lambda: "SSH server, Listening for client connections" in c.log(),
             what="the SSH service")
    # The service offers a shell only: type into it, slowly enough that the shell reads it.
    script = ("sleep 2; echo 'id; echo home=$HOME; touch ~/written && echo written'; "
              "sleep 2; echo exit; sleep 1")
    r = c.run("sh", "-c", f"({script}) | timeout 30 ssh -tt -i /root/user "
              "-o CertificateFile=/root/user-cert.pub -o StrictHostKeyChecking=no "
              f"-o UserKnownHostsFile=/dev/null -p 9022 {ACCOUNT}@127.0.0.1", check=False)
    out = r.stdout + r.stderr
    assert f"({ACCOUNT}) gid=" in out, out
    assert f"home=/home/{ACCOUNT}" in out and "\nwritten" in out.replace("\r", ""), out


def test_web_page(box):
    c = box
    if "Web server" not in c.log():
        pytest.skip("this build has no example web service")
    r = c.run("curl", "-sk", "--max-time", "10", "https://127.0.0.1:9443/")
    assert "svc-connector" in r.stdout, r.stdout
    css = c.run("curl", "-sk", "--max-time", "10", "https://127.0.0.1:9443/assets/style.css")
    assert "font-family" in css.stdout


def test_reload_polls_now(box):
    c = box
    c.run("systemctl", "reload", UNIT)
    wait_for(lambda: "SIGHUP: polling the command center now" in c.log(), what="SIGHUP")


def test_crash_is_cleaned_up_and_restarted(box):
    c = box
    stops = c.log().count("running stop-net")
    c.run("systemctl", "kill", "--kill-who=main", "-s", "KILL", UNIT)
    # The post-stop step removes what the killed daemon left.
    wait_for(lambda: c.log().count("running stop-net") > stops, timeout=30,
             what="stop-net after the kill")
    wait_for(lambda: c.show("NRestarts") == "1" and c.show("ActiveState") == "active",
             timeout=40, what="the restart after the kill")
    wait_for(lambda: applied(c, 1), timeout=30, what="the tunnel applied again")


def test_watchdog_restarts_a_hung_daemon(box):
    c = box
    # No access tier to ping, so that a pass is far shorter than the short watchdog period.
    config = json.loads(c.path("/root/cc.json").read_text())
    config["access_tiers"] = []
    c.path("/root/cc.json").write_text(json.dumps(config))
    c.path(DROP_IN).parent.mkdir(parents=True, exist_ok=True)
    c.path(DROP_IN).write_text("[Service]\nWatchdogSec=6s\n")
    c.run("systemctl", "daemon-reload")
    c.run("systemctl", "restart", UNIT)
    wait_for(lambda: applied(c), timeout=30, what="the tunnel applied")
    restarts = int(c.show("NRestarts"))
    # While it waits, the poll loop pings (every 3 s here).
    pinged = c.show("WatchdogTimestampMonotonic")
    wait_for(lambda: c.show("WatchdogTimestampMonotonic") != pinged, timeout=10,
             what="a watchdog ping")

    # A command center that takes the request and never answers holds the poll loop.
    c.path("/root/cc-control.json").write_text('{"mode": "stall-accept"}')
    c.run("systemctl", "reload", UNIT)
    wait_for(lambda: c.show("Result") == "watchdog", timeout=30, what="the watchdog")
    c.path("/root/cc-control.json").write_text('{"mode": "normal"}')
    c.path(DROP_IN).unlink()
    c.run("systemctl", "daemon-reload")
    wait_for(lambda: int(c.show("NRestarts")) > restarts and c.show("ActiveState") == "active",
             timeout=40, what="the restart after the watchdog")
    wait_for(lambda: applied(c), timeout=30, what="the tunnel applied again")


def test_stop_leaves_nothing(box):
    c = box
    c.run("systemctl", "stop", UNIT)
    assert c.show("ActiveState") == "inactive"
    assert "ZORLIN" not in c.run("iptables-save", "-t", "nat").stdout
    assert c.run("ip", "link", "show", "wg1", check=False).returncode != 0
    assert not c.path("/run/wireguard/wg1.sock").exists()
