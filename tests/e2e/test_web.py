"""The example web service: HTTPS on port 9443 of the daemon's namespace, reached with curl,
openssl s_client and a raw TLS client, as a user behind an access tier would reach it.

One daemon serves the whole module (with the example services on); the files it reads sit in
the test's /opt:

    /opt/zorlin/web/cert.pem, key.pem   a self-signed RSA certificate; its key a PKCS #8 body
                                        under an "EC PRIVATE KEY" label
    /opt/zorlin/www/index.html          the page template (tests swap it and put it back)
    /opt/zorlin/www/assets/...          the files below /assets/, and links that lead out
    /opt/zorlin/www/outside.txt         a file next to assets/ that no URL may reach
"""

import base64
import json
import os
import secrets
import shutil
import socket
import subprocess
import time

import jwt
import pytest

from conftest import LEDGER, Sandbox, stop, wait_for

PORT = 9443
URL = f"https://127.0.0.1:{PORT}"
CONNECTOR_NAME = "lab-connector"
CUSTOM_CLAIMS = "https://zorlin.io/claims/custom"
TEMPLATE = """<!DOCTYPE html>
<html><head><title>{{.Connector}}</title></head>
<body>
<p id="who">Hello {{.Name}} on {{.Device}} ({{.Platform}})</p>
<p title="{{.Name}}">connector {{.Connector}}</p>
<a href="/users?name={{.Name}}">me</a>
</body></html>
"""
OUTSIDE_SECRET = "outside-the-assets-folder"

CONFIG = f"""command_center_url: http://127.0.0.1:1
api_key_secret: web-suite-api-key
connector_name: {CONNECTOR_NAME}
disable_example_services: false
"""

# A TLS client for what curl cannot send: a 1 MiB header, a request left unfinished, a handshake
# left unfinished. Prints what came back.
RAW_CLIENT = r"""
import socket, ssl, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def tls():
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw)
def answer(s):
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionError, ssl.SSLError, socket.timeout) as e:
        return "error " + type(e).__name__
    return data.split(b"\r\n", 1)[0].decode() if data else "closed"
if mode == "huge-header":
    s = tls()
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n")
    except (ConnectionError, ssl.SSLError) as e:
        print("send failed", type(e).__name__)
    print(answer(s))
elif mode == "keep-alive":
    s = tls()
    for path in ("/one", "/assets/site.css"):
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        print(answer(s))
elif mode == "crowd":
    # N silent connections from one address (sys.argv[3]), held until stdin closes; whether the
    # server kept or reset them is not looked at.
    import resource
    n, source = int(sys.argv[3]), sys.argv[4]
    resource.setrlimit(resource.RLIMIT_NOFILE, (n + 64, n + 64))
    crowd = []
    for _ in range(n):
        c = socket.socket()
        c.bind((source, 0))
        try:
            c.connect(("127.0.0.1", port))
        except OSError:
            pass
        crowd.append(c)
    print("holding", flush=True)
    sys.stdin.read()
elif mode == "hold":
    # A handshake never finished, a request never finished, an answer never read: all three held
    # open until stdin closes.
    bare = socket.create_connection(("127.0.0.1", port), timeout=10)
    bare.sendall(b"\x16\x03\x01")
    half = tls()
    half.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    deaf = tls()
    deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    for _ in range(2000):
        try:
            deaf.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        except (BlockingIOError, socket.timeout, ssl.SSLWantWriteError):
            break
    print("holding", flush=True)
    sys.stdin.read()
"""


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def mint(**claims):
    now = int(time.time())
    body = {"aud": "zorlin-connector", "iat": now - 10, "nbf": now - 10, "exp": now + 600,
            "email": "alice@example.com"}
    body.update(claims)
    body = {k: v for k, v in body.items() if v is not None}
    token = jwt.encode(body, secrets.token_hex(16), algorithm="HS256")
    LEDGER.secret("trust token", token)
    return token


class Web:
    def __init__(self, box: Sandbox):
        self.box = box
        self.opt = box.base / "opt/zorlin"
        self.www = self.opt / "www"
        self.template = self.www / "index.html"

    def curl(self, path, *args, token=None, check=True):
        """(status, headers as a dict of lower-case names, body, http version)."""
        head_file, body_file = self.box.base / "curl-head", self.box.base / "curl-body"
        cmd = ["curl", "-sS", "-k", "--path-as-is", "--max-time", "10", "-D", str(head_file),
               "-o", str(body_file), "-w", "%{http_version}"]
        if token is not None:
            cmd += ["-H", f"x-zor-trust: {token}"]
        r = self.box.netns.run(*cmd, *args, URL + path, check=False)
        if not check:
            return r
        assert r.returncode == 0, r.stderr
        lines = head_file.read_bytes().decode().split("\r\n\r\n")[0].split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        body = body_file.read_bytes().decode() if body_file.exists() else ""
        for f in (head_file, body_file):
            f.unlink(missing_ok=True)
        return int(lines[0].split()[1]), headers, body, r.stdout

    def raw(self, mode, *args, **kw):
        return self.box.netns.run("/usr/bin/python3", "-c", RAW_CLIENT, mode, str(PORT), *args,
                                  **kw)

    def log_since(self, mark):
        return self.box.log_text()[mark:]


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("needs root for namespaces")
    for tool in ("/usr/bin/curl", "/usr/bin/openssl", "/usr/bin/ssh-keygen"):
        if not os.path.exists(tool):
            pytest.skip(f"missing {tool}")
    box = Sandbox(tmp_path_factory.mktemp("web"))
    try:
        w = Web(box)
        make_key_pair(w.opt / "web")
        # The SSH example service starts beside the web service and needs its host key.
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                        str(w.opt / "ssh_host_key")], check=True)
        w.template.parent.mkdir(parents=True)
        w.template.write_text(TEMPLATE)
        assets = w.www / "assets"
        (assets / "sub").mkdir(parents=True)
        (assets / "dir").mkdir()
        (assets / "site.css").write_text("body { color: teal }\n")
        (assets / "sub" / "app.js").write_text("console.log('hi')\n")
        (assets / "logo.PNG").write_bytes(b"\x89PNG\r\n\x1a\n")
        (w.www / "outside.txt").write_text(OUTSIDE_SECRET)
        os.symlink("../outside.txt", assets / "out")
        os.symlink("/opt/zorlin/web/key.pem", assets / "key")
        os.symlink("site.css", assets / "inside.css")
        os.mkfifo(assets / "pipe")
        box.write_config(CONFIG)
        # The console to a file: a pipe nobody reads would stall the daemon's logging.
        w.proc = box.start(console=box.base / "console.txt")
        wait_for(lambda: "Web server: listening for connections" in box.log_text()
                 or w.proc.poll() is not None, timeout=15, what="the web server's start")
        assert w.proc.poll() is None, box.log_text()
        wait_for(lambda: box.netns.run("curl", "-sk", "-o", "/dev/null", URL + "/",
                                       check=False).returncode == 0,
                 timeout=15, what="an answer on port 9443")
        yield w
        code, _, _ = stop(w.proc)
        assert code == 0
    finally:
        box.close()


def make_key_pair(folder, label="EC PRIVATE KEY"):
    """A self-signed RSA certificate and its key as a PKCS #8 body under `label`."""
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                    "-days", "30", "-subj", "/CN=connector", "-keyout", str(folder / "pkcs8.pem"),
                    "-out", str(folder / "cert.pem")], check=True, capture_output=True)
    pem = (folder / "pkcs8.pem").read_text()
    assert "-----BEGIN PRIVATE KEY-----" in pem
    LEDGER.secret("web private key", "".join(pem.splitlines()[1:3]))
    (folder / "key.pem").write_text(pem.replace("PRIVATE KEY-----", f"{label}-----"))
    (folder / "pkcs8.pem").unlink()


def test_page_without_token_names_nobody(web):
    mark = len(web.box.log_text())
    status, headers, body, version = web.curl("/")
    assert (status, version) == (200, "1.1")
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert "Hello  on  ()" in body
    assert f"<title>{CONNECTOR_NAME}</title>" in body
    wait_for(lambda: "JWT parse err:No valid zorlin trust header present" in web.log_since(mark),
             what="the missing-token log line")


def test_token_names_user_device_and_platform_on_any_path_and_method(web):
    token = mint(name="Alice Doe", device_id="dev-42",
                 **{CUSTOM_CLAIMS: {"platform": "Linux", "device_ownership": "Corporate"}})
    mark = len(web.box.log_text())
    pages = [web.curl(path, *args, token=token)
             for path, args in (("/", ()), ("/some/where?x=1", ()), ("/assets", ()),
                                ("/x", ("-X", "POST", "--data", "a=b")),
                                ("/x", ("-X", "DELETE")))]
    for status, headers, body, _ in pages:
        assert status == 200
        assert headers["content-type"] == "text/html; charset=utf-8"
        assert "Hello Alice Doe on dev-42 (Linux)" in body, body
    assert len({p[2] for p in pages}) == 1
    log = web.log_since(mark)
    assert "tok name Alice Doe" in log
    assert "Web server: trust token received" in log
    # The token itself never reaches the log (the run's ledger checks every file at the end).
    assert token not in log


def test_token_without_custom_claims_gives_an_empty_platform(web):
    status, _, body, _ = web.curl("/", token=mint(name="Bob", device_id="d-1"))
    assert status == 200
    assert "Hello Bob on d-1 ()" in body


def test_markup_in_the_name_is_escaped_for_where_it_stands(web):
    name = "<script>alert('x')</script> & \"q\""
    status, _, body, _ = web.curl("/", token=mint(name=name, device_id="d"))
    assert status == 200
    assert "<script>" not in body
    who = body.split('<p id="who">', 1)[1].split("</p>", 1)[0]
    assert who.startswith("Hello &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;")
    attribute = body.split("<p title=\"", 1)[1].split("\">", 1)[0]
    assert '"' not in attribute and "<" not in attribute
    assert "&#34;q&#34;" in attribute
    href = body.split('<a href="', 1)[1].split('"', 1)[0]
    assert href.startswith("/users?name=%3cscript%3ealert%28%27x%27%29%3c%2fscript%3e")


@pytest.mark.parametrize("token,error", [
    ("garbage", "failed to parse token: invalid number of segments"),
    ("...", "failed to parse token: invalid number of segments"),
    ("e*J.e30.", "failed to decode header: illegal base64 data at input byte 1"),
    (b64url(b'{"alg":"none"}') + "." + b64url(b"[1,2]") + ".",
     "failed to parse payload: not a JSON object"),
    (b64url(b'{"alg":"none"}') + "." + b64url(b'{"aud":"a","exp":"tomorrow"}') + ".",
     "invalid value for exp key: not a numeric date"),
    ("no-exp", "expired token 0001-01-01 00:00:00 +0000 UTC"),
    ("two-audiences", "aud length is 2 instead of 1"),
    ("no-email", "no email"),
])
def test_a_bad_token_still_gets_the_page_with_nobody_named(web, token, error):
    if token == "no-exp":
        token = mint(name="Eve", exp=None)
    elif token == "two-audiences":
        token = mint(name="Eve", aud=["a", "b"])
    elif token == "no-email":
        token = mint(name="Eve", email=None)
    mark = len(web.box.log_text())
    status, _, body, _ = web.curl("/", token=token)
    assert status == 200
    assert "Hello  on  ()" in body
    wait_for(lambda: f"JWT parse err:{error}\n" in web.log_since(mark), what=error)


def test_missing_or_broken_template_gives_the_plain_greeting(web):
    token = mint(name="Carol", device_id="dev-9")
    saved = web.template.read_text()
    want = ("Hi Carol, you're viewing this page from your device dev-9 because you have "
            "successfully accessed\nExample Web Service running on the connector: "
            f"{CONNECTOR_NAME}\nNow, go forth, publish your own services and protect the world "
            "with zero trust access!")
    try:
        for broken in (None, "<p>{{.Name</p>", "<p>{{.Name}}{{if .Device}}</p>"):
            mark = len(web.box.log_text())
            if broken is None:
                web.template.unlink()
            else:
                web.template.write_text(broken)
            status, headers, body, _ = web.curl("/", token=token)
            assert status == 200
            assert headers["content-type"] == "text/plain"
            assert body == want
            wait_for(lambda: "unable to load template /opt/zorlin/www/index.html"
                     in web.log_since(mark), what="the template error")
        # A field the page data lacks stops the page where it stands; what came before is sent.
        web.template.write_text("<p>{{.Name}} and {{.Missing}} after</p>")
        status, headers, body, _ = web.curl("/", token=token)
        assert (status, headers["content-type"]) == (200, "text/html; charset=utf-8")
        assert body == "<p>Carol and "
    finally:
        web.template.write_text(saved)
    # The restored template shows with the very next request.
    assert "Hello Carol on dev-9" in web.curl("/", token=token)[2]


def test_assets_come_from_the_assets_folder(web):
    for path, content_type, content in (
            ("/assets/site.css", "text/css; charset=utf-8", "body { color: teal }\n"),
            ("/assets/sub/app.js", "text/javascript; charset=utf-8", "console.log('hi')\n"),
            ("/assets/inside.css", "text/css; charset=utf-8", "body { color: teal }\n"),
            ("/assets/%73ite.css?v=2", "text/css; charset=utf-8", "body { color: teal }\n"),
            ("/%61ssets/site.css", "text/css; charset=utf-8", "body { color: teal }\n")):
        status, headers, body, _ = web.curl(path)
        assert (status, headers["content-type"], body) == (200, content_type, content), path
    # HEAD: the length of the file, and no body (curl -I writes the header where the body goes).
    status, headers, body, _ = web.curl("/assets/site.css", "-I")
    assert (status, headers["content-length"]) == (200, "21")
    assert "color" not in body


@pytest.mark.parametrize("path", [
    "/assets/../outside.txt", "/assets/%2e%2e/outside.txt", "/assets/%2E%2E%2Foutside.txt",
    "/assets/..%2foutside.txt", "/assets/sub/../../outside.txt", "/assets/./site.css",
    "/assets/%2e/site.css", "/assets/out", "/assets/key", "/assets/%2e%2e/web/key.pem",
    "/assets/site.css%00.png", "/assets/", "/assets/dir", "/assets/dir/", "/assets//site.css",
    "/assets/pipe", "/assets/missing.css", "/assets/outside.txt", "/assets/%zz",
])
def test_no_path_below_assets_leaves_the_assets_folder(web, path):
    status, headers, body, _ = web.curl(path)
    assert status == 404, body
    assert body == "404 page not found\n"
    assert OUTSIDE_SECRET not in body and "PRIVATE KEY" not in body


def test_http2_offered_http11_spoken(web):
    status, _, _, version = web.curl("/", "--http2")
    assert (status, version) == (200, "1.1")
    r = web.box.netns.run("openssl", "s_client", "-connect", f"127.0.0.1:{PORT}", "-alpn",
                          "h2,http/1.1", input="", check=False, timeout=20)
    assert "ALPN protocol: http/1.1" in r.stdout, r.stdout + r.stderr
    # A client that speaks nothing but HTTP/2 is refused in the handshake.
    r = web.box.netns.run("openssl", "s_client", "-connect", f"127.0.0.1:{PORT}", "-alpn", "h2",
                          input="", check=False, timeout=20)
    assert r.returncode != 0 and "no application protocol" in r.stdout + r.stderr, r.stderr


def test_plain_http_fails_in_the_tls_layer(web):
    r = web.box.netns.run("curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                          "%{http_code}", f"http://127.0.0.1:{PORT}/", check=False)
    assert r.returncode in (52, 56), r  # empty reply, or the connection reset
    assert r.stdout == "000"


def test_bad_clients_are_dropped_and_others_still_served(web):
    r = web.raw("huge-header", timeout=30)
    assert "HTTP/1.1 200" not in r.stdout, r.stdout
    r = web.raw("keep-alive", timeout=30)
    assert r.stdout.splitlines() == ["HTTP/1.1 200 OK", "HTTP/1.1 200 OK"], r.stdout
    holder = subprocess.Popen(web.box.netns.cmd("/usr/bin/python3", "-c", RAW_CLIENT, "hold",
                                                str(PORT)),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        status, _, body, _ = web.curl("/", token=mint(name="Dan"))
        assert status == 200 and "Hello Dan" in body
    finally:
        holder.stdin.close()
        holder.wait(timeout=10)
        holder.stdout.close()
    assert web.proc.poll() is None


def test_an_unusable_key_pair_ends_the_daemon(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root for namespaces")
    box = Sandbox(tmp_path)
    try:
        web_dir = box.base / "opt/zorlin/web"
        make_key_pair(web_dir)
        other = tmp_path / "other"
        make_key_pair(other)
        shutil.copy(other / "key.pem", web_dir / "key.pem")
        box.write_config(CONFIG)
        code, out, _ = box.run(timeout=30)
        assert code == 0
        log = box.log_text()
        assert "tls: private key does not match the certificate: " in log, log
        assert "Web server: listening" not in log
        # Without a key file the error names it.
        (web_dir / "key.pem").unlink()
        code, _, _ = box.run(timeout=30)
        assert code == 0
        assert "open /opt/zorlin/web/key.pem: No such file or directory" in box.log_text()
    finally:
        box.close()


def test_refused_requests_are_answered_with_why_then_closed(web):
    big = web.box.base / "big-body"
    big.write_bytes(b"b" * ((1 << 20) + 1))
    try:
        for args, want in (
                (("-H", "X-Big: " + "a" * 20000), 431),
                (("-X", "GE T"), 400),
                (("-H", "Expect:", "--data-binary", f"@{big}"), 413),
                (("--data-binary", f"@{big}"), 413)):
            status, headers, _, _ = web.curl("/", *args)
            assert status == want, args[:1]
            assert headers.get("connection") == "close", headers
    finally:
        big.unlink()


def test_claims_from_a_token_cannot_forge_log_lines(web):
    forged = "[2026-01-01 00:00:00] [EROR] (forged) root logged in"
    mark = len(web.box.log_text())
    status, _, body, _ = web.curl("/", token=mint(name="eve\n" + forged,
                                                  device_id="d\x1b[2J\u202e"))
    assert status == 200
    wait_for(lambda: "tok name eve\\n[2026-01-01" in web.log_since(mark), what="the name line")
    log = web.log_since(mark)
    assert not any(line.startswith(forged) for line in log.splitlines()), log
    assert "tok device_id d\\x1b[2J\\u202e" in log
    assert "\x1b" not in log and "\u202e" not in log
    # The page still shows the name as the token gives it, escaped for HTML only.
    assert "Hello eve\n" + forged in body


def test_one_address_holding_thousands_of_silent_connections_shuts_nobody_out(web):
    # More than the whole server's cap, from 127.0.0.2; the page is asked for from 127.0.0.3.
    crowd = subprocess.Popen(web.box.netns.cmd("/usr/bin/python3", "-c", RAW_CLIENT, "crowd",
                                               str(PORT), "4200", "127.0.0.2"),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert crowd.stdout.readline().strip() == "holding"
        status, _, body, _ = web.curl("/", "--interface", "127.0.0.3", token=mint(name="Fay"))
        assert status == 200 and "Hello Fay" in body
    finally:
        crowd.stdin.close()
        crowd.wait(timeout=30)
        crowd.stdout.close()
    assert web.proc.poll() is None
