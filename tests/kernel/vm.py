"""Boots the test guest under qemu and collects what it wrote.

qemu runs the guest under TCG emulation, or with KVM when ZORLIN_KERNEL_KVM=1 asks for it and
this machine offers it (/dev/kvm opens and answers): several times faster, the same guest.

The guest gets no network device at all (-nic none): its only ways out are the host's root,
shared read-only, and the run's results folder. qemu ends when the guest powers off; when it
does not (a hung guest, a kernel that never reaches init) the deadline kills it, and the result
says so. Whatever happened, the console and the results folder stay for reading.
"""

import fcntl
import json
import os
import pathlib
import re
import subprocess
import time

QEMU = "/usr/bin/qemu-system-x86_64"
GUEST = pathlib.Path(__file__).resolve().parent / "guest.py"
REPO = GUEST.parents[2]
KVM_GET_API_VERSION = 0xAE00
KVM_API_VERSION = 12


def kvm_usable():
    """Whether qemu can use KVM here: /dev/kvm opens for reading and writing (it may be missing,
    or present without the rights or the processor support) and speaks the API qemu expects."""
    try:
        fd = os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        return fcntl.ioctl(fd, KVM_GET_API_VERSION) == KVM_API_VERSION
    except OSError:
        return False
    finally:
        os.close(fd)


def accelerator():
    """qemu's accelerator options and how to name them. KVM only when asked for
    (ZORLIN_KERNEL_KVM=1) and usable: on a nested host /dev/kvm can open and answer while the
    guest's kernel faults before its first console line, and TCG boots the same guest there."""
    if os.environ.get("ZORLIN_KERNEL_KVM") == "1" and kvm_usable():
        return ["-accel", "kvm", "-cpu", "host"], "qemu with KVM"
    return ["-accel", "tcg", "-cpu", "max"], "qemu under TCG emulation"


class Boot:
    """One guest run: its results folder, qemu's exit, and the checks it recorded."""

    def __init__(self, group, results: pathlib.Path, seconds, qemu_code, timed_out):
        self.group = group
        self.results = results
        self.seconds = seconds
        self.qemu_code = qemu_code
        self.timed_out = timed_out
        self.checks = {}
        try:
            lines = (results / "checks.jsonl").read_text().splitlines()
        except FileNotFoundError:
            lines = []
        for line in lines:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            self.checks[entry["name"]] = entry
        try:
            self.done = json.loads((results / "done.json").read_text())
        except (FileNotFoundError, ValueError):
            self.done = None

    @property
    def console_path(self):
        return self.results / "console.log"

    def console_tail(self, lines=40):
        try:
            text = self.console_path.read_text(errors="replace")
        except FileNotFoundError:
            return "(no console output)"
        return "\n".join(text.splitlines()[-lines:])

    def summary(self):
        """The run's timings and each check's outcome, a line each."""
        done = self.done or {}
        lines = [f"{self.group}: qemu {self.seconds:.1f}s, kernel start to test program "
                 f"{done.get('boot', '?')}s, checks {done.get('seconds', '?')}s, "
                 f"results in {self.results}"]
        for name, entry in self.checks.items():
            state = ("ok" if entry["ok"] else
                     "known fault" if entry.get("known_fault") else "FAILED")
            lines.append(f"    {state:11} {entry['seconds']:7.2f}s {name}")
        return "\n".join(lines) + "\n"

    def problem(self, name):
        """Why a check is not green (None when it is), with what to read next."""
        entry = self.checks.get(name)
        head = f"check {self.group}/{name}"
        if entry is not None and entry["ok"]:
            return None
        if entry is not None:
            text = (f"{head} failed after {entry['seconds']}s:\n{entry['error']}\n"
                    f"--- evidence so far (all of it in checks.jsonl)\n{entry['evidence'][-1500:]}")
        else:
            failed = next((e for e in self.checks.values()
                           if not e["ok"] and not e.get("known_fault")), None)
            if failed is not None:
                text = (f"{head} did not run: the group stopped at {failed['name']}:\n"
                        f"{failed['error'][-3000:]}")
            elif self.timed_out:
                text = f"{head} did not run: qemu was killed at its deadline"
            else:
                text = (f"{head} did not run: the guest ended first (qemu exit {self.qemu_code}, "
                        f"done file {'present' if self.done else 'missing'})")
        daemon = self.results / "connector.console"
        if daemon.is_file() and daemon.stat().st_size:
            tail = "\n".join(daemon.read_text(errors="replace").splitlines()[-15:])
            text += f"\n--- the daemon's console (tail) {daemon}\n{tail}"
        return (f"{text}\n--- guest console (tail) {self.console_path}\n{self.console_tail()}\n"
                f"--- artefacts: {self.results} (connector.console, var-log-zorlin/, "
                f"cc-requests.jsonl, checks.jsonl)")


def host_state():
    """The host's own network namespace, modules and mounts, read only."""
    def run(*cmd):
        r = subprocess.run(cmd, capture_output=True, text=True)
        return [re.sub(r"\[\d+:\d+\]", "[c]", l) for l in (r.stdout + r.stderr).splitlines()
                if not l.startswith("#")]
    # Other work on the machine (the end-to-end suite, say) may add namespaces and mounts of its
    # own meanwhile: only names and places this suite's guests use are compared.
    mounts = sorted(p for p in (line.split()[4] for line in
                                pathlib.Path("/proc/self/mountinfo").read_text().splitlines())
                    if p.startswith((str(REPO), "/run/netns/zk", "/opt", "/var/log", "/lib/modules",
                                     "/usr/lib/modules")))
    return {
        "lsmod": run("lsmod"),
        "ip link": sorted(l.split(":")[1].strip() for l in run("ip", "-o", "link") if ":" in l),
        # Lifetimes of addresses count down by themselves.
        "ip address": [re.sub(r"(valid|preferred)_lft \S+", "", l)
                       for l in run("ip", "-o", "address")],
        "ip route": run("ip", "route", "show", "table", "all"),
        "iptables-save": run("iptables-save"),
        "ip6tables-save": run("ip6tables-save"),
        "ip netns": [l for l in run("ip", "netns", "list") if l.startswith("zk")],
        "mounts": mounts,
        # The daemon's own paths: the guest writes them in its overlay, never here.
        "daemon paths": [f"{p} {os.path.lexists(p)}" for p in
                         ("/opt/zorlin", "/var/log/zorlin", "/run/netns/zkconn",
                          "/var/run/wireguard/wg1.sock")],
    }


def boot(kernel: dict, group, results: pathlib.Path, connector, deadline=300, memory="1G",
         cpus=1, stop=None):
    """Runs the group's checks in a fresh guest; returns the Boot. The guest is told to give
    up at deadline, qemu is killed at deadline plus a margin, or as soon as the threading.Event
    stop is set (the test session ending early)."""
    results.mkdir(parents=True, exist_ok=True)
    for arg in (str(GUEST), str(connector), kernel["modules"]):
        # The kernel command line splits on blanks, init.sh turns ',' into them.
        if any(c.isspace() or c == "," for c in arg):
            raise ValueError(f"path unusable on the kernel command line: {arg!r}")
    run = ",".join(["/usr/bin/python3", "-u", str(GUEST), group, str(connector),
                    str(int(deadline))])
    append = " ".join([
        "console=ttyS0", "panic=-1", "loglevel=4", "mitigations=off",
        f"zkt_modules={kernel['modules']}", f"zkt_run={run}",
    ])
    cmd = [
        QEMU, *accelerator()[0], "-m", memory, "-smp", str(cpus),
        "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
        "-serial", f"file:{results / 'console.log'}",
        "-kernel", kernel["vmlinux"], "-initrd", kernel["initramfs"], "-append", append,
        # The host's root, read-only: nothing the guest does can change a host file.
        "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,"
                   "multidevs=remap",
        "-virtfs", f"local,path={results},mount_tag=results,security_model=none",
    ]
    (results / "qemu-command.txt").write_text(" ".join(cmd) + "\n")
    started = time.monotonic()
    timed_out = False
    with open(results / "qemu.log", "wb") as log:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            kill_at = started + deadline + 60
            code = None
            while code is None:
                try:
                    code = proc.wait(timeout=1)
                except subprocess.TimeoutExpired:
                    timed_out = time.monotonic() >= kill_at
                    if timed_out or (stop is not None and stop.is_set()):
                        proc.kill()
                        code = proc.wait()
        except BaseException:
            proc.kill()
            proc.wait()
            raise
    return Boot(group, results, time.monotonic() - started, code, timed_out)


if __name__ == "__main__":
    # For scripts/test-kernel, to say how the guests will run.
    print(accelerator()[1])
