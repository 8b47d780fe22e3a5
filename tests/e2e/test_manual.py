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
import pathlib
import re
import signal
import socket
import subprocess
import typing
import urllib.request

import pytest

from conftest import (CONNECTOR, CONNECTOR_TUNNEL_IP, DIG, DNSMASQ, LAN_NAME, LEDGER, PYTHON,
                      ROOT, SIGHUP_LINE, TIER_TUNNEL_IP, WG, bring_up, poll_now, stop, wait_for)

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
    parts = re.split(r"(…|<[a-z_ ]+>)", quote)
    return re.compile("".join(".*?" if p == "…" or re.fullmatch(r"<[a-z_ ]+>", p)
                              else re.escape(p) for p in parts))


LINE = re.compile(r"^\[[^\]]+\] \[([A-Z]{4})\] \(.*?\) (.*)$")


def messages(log):
    """(level, message) of every log line, the prefix taken off."""
    return [m.groups() for m in map(LINE.match, log.splitlines()) if m]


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


TS = "Troubleshooting"
CFG = "Configuration"
CC_DOWN = "When the command center does not answer"
KEYS = "missing or not a private key"
WEB_FILES = "certificate or key missing"
BAD_CONFIG = "the file is not valid YAML"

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
         [(TS, "nothing listens there", 'Get "…": Failed to connect'),
          (CC_DOWN, None, "no tunnel until the command center answers")],
         setup=write(config(url="http://127.0.0.1:1", extra=f"metrics_address: {METRICS}\n")),
         readiness=("no successful poll",)),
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


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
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
