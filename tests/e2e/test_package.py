"""The Debian package: what it holds, its unit, and its life on a Debian root: install, the
daemon started from the installed files, upgrade over an edited configuration, purge.

The root is the host's own seen through an overlay in a private mount namespace
(conftest.InstallRoot), so dpkg, the maintainer scripts and the daemon run for real while the
host's files, accounts and package database stay as they were."""

import os
import re
import shutil
import signal
import stat
import subprocess

import pytest

from conftest import CONNECTOR, LEDGER, stop, wait_for

PACKAGE = "zorlin-connector"
ACCOUNT = "zorlin-example-user"
UNIT = "zorlin-connector.service"
API_KEY = "api-key-package-93ac"
# (mode, path) of what the package ships; every entry root-owned.
SHIPPED = {
    "./usr/sbin/connector": 0o755,
    "./lib/systemd/system/zorlin-connector.service": 0o644,
    "./usr/lib/tmpfiles.d/zorlin-connector.conf": 0o644,
    "./opt/zorlin/connector-config.yaml": 0o600,
    "./opt/zorlin/banner.txt": 0o644,
    "./opt/zorlin/www/index.html": 0o644,
    "./usr/share/doc/zorlin-connector/manual.md": 0o644,
    "./usr/share/doc/zorlin-connector/operations.md": 0o644,
}
# What the daemon and the maintainer scripts run, and what each comes in.
RUN_TIME_PACKAGES = ("iptables", "iproute2", "procps", "util-linux", "passwd", "openssh-client",
                     "openssl", "init-system-helpers", "libsystemd0", "libcurl4")


def contents(deb):
    """path -> (mode letters, owner) from `dpkg-deb -c`."""
    found = {}
    for line in subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        perms, owner, *_, path = line.split()
        found[path.rstrip("/")] = (perms, owner)
    return found


def control_file(deb, tmp_path, name):
    d = tmp_path / "control"
    if not d.exists():
        subprocess.run(["dpkg-deb", "-e", str(deb), str(d)], check=True)
    return (d / name).read_text()


def mode_text(mode):
    return stat.filemode(stat.S_IFREG | mode)


def test_contents_modes_owners_and_conffiles(deb, tmp_path):
    found = contents(deb)
    for path, mode in SHIPPED.items():
        assert path in found, path
        assert found[path] == (mode_text(mode), "root/root"), path
    assert all(owner == "root/root" for _, owner in found.values())
    assets = [p for p in found if p.startswith("./opt/zorlin/www/assets/")]
    assert assets, "no assets shipped"
    # /opt is the system's: a package that lists it makes dpkg try to remove it on purge.
    assert "./opt" not in found

    conffiles = control_file(deb, tmp_path, "conffiles").split()
    shipped_opt = sorted(p[1:] for p, (perms, _) in found.items()
                         if p.startswith("./opt/") and perms.startswith("-"))
    # Everything an operator may edit below /opt/zorlin survives an upgrade.
    assert sorted(conffiles) == shipped_opt

    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], check=True,
                             capture_output=True, text=True).stdout
    names = {re.split(r"[ (]", d.strip())[0] for d in depends.split(",")}
    for needed in RUN_TIME_PACKAGES:
        assert needed in names, f"{needed} missing from Depends: {depends}"


# Every program the daemon, its unit and its maintainer scripts run.
PROGRAMS = ("iptables", "ip", "sysctl", "su", "/bin/kill",  # daemon and unit
            "useradd", "userdel", "groupdel", "getent", "ssh-keygen", "openssl", "hostname",
            "sha256sum", "cut", "deb-systemd-helper", "deb-systemd-invoke")


def owning_packages(programs):
    """program -> the package that owns it, from one dpkg query (each query reads the whole
    database)."""
    candidates = {}
    for program in programs:
        path = program if program.startswith("/") else shutil.which(program)
        assert path, f"{program} is not installed here"
        real = os.path.realpath(path)
        # Debian 12 merges /usr: dpkg knows each file under the path its package ships.
        names = {path, real}
        for p in (path, real):
            names.add(p[4:] if p.startswith("/usr/") else "/usr" + p)
        candidates[program] = names
    every = sorted(set().union(*candidates.values()))
    out = subprocess.run(["dpkg", "-S", *every], capture_output=True, text=True).stdout
    owner = {}
    for line in out.splitlines():
        package, _, path = line.partition(": ")
        owner[path] = package.split(":")[0]
    found = {}
    for program, names in candidates.items():
        owners = [owner[n] for n in sorted(names) if n in owner]
        assert owners, f"no package owns {program} ({sorted(names)})"
        found[program] = owners[0]
    return found


def test_every_program_it_runs_comes_from_a_declared_or_essential_package(deb):
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], check=True,
                             capture_output=True, text=True).stdout
    declared = {re.split(r"[ (]", d.strip())[0] for d in depends.split(",")}
    missing = []
    for program, package in owning_packages(PROGRAMS).items():
        essential = subprocess.run(["dpkg-query", "-W", "-f=${Essential}", package],
                                   capture_output=True, text=True).stdout.strip() == "yes"
        if package not in declared and not essential:
            missing.append(f"{program} ({package})")
    assert not missing, f"not in Depends: {missing}"


def test_unit_exposure_is_low(deb, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    # In a mount namespace of its own with an empty /run: systemd-analyze leaves a
    # marker file there.
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                        'mount -t tmpfs tmpfs /run && exec "$@"', "sh",
                        "systemd-analyze", "security", "--offline=true", "--no-pager",
                        str(root / "lib/systemd/system" / UNIT)],
                       capture_output=True, text=True)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d)", r.stdout)
    assert m, r.stdout + r.stderr
    assert float(m.group(1)) <= 4.0, r.stdout


def daemon_config(url):
    return (f"command_center_url: {url}\napi_key_secret: {API_KEY}\n"
            "connector_name: installed-connector\ndisable_example_services: false\n")


def upgraded(deb, tmp_path, version):
    """The same package with a higher version, as an upgrade brings it."""
    tree = tmp_path / f"tree-{version}"
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {version}", control.read_text()))
    out = tmp_path / f"{PACKAGE}_{version}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(out)], check=True,
                   capture_output=True)
    return out


def assert_file(root, path, mode):
    """A root-owned file of this mode."""
    st = root.path(path).stat()
    assert stat.S_IMODE(st.st_mode) == mode, f"{path}: {oct(stat.S_IMODE(st.st_mode))}"
    assert (st.st_uid, st.st_gid) == (0, 0), f"{path}: owner {st.st_uid}:{st.st_gid}"


def test_install_run_upgrade_purge(deb, install_root, sandbox, tmp_path):
    root = install_root
    if root.run("getent", "passwd", ACCOUNT, check=False).returncode == 0:
        pytest.skip(f"{ACCOUNT} exists on this host already")
    shutil.copy(deb, root.path("/tmp"))
    pkg = f"/tmp/{deb.name}"

    # An operator's own TLS certificate and key, there before the package: never replaced.
    root.run("mkdir", "-p", "/opt/zorlin/web")
    root.run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=operator", "-keyout", "/opt/zorlin/web/key.pem",
             "-out", "/opt/zorlin/web/cert.pem")
    operator_cert = root.path("/opt/zorlin/web/cert.pem").read_bytes()
    operator_key = root.path("/opt/zorlin/web/key.pem").read_bytes()

    # --- install -------------------------------------------------------------------------
    out = root.run("dpkg", "-i", pkg).stdout
    assert "edit /opt/zorlin/connector-config.yaml" in out
    for path, mode in SHIPPED.items():
        assert_file(root, path[1:], mode)
    assert_file(root, "/opt/zorlin/ssh_host_key", 0o600)
    assert root.path("/opt/zorlin/ssh_host_key").read_text().startswith(
        "-----BEGIN OPENSSH PRIVATE KEY-----")
    fingerprint = root.run("ssh-keygen", "-l", "-f", "/opt/zorlin/ssh_host_key").stdout
    assert fingerprint.startswith("3072 ") and fingerprint.rstrip().endswith("(RSA)")
    assert root.path("/opt/zorlin/web/cert.pem").read_bytes() == operator_cert
    assert root.path("/opt/zorlin/web/key.pem").read_bytes() == operator_key
    account = root.run("getent", "passwd", ACCOUNT).stdout.strip().split(":")
    assert account[5:] == [f"/home/{ACCOUNT}", "/bin/bash"]
    assert root.path(f"/home/{ACCOUNT}").stat().st_uid == int(account[2])
    assert root.path(f"/etc/systemd/system/multi-user.target.wants/{UNIT}").is_symlink()
    verify = root.run("systemd-analyze", "verify", UNIT, check=False)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    host_key = root.path("/opt/zorlin/ssh_host_key").read_bytes()

    # --- the installed daemon, with the operator's configuration ----------------------------
    cc = sandbox.start_command_center(API_KEY)
    config = daemon_config(cc.url)
    LEDGER.secret("API key", API_KEY)
    root.path("/opt/zorlin/connector-config.yaml").write_text(config)
    LEDGER.watch(root.base / "upper" / "var" / "log" / "zorlin")
    console = tmp_path / "installed-console.log"
    LEDGER.watch(console)
    with open(console, "wb") as sink:
        p = subprocess.Popen(root.cmd("/usr/sbin/connector", netns=sandbox.netns),
                             stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT)
    sandbox.procs.append(p)
    log = root.path("/var/log/zorlin/connector.log")
    wait_for(lambda: log.exists() and "received same connector tunnel configuration"
             in log.read_text() or p.poll() is not None, timeout=30,
             what="the installed daemon's first fetch")
    assert p.poll() is None, console.read_text()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=15) == 0
    assert "shutting down connector" in log.read_text()

    # --- upgrade: the edited configuration, the host key and the operator's files stay -----
    newer = upgraded(deb, tmp_path, "99.0.0")
    shutil.copy(newer, root.path("/tmp"))
    # No answer on standard input: a conffile question would fail the upgrade.
    root.run("dpkg", "-i", f"/tmp/{newer.name}")
    assert root.run("dpkg-query", "-W", "-f=${Version}", PACKAGE).stdout == "99.0.0"
    assert root.path("/opt/zorlin/connector-config.yaml").read_text() == config
    assert_file(root, "/opt/zorlin/connector-config.yaml", 0o600)
    assert root.path("/opt/zorlin/ssh_host_key").read_bytes() == host_key
    assert root.path("/opt/zorlin/web/cert.pem").read_bytes() == operator_cert

    # --- purge: nothing of the package's own is left, the operator's files are -----------
    root.run("dpkg", "--purge", PACKAGE)
    assert root.run("getent", "passwd", ACCOUNT, check=False).returncode == 2
    assert root.run("getent", "group", ACCOUNT, check=False).returncode == 2
    gone = [p[1:] for p in SHIPPED] + [
        f"/home/{ACCOUNT}", "/opt/zorlin/ssh_host_key", "/opt/zorlin/ssh_host_key.pub",
        "/opt/zorlin/www", "/var/lib/zorlin-connector", "/var/log/zorlin",
        f"/etc/systemd/system/multi-user.target.wants/{UNIT}"]
    left = [g for g in gone if os.path.lexists(root.path(g))]
    assert not left, f"left after purge: {left}"
    assert sorted(os.listdir(root.path("/opt/zorlin"))) == ["web"]
    assert root.path("/opt/zorlin/web/cert.pem").read_bytes() == operator_cert
    assert root.path("/opt/zorlin/web/key.pem").read_bytes() == operator_key
