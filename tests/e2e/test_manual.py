"""The operator's manual against the daemon it describes.

The log lines the manual quotes are read from docs/manual.md itself: its Troubleshooting table
(each row's "Log line" cell) and the prose of a few sections. For every cause the table lists
that a sandbox can provoke, the daemon is run into it and the line(s) the manual quotes must be
in its log as the manual writes them, after the "[time] [level] (source)" prefix; `…` and a
`<name>` stand for variable parts. When the program's text or the manual's changes alone, this
fails. So do the manual's exit statuses, its `--version`, its readiness reasons, the greps of
"Is it working?" against a daemon whose tunnel works, and the exposure figure of the unit.
"""

import dataclasses
import os
import pathlib
import re
import subprocess
import typing

import pytest

from conftest import (CONNECTOR, CONNECTOR_TUNNEL_IP, LAN_NAME, LEDGER, PYTHON, ROOT, SIGHUP_LINE,
                      TIER_TUNNEL_IP, bring_up, poll_now, stop, wait_for)

MANUAL = (ROOT / "docs" / "manual.md").read_text()
OPERATIONS = (ROOT / "docs" / "operations.md").read_text()
EXAMPLE = (ROOT / "packaging" / "connector-config.yaml").read_text()

API_KEY = "api-key-manual-5e0b"
NAME = "manual-connector"
METRICS = "127.0.0.1:9480"
# A tunnel configuration with no access tier: enough for wg1, its address and the DNS proxy.
PRIVATE_KEY = "kAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk="
TUNNEL = {
    "id": "cfg-m", "org_id": "org", "name": "manual", "display_name": "Manual",
    "tunnel_ip_address": CONNECTOR_TUNNEL_IP, "keepalive": 25,
    "wireguard_public_key": "", "wireguard_private_key": PRIVATE_KEY,
    "cidrs": [], "access_tiers": [], "ssh_ca_public_key": "", "created_by": "", "updated_by": "",
    "updated_at": 1700000000,
}


# --- Reading the manual ----------------------------------------------------------------------

def section(title, doc=MANUAL):
    m = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", doc, re.M | re.S)
    assert m, f"the manual has no section {title!r}"
    return m.group(1)


def quotes(text):
    """Every `quoted` text, with line breaks and runs of blanks as one blank."""
    return [" ".join(q.split()) for q in re.findall(r"`([^`]+)`", text)]


def table(text):
    """The rows of the first table in text, as lists of cells (header and rule dropped)."""
    rows = [line.strip() for line in text.splitlines() if line.strip().startswith("|")]
    return [[c.strip() for c in re.split(r"(?<!\\)\|", row)[1:-1]] for row in rows[2:]]


def troubleshooting_row(cause):
    """The Troubleshooting row whose Cause cell contains `cause`: (log line cell, cause cell)."""
    rows = [r for r in table(section("Troubleshooting")) if cause in r[1]]
    assert len(rows) == 1, f"{len(rows)} Troubleshooting rows with the cause {cause!r}"
    return rows[0][0], rows[0][1]


def quote_in(text, start, where):
    """The one quote in text that begins with start."""
    found = [q for q in quotes(text) if q.startswith(start)]
    assert len(found) == 1, f"{where}: {len(found)} quoted lines begin with {start!r}: {text}"
    return found[0]


def as_pattern(quote):
    """The quote as a regular expression for a whole message: `…` and `<name>` match any text."""
    parts = re.split(r"(…|<[a-z][A-Za-z_' ]*>)", quote)
    return re.compile("".join(".*?" if p == "…" or re.fullmatch(r"<[a-z][A-Za-z_' ]*>", p)
                              else re.escape(p) for p in parts), re.S)


LINE = re.compile(r"^\[[^\]]+\] \[([A-Z]{4})\] \(.*?\) (.*)$")
# A record runs from its prefix to the next record's: a DNS message spans many lines.
PREFIX = r"^\[[^\]\n]+\] \[([A-Z]{4})\] \([^\n]*?\) "
RECORD = re.compile(PREFIX + r"(.*?)\n?(?=" + PREFIX[1:] + r"|\Z)", re.M | re.S)


def messages(log):
    """(level, message) of every log record, the prefix taken off."""
    return [(m.group(1), m.group(2)) for m in RECORD.finditer(log)]


def shown(pattern, log):
    return any(pattern.fullmatch(text) for _, text in messages(log))


# --- What a case sets up ---------------------------------------------------------------------

def config(url="http://127.0.0.1:1", key=API_KEY, name=NAME, services=False, extra=""):
    lines = []
    if url is not None:
        lines.append(f"command_center_url: {url}")
    if key is not None:
        lines.append(f"api_key_secret: {key}")
    if name is not None:
        lines.append(f"connector_name: {name}")
    lines.append(f"disable_example_services: {'false' if services else 'true'}")
    return "\n".join(lines) + "\n" + extra


def key_pair(folder, name="cert"):
    """A self-signed EC certificate and its key: folder/<name>.pem, folder/<name>-key.pem."""
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / f"{name}.pem", folder / f"{name}-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    LEDGER.secret("TLS private key", "".join(key.read_text().splitlines()[1:2]))
    return cert, key


def example_services(box, host_key=True, cert=True, key=True, pair=True):
    """The example services' files under the sandbox's /opt/zorlin, each one as asked."""
    opt = box.base / "opt/zorlin"
    web = opt / "web"
    made_cert, made_key = key_pair(web, "made")
    if not pair:
        _, made_key = key_pair(web, "other")
    if cert:
        made_cert.rename(web / "cert.pem")
    if key:
        made_key.rename(web / "key.pem")
    if host_key:
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f",
                        str(opt / "ssh_host_key")], check=True, capture_output=True)
        LEDGER.secret("SSH host key", "".join((opt / "ssh_host_key").read_text()
                                              .splitlines()[1:2]))


class Holder:
    """A process in the sandbox's namespace that holds TCP and/or UDP ports on 0.0.0.0."""

    SCRIPT = r"""
import socket, sys, time
held = []
for spec in sys.argv[1:]:
    kind, port = spec.split(":")
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", int(port)))
    if kind == "tcp":
        s.listen()
    held.append(s)
print("held", flush=True)
time.sleep(3600)
"""

    def __init__(self, box, *specs):
        self.proc = subprocess.Popen(box.netns.cmd(PYTHON, "-c", self.SCRIPT, *specs),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "held"
        box.procs.append(self.proc)


def no_resolver(box):
    # Nobody listens on the name server the resolver file names: every look-up fails at once.
    (box.base / "resolv.conf").write_text("nameserver 127.0.0.1\n")


@dataclasses.dataclass
class Case:
    """A cause the manual names, how to provoke it, and where the manual quotes what it logs."""
    id: str
    # (section, cause in the Troubleshooting table or None for the section's prose, the start of
    # the quote); the first one the daemon logs as the reason it gives.
    lines: list
    setup: typing.Callable
    # The daemon ends by itself (a start-up failure).
    ends: bool = False
    # Changes the quote into the line this case gives (a cell's "(or ...)").
    variant: typing.Callable = lambda q: q
    # Run once the daemon has started: connects to the example services as a user would and
    # returns what the client showed.
    poke: typing.Callable = None
    # (section, cause, start) of quotes the client must show.
    client: list = dataclasses.field(default_factory=list)
    # How long the lines may take to come (the daemon's own waits included).
    timeout: float = 30
    # Whether /readyz is asked for its reason, and the starts of the manual's reasons it may give.
    readiness: tuple = ()


def write(text):
    return lambda box: box.write_config(text)


def serve(text_of_url, tls=False, tunnel=True, api_key=API_KEY, extra=(), dev_net=False):
    """A stand-in command center (with a TLS certificate the host does not trust) and the
    daemon's configuration naming it."""
    def setup(box):
        pair = key_pair(box.base / "cc-tls") if tls else None
        cc = box.start_command_center(api_key, tls=pair)
        if tunnel:
            cc.serve(TUNNEL)
        box.write_config(text_of_url(cc.url))
        for step in extra:
            step(box)
        if dev_net:
            (box.base / "dev-net").mkdir()
    return setup


def steps(*fns):
    def setup(box):
        for fn in fns:
            fn(box)
    return setup


USER = "zorlin-example-user"


def accounts(box, user, home):
    """The daemon's account table without or with the example account, and a /home with or
    without its folder."""
    passwd = [l for l in pathlib.Path("/etc/passwd").read_text().splitlines()
              if not l.startswith(f"{USER}:")]
    if user:
        passwd.append(f"{USER}:x:64999:64999::/home/{USER}:/bin/sh")
    (box.base / "passwd").write_text("\n".join(passwd) + "\n")
    (box.base / "home").mkdir()
    if home:
        (box.base / "home" / USER).mkdir()


def ssh_ca(box):
    """A CA key, a user key and a certificate of it the CA signed for any name; the CA's
    public key as the command center hands it over."""
    keys = box.base / "keys"
    keys.mkdir()
    for name in ("ca", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f",
                        str(keys / name)], check=True, capture_output=True)
        LEDGER.secret(f"SSH {name} key", "".join((keys / name).read_text().splitlines()[1:2]))
    subprocess.run(["ssh-keygen", "-q", "-s", str(keys / "ca"), "-I", "manual",
                    str(keys / "user.pub")], check=True, capture_output=True)
    return " ".join((keys / "ca.pub").read_text().split()[:2])


def example_account(user, home):
    """Services on, a banner that is not a template, no page, the account as asked, and a CA
    for the SSH login."""
    def setup(box):
        example_services(box)
        (box.base / "opt/zorlin/banner.txt").write_text("Hello {{if}}\n")
        accounts(box, user, home)
        cc = box.start_command_center(API_KEY)
        cc.serve(dict(TUNNEL, ssh_ca_public_key=ssh_ca(box)))
        box.write_config(config(url=cc.url, services=True))
    return setup


def log_in(box):
    """An SSH login with a shell on the example service, once it listens, then a page of the
    web service; what the SSH client showed."""
    wait_for(lambda: "SSH server, Listening for client connections" in box.log_text()
             and "received new connector tunnel configuration" in box.log_text(),
             what="the SSH service listening with its CA")
    keys = box.base / "keys"
    r = subprocess.Popen(box.netns.cmd(
        "ssh", "-F", "/dev/null", "-p", "9022", "-o", "BatchMode=yes", "-o",
        "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
        "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o", "ConnectTimeout=5",
        "-i", str(keys / "user"), "-o", f"CertificateFile={keys / 'user-cert.pub'}", "-tt",
        f"{USER}@127.0.0.1"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True)
    # Its input stays open, as a user's terminal would: the session ends from the server's side.
    try:
        wait_for(lambda: r.poll() is not None, timeout=30, what="the SSH session to end")
    finally:
        if r.poll() is None:
            r.kill()
        out, _ = r.communicate(timeout=10)
    wait_for(lambda: box.netns.run("curl", "-sk", "-o", "/dev/null", "https://127.0.0.1:9443/",
                                   check=False).returncode == 0, what="a page on port 9443")
    return out


TS = "Troubleshooting"
CFG = "Configuration"
CC_DOWN = "When the command center does not answer"
KEYS = "missing or not a private key"
WEB_FILES = "certificate or key missing"
BAD_CONFIG = "the file is not valid YAML"
DEPLOY = "Deployment files of the example services"

CASES = [
    Case("no configuration file",
         [(TS, "no configuration file", "open /opt/zorlin/connector-config.yaml"),
          (TS, "no configuration file", "the connector needs")],
         setup=lambda box: None, ends=True),
    Case("invalid YAML", [(TS, BAD_CONFIG, "yaml:")],
         setup=write("command_center_url: http://127.0.0.1:1\n- a list item\n"), ends=True),
    Case("empty file", [(TS, BAD_CONFIG, "EOF")], setup=write(""), ends=True),
    Case("no command center URL", [(TS, BAD_CONFIG, "empty command center URL"),
                                   (CFG, None, "empty command center URL")],
         setup=write(config(url=None)), ends=True),
    Case("URL only blanks, name missing too", [(CFG, None, "empty command center URL")],
         setup=write(config(url="'  '", name=None)), ends=True),
    Case("no connector name", [(CFG, None, "empty connector name")],
         setup=write(config(name=None, key=None)), ends=True),
    Case("no API key", [(CFG, None, "empty API key")], setup=write(config(key=None)),
         ends=True),
    Case("example values",
         [(TS, "the example URL or API key", "/opt/zorlin/connector-config.yaml still holds")],
         setup=steps(no_resolver, write(EXAMPLE.replace("disable_example_services: false",
                                                        "disable_example_services: true")))),
    Case("unresolvable command center",
         [(TS, "does not resolve", 'Get "https://'),
          (CC_DOWN, None, "no tunnel until the command center answers")],
         setup=steps(no_resolver, write(config(url="https://cc.unresolvable.example")))),
    Case("nothing listening",
         [(TS, "nothing listens there", 'Get "…": Failed to connect to … port …: Couldn'),
          (CC_DOWN, None, "no tunnel until the command center answers")],
         setup=write(config(url="http://127.0.0.1:1", extra=f"metrics_address: {METRICS}\n")),
         readiness=("no successful poll",)),
    Case("packets dropped",
         [(TS, "nothing listens there", 'Get "…": Failed to connect to … port …: Timeout')],
         setup=steps(lambda box: box.netns.run("iptables", "-w", "-A", "INPUT", "-p", "tcp",
                                               "--dport", "9", "-j", "DROP"),
                     write(config(url="http://127.0.0.1:9"))),
         # The connection set-up's own limit of 30 s.
         timeout=90),
    Case("certificate not trusted", [(TS, "not trusted by the host", 'Get "…": SSL certificate')],
         setup=serve(lambda url: config(url=url), tls=True)),
    Case("API key refused", [(TS, "refused the API key", "response status code 401")],
         setup=serve(lambda url: config(url=url), api_key="another-key")),
    Case("wrong path", [(TS, "does not know the connector", "response status code 404")],
         setup=serve(lambda url: config(url=url + "/wrong"))),
    Case("port 53 in use",
         [(TS, "another DNS server", "listen udp 100.64.0.2:53"),
          (TS, "another DNS server", "listen tcp")],
         setup=serve(lambda url: config(url=url),
                     extra=[lambda box: Holder(box, "udp:53", "tcp:53")]),
         variant=lambda q: q if q != "listen tcp …" else
         "listen tcp 100.64.0.2:53: bind: address already in use"),
    Case("port 9022 in use", [(TS, "uses port 9022", "Failed to listen on 0.0.0.0:9022")],
         setup=steps(example_services, lambda box: Holder(box, "tcp:9022"),
                     write(config(services=True)))),
    Case("port 9443 in use", [(TS, "uses port 9443", "listen tcp 0.0.0.0:9443")],
         setup=steps(example_services, lambda box: Holder(box, "tcp:9443"),
                     write(config(services=True)))),
    Case("no SSH host key", [(TS, KEYS, "Failed to generate host key")],
         setup=steps(lambda box: example_services(box, host_key=False),
                     write(config(services=True))), ends=True),
    Case("SSH host key not a key", [(TS, KEYS, "Failed to generate host key")],
         setup=steps(lambda box: example_services(box, host_key=False),
                     lambda box: (box.base / "opt/zorlin/ssh_host_key").write_text("no key\n"),
                     write(config(services=True))), ends=True),
    Case("no certificate", [(TS, WEB_FILES, "open /opt/zorlin/web/cert.pem")],
         setup=steps(lambda box: example_services(box, cert=False),
                     write(config(services=True))), ends=True),
    Case("no key", [(TS, WEB_FILES, "open /opt/zorlin/web/cert.pem")],
         setup=steps(lambda box: example_services(box, key=False),
                     write(config(services=True))), ends=True,
         variant=lambda q: q.replace("cert.pem", "key.pem")),
    Case("certificate unreadable", [(TS, WEB_FILES, "tls: failed to parse certificate")],
         setup=steps(example_services,
                     lambda box: (box.base / "opt/zorlin/web/cert.pem").write_text(
                         "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                     write(config(services=True))), ends=True),
    Case("certificate not PEM", [(TS, WEB_FILES, "tls: failed to find any certificate")],
         setup=steps(example_services,
                     lambda box: (box.base / "opt/zorlin/web/cert.pem").write_text("no PEM\n"),
                     write(config(services=True))), ends=True),
    Case("key not PEM", [(TS, WEB_FILES, "tls: failed to find a PEM block")],
         setup=steps(example_services,
                     lambda box: (box.base / "opt/zorlin/web/key.pem").write_text("no PEM\n"),
                     write(config(services=True))), ends=True),
    Case("key not a key", [(TS, WEB_FILES, "tls: failed to parse private key")],
         setup=steps(example_services,
                     lambda box: (box.base / "opt/zorlin/web/key.pem").write_text(
                         "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
                     write(config(services=True))), ends=True),
    Case("example account missing",
         [(TS, "the example account or its home", "got shell"),
          (TS, "the example account or its home", "failed to exit shell"),
          (TS, "the example account or its home", "session closed"),
          (DEPLOY, None, "Failed to parse banner file"),
          (DEPLOY, None, "unable to load template")],
         setup=example_account(user=False, home=True), poke=log_in,
         client=[(TS, "the example account or its home", "su: user")]),
    Case("example home missing",
         [(TS, "the example account or its home", "exec shell: Could not start pty"),
          (TS, "the example account or its home", "session closed")],
         setup=example_account(user=True, home=False), poke=log_in),
    Case("not a pair", [(TS, WEB_FILES, "tls: private key does not match")],
         setup=steps(lambda box: example_services(box, pair=False),
                     write(config(services=True))), ends=True),
    Case("no /dev/net/tun",
         [(TS, "userspace mode without", "attempt to create userspace tunnel interface failed"),
          (TS, "userspace mode without", "userspace tunnel interface creation failed")],
         setup=serve(lambda url: config(url=url, extra=f"metrics_address: {METRICS}\n"),
                     dev_net=True),
         # Five tries 5 s apart, a fixed wait of the daemon's own.
         timeout=60, readiness=("the last tunnel configuration failed",)),
]


def expected(case):
    """(where, quote, pattern) of each line the case must show."""
    out = []
    for title, cause, start in case.lines:
        if cause is None:
            text, where = section(title), title
        else:
            text, where = troubleshooting_row(cause)[0], f"{title}: {cause}"
        quote = case.variant(quote_in(text, start, where))
        out.append((where, quote, as_pattern(quote)))
    return out


def readiness_reasons():
    return quotes(re.search(r"otherwise `503`\s+with one line saying why \((.*?)\)\.",
                            section("Health and metrics"), re.S).group(1))


@pytest.mark.parametrize("case", [pytest.param(c, id=c.id, marks=[pytest.mark.slow] * (c.timeout > 30))
                                  for c in CASES])
def test_troubleshooting_lines_are_what_the_daemon_logs(sandbox, case):
    wanted = expected(case)
    case.setup(sandbox)
    p = sandbox.start(console=sandbox.base / "console.txt")
    if case.ends:
        code = p.wait(timeout=60)
        log = sandbox.log_text()
        # Exit statuses: every start-up failure ends with 0, its reason the last [EROR] line.
        assert code == 0, log
        errors = [text for level, text in messages(log) if level == "EROR"]
        assert errors and wanted[0][2].fullmatch(errors[-1]), (
            f"the last [EROR] line is not the manual's {wanted[0][1]!r}:\n{log}")
    else:
        client = case.poke(sandbox) if case.poke else ""
        for where, quote, pattern in expected(dataclasses.replace(case, lines=case.client)):
            assert pattern.search(client), f"{where}: {quote!r} not shown by the client:\n{client}"
        def all_shown():
            if p.poll() is not None:
                raise AssertionError(f"the daemon ended:\n{sandbox.log_text()}")
            return all(shown(pattern, sandbox.log_text()) for _, _, pattern in wanted)
        try:
            wait_for(all_shown, timeout=case.timeout, what="the manual's lines in the log")
        except AssertionError:
            pass  # reported below, line by line
        log = sandbox.log_text()
    missing = [f"{where}: {quote!r}" for where, quote, pattern in wanted
               if not shown(pattern, log)]
    assert not missing, ("the manual's lines not in the log:\n" + "\n".join(missing)
                         + f"\nthe log:\n{log}")
    if case.readiness:
        reasons = [r for r in readiness_reasons() if r.startswith(case.readiness)]
        assert len(reasons) == len(case.readiness), readiness_reasons()
        # The endpoint opens after the tasks start, and the outcome of a poll or an apply is
        # recorded just after its line: asked until the answer is one of the manual's.
        answers = []
        def answer():
            answers.append(sandbox.call(PYTHON, "-c", READYZ, check=False).stdout.strip())
            return answers[-1] in [f"503 {r}" for r in reasons]
        try:
            wait_for(answer, what="/readyz giving the manual's reason")
        except AssertionError:
            raise AssertionError(f"/readyz said {answers[-1]!r}, the manual {reasons}")
    if not case.ends:
        code, _, _ = stop(p)
        assert code == 0


# Asked from inside the daemon's namespace.
READYZ = f"""
import urllib.request, urllib.error
try:
    r = urllib.request.urlopen("http://{METRICS}/readyz", timeout=5)
    print(r.status, r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())
except OSError:
    pass
"""


# --- "Is it working?" and what operations.md shows, on a daemon whose tunnel works ------------

def commands(text):
    """(command, what the manual says it shows) of every line of the indented blocks in text,
    continued lines joined."""
    found, pending = [], ""
    for line in text.splitlines():
        if not line.startswith("    ") or not line.strip():
            continue
        line = pending + line.strip()
        if line.endswith("\\"):
            pending = line[:-1]
            continue
        pending = ""
        command, _, shows = line.partition("  # ")
        found.append((command.strip(), shows.strip()))
    return found


def block(title, doc, start):
    """The one command of section title's code blocks that begins with start."""
    found = [c for c in commands(section(title, doc)) if c[0].startswith(start)]
    assert len(found) == 1, f"{title}: {len(found)} commands begin with {start!r}"
    return found[0]


def sh(world, command):
    """The manual's command line as the daemon's host runs it."""
    return world.box.call("/bin/sh", "-c", command, check=False)


def last_message(output):
    lines = output.strip().splitlines()
    assert lines, "the command printed nothing"
    m = LINE.match(lines[-1])
    assert m, lines[-1]
    return m.group(2)


@pytest.mark.slow
def test_is_it_working_and_what_the_daemon_changes_as_the_manuals_show(dns_world):
    world = dns_world
    working = section("Is it working?")
    world.box.write_config(world.box.config_path.read_text() + f"metrics_address: {METRICS}\n")
    p = bring_up(world)

    # The mode line the manual names, and in userspace mode the device's own log.
    modes = [q for q in quotes(section("Kernel or userspace WireGuard"))
             if q.startswith("working in wireguard ")]
    assert len(modes) == 2
    [mode] = [q for q in modes if shown(re.compile(re.escape(q)), world.box.log_text())]
    if "userspace" in mode:
        device_log = (world.box.log_dir / "wg1.log").read_text()
        assert re.match(r"INFO: \S+ ", device_log), device_log[:200]
    # Each start moved the previous log aside under a name of operations.md's example's form.
    example = re.search(r"`(connector-\d{4}-[^`]+\.log)`", OPERATIONS).group(1)
    shape = re.compile(re.sub(r"\d", r"\\d", re.escape(example)))
    backups = [f.name for f in world.box.log_dir.iterdir() if f.name.startswith("connector-")]
    assert backups and all(shape.fullmatch(b) for b in backups), (example, backups)

    # ip -br link show wg1: the state and flags the manual shows.
    command, shows = block("Is it working?", MANUAL, "ip -br link show wg1")
    out = " ".join(sh(world, command).stdout.split())
    assert as_pattern(" ".join(shows.split())).fullmatch(out), (shows, out)

    # wg show wg1: a peer; once the tier has answered, its handshake and growing transfer counts.
    assert world.echo(world.tier_ns, CONNECTOR_TUNNEL_IP, limit=5), "no ping through the tunnel"
    command, shows = block("Is it working?", MANUAL, "wg show wg1")
    out = sh(world, command).stdout
    for word in re.findall(r'"([^"]+)"', shows) + ["transfer:"]:
        assert word in out, (word, out)

    # The first grep: its last line says the configuration was applied, after it was received.
    grep_applied, _ = block("Is it working?", MANUAL, "grep -E 'tunnel configuration")
    grep_errors, _ = block("Is it working?", MANUAL, "grep -E '\\[(EROR|WARN)")
    applied = as_pattern(quote_in(working, "wireguard devices: ", "Is it working?"))
    received = quote_in(working, "received new connector tunnel configuration", "Is it working?")
    same = quote_in(working, "received same connector tunnel configuration", "Is it working?")
    out = sh(world, grep_applied).stdout
    assert applied.fullmatch(last_message(out)), out
    assert received in out.strip().splitlines()[-2], out
    # A poll with nothing new: the last line says so.
    poll_now(world, p)
    wait_for(lambda: last_message(sh(world, grep_applied).stdout) == same,
             what=f"{same!r} as the last line of the first grep")
    assert SIGHUP_LINE in quotes(section("Signals and stopping", OPERATIONS))

    # DNS through the proxy: the three lines per query the manual counts on.
    assert wait_for(lambda: world.dig(world.tier_ns, CONNECTOR_TUNNEL_IP, LAN_NAME),
                    timeout=15, what="an answer through the DNS proxy")
    logs = section("Logs")
    for start in ("request=", "question string=", "in="):
        pattern = as_pattern(quote_in(logs, start, "Logs"))
        assert any(pattern.match(text) for _, text in messages(world.box.log_text())), (
            start, world.box.log_text())

    # Health and metrics: the answers the manual gives, and every metric of its table with the
    # type it says.
    health = section("Health and metrics")
    for path, answer in (("/healthz", "200 ok"), ("/readyz", "200 ready")):
        assert f"`GET {path}`: `{answer}`" in health, path
        out = world.box.call(PYTHON, "-c", READYZ.replace("/readyz", path)).stdout.strip()
        assert out == answer, (path, out)
    exposition = world.box.call(PYTHON, "-c", READYZ.replace("/readyz", "/metrics")).stdout
    declared = dict(re.findall(r"^# TYPE (\S+) (\S+)$", exposition, re.M))
    listed = {r[0].strip("`"): r[1] for r in table(health.split("Every metric")[1])}
    assert listed and declared == listed, (listed, declared)

    # The second grep prints nothing when all is well.
    out = sh(world, grep_errors).stdout
    assert out == "", out

    # operations.md's table: the link, address, routes, chains and rules, DNS proxy, socket.
    changes = section("What it changes", OPERATIONS)
    rows = {r[0].replace("`", ""): r for r in table(changes)}
    link = sh(world, "ip -details link show wg1").stdout
    assert "mtu 1380 " in link and "MTU 1380" in rows["Link wg1"][1], link
    assert f"inet {CONNECTOR_TUNNEL_IP}/32 " in sh(world, "ip address show dev wg1").stdout
    assert sh(world, "ip route show dev wg1").stdout.startswith(f"{TIER_TUNNEL_IP} ")
    nat = sh(world, "iptables-save -t nat | grep ZORLIN").stdout.splitlines()
    for name in ("nat chains", "Rules in ZORLIN_CONNECTOR_PRE", "Rules in ZORLIN_CONNECTOR_POST"):
        for rule in quotes(rows[name][1]):
            if rule.startswith(("-A ", "-d ", "-s ")):
                assert any(as_pattern(rule).search(line) for line in nat), (rule, nat)
    out = sh(world, rows["DNS proxy"][2].strip("`")).stdout
    assert out.count(f"{CONNECTOR_TUNNEL_IP}:53 ") == 2, out
    out = sh(world, rows["Control socket"][2].strip("`")).stdout
    assert re.search(r"^srwx------ .* wg1\.sock$", out, re.M), out

    code, _, _ = stop(p)
    assert code == 0
    assert "shutting down connector" in quotes(section("Signals and stopping", OPERATIONS))
    assert shown(re.compile("shutting down connector"), world.box.log_text())

    # After the stop: what operations.md's check of the host prints, and what the manual says
    # the commands of "Is it working?" show without a configuration.
    for command, shows in commands(section("Signals and stopping", OPERATIONS)):
        if command == "connector stop-net":
            continue
        r = sh(world, command)
        out = (r.stdout + r.stderr).strip()
        if shows.startswith("no "):
            assert shows[3:] not in out, (command, out)
        else:
            assert out == shows, (command, out, shows)
    out = sh(world, block("Is it working?", MANUAL, "ip -br link show wg1")[0])
    assert (out.stdout + out.stderr).strip() in quotes(working), out
    out = sh(world, block("Is it working?", MANUAL, "wg show wg1")[0])
    gone = as_pattern(quote_in(working, "Unable to access interface", "Is it working?"))
    assert gone.fullmatch((out.stdout + out.stderr).strip()), out


# --- The command line, and the unit's exposure ----------------------------------------------

def test_exit_statuses_and_the_command_line_as_the_manual_gives_them(sandbox):
    statuses = {r[0]: r[1] for r in table(section("Exit statuses"))}
    # 2: a command-line error, the usage text after it.
    flag = as_pattern(quote_in(statuses["2"], "unknown flag", "Exit statuses"))
    code, out, err = sandbox.run("--no-such-flag")
    assert code == 2
    first, _, rest = err.partition("\n")
    assert flag.fullmatch(first), first
    assert f"{CONNECTOR} [OPTIONS] [stop-net]" in rest and "--version" in rest, err
    # connector --version: one line, status 0, nothing else happens.
    code, out, err = sandbox.run("--version")
    assert code == 0 and re.fullmatch(r"Zorlin Connector v\S+ Rev [0-9a-f]{40}\n", err), err
    assert not sandbox.log_dir.exists()
    # connector stop-net, the clean-up by hand the manual gives after a crash: status 0.
    assert "connector stop-net" in quotes(statuses["killed by SIGABRT or SIGSEGV"])
    sandbox.write_config(config())
    code, _, _ = sandbox.run("stop-net")
    assert code == 0
    assert shown(re.compile("running stop-net"), sandbox.log_text())


def test_the_units_exposure_is_the_manuals_figure(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for a mount namespace")
    m = re.search(r'rates its exposure (\d+\.\d) "(\w+)".*?from\s+`([^`]+)`', section("The service"),
                  re.S)
    assert m, "the manual gives no exposure figure"
    figure, word, command = m.group(1), m.group(2), " ".join(m.group(3).split())
    # In a mount namespace with an empty /run: systemd-analyze leaves a marker file there.
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                        f"mount -t tmpfs tmpfs /run && exec {command} --no-pager"],
                       cwd=ROOT, capture_output=True, text=True, timeout=60)
    got = re.search(r"Overall exposure level for \S+: (\d+\.\d) (\w+)", r.stdout)
    assert got, r.stdout + r.stderr
    assert (got.group(1), got.group(2)) == (figure, word), got.group(0)


# Quotes of the Troubleshooting table's "Log line" cells that no case checks, and why.
NOT_PROVOKED = {
    "panic detected: …": "a crash: the daemon has no fault to provoke one with",
    "key.pem": "the file name of the certificate's line, checked through the no key case",
    "su": "a word of the explanation",
}


def test_every_line_of_the_troubleshooting_table_is_checked():
    checked = {quote for case in CASES
               for _, quote, _ in expected(case)
               + expected(dataclasses.replace(case, lines=case.client))}
    # A case's variant gives its own line; the manual's quote is what it was made from.
    checked |= {quote_in(troubleshooting_row(cause)[0], start, cause)
                for case in CASES for title, cause, start in case.lines if title == TS}
    unchecked = [q for row in table(section("Troubleshooting")) for q in quotes(row[0])
                 if q not in checked and q not in NOT_PROVOKED]
    assert not unchecked, f"no case provokes: {unchecked}"
