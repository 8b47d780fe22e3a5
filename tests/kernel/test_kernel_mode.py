"""The daemon in kernel mode, on Debian's own kernel under qemu.

This host's kernel may lack WireGuard, so the daemon's kernel path (the generic-netlink family
found at start, `ip link add … type wireguard`, the device configured over generic netlink,
the kernel link deleted on the way out) is proved in a guest whose kernel has it as a module.
Each group of checks boots one guest (see guest.py for the world inside it and what each check
does); every check becomes one test here, green only when the guest recorded it as passed.

The host itself is never touched: the guest sees the host's root read-only, has no network
device, and writes only into build/kernel-results/<group>, which stays after the run with the
guest's console, the daemon's log and console, the stand-in command center's requests and every
check's evidence; summary.txt there lists each run's timings. The fixtures live here rather than
in a conftest.py, which would stand in for the end-to-end suite's when both run in one pytest.

Groups:
  tunnel  kernel mode chosen, wg1 a kernel link with MTU 1380, keys, port, peer, endpoint,
          keepalive and allowed IPs as the kernel reports them, the connector's handshake, pings
          both ways, NETMAP into the LAN, a healthy status report, SIGTERM leaving the
          namespace as it was and someone else's kernel WireGuard interface there untouched
  scale   300 access tiers applied live after SIGHUP: the set-device request no longer fits one
          netlink message (an nlmon device in the guest shows it split, each part acknowledged),
          and every peer with its /32, endpoint and keepalive must arrive; and the next SIGHUP
          (a known fault: it waits for a ping of every unreachable tier first)
  crash   the daemon loads the wireguard module itself, a tier named by its IPv6 address
          completes a handshake, SIGKILL leaves the kernel link and chains, `connector stop-net`
          removes them, a restart after SIGKILL builds a working tunnel again; and a stale
          control socket of another userspace WireGuard interface (a known fault: it blocks
          every kernel-mode apply)
  native  the project's own userspace WireGuard device (wg-native-device, found beside the
          connector under test) against the tier's kernel WireGuard: a handshake started by
          each side, pings both ways over IPv4 and IPv6 inside the tunnel, both sides' transfer
          counters moving, SIGTERM ending the device with its control socket and TUN link gone
  legacy  the same tunnel with iptables-legacy chosen as `iptables`: the chains land in the
          legacy tables, none in nft, and SIGTERM leaves both as they were
"""

import concurrent.futures
import os
import pathlib
import shutil
import sys
import threading

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

import prepare  # noqa: E402
import vm  # noqa: E402
from guest import CHECKS, KNOWN_FAULTS  # noqa: E402

CONNECTOR = pathlib.Path(os.environ.get("ZORLIN_CONNECTOR", ROOT / "build" / "connector"))
CACHE = pathlib.Path(os.environ.get("ZORLIN_KERNEL_CACHE", ROOT / "build" / "kernel-cache"))
RESULTS = pathlib.Path(os.environ.get("ZORLIN_KERNEL_RESULTS",
                                      ROOT / "build" / "kernel-results"))

# How long a group may take inside the guest (qemu gets a minute more). Measured here under
# TCG on a shared two-core machine, each with its boot: tunnel 35-45 s, scale 90-120 s (30 s of
# it the known fault's wait), crash 50-70 s, legacy 30 s, native 20 s.
DEADLINES = {"tunnel": 240, "scale": 480, "crash": 240, "native": 180, "legacy": 240}
# Guests boot this many at a time, the longest first. A guest keeps one processor busy (qemu runs
# its one virtual processor on one host thread), so with a processor each they run as fast as one
# alone, and the groups together take little more than the longest.
PARALLEL = int(os.environ.get("ZORLIN_KERNEL_JOBS", os.cpu_count() or 1))


@pytest.fixture(scope="session")
def host_before():
    return vm.host_state()


@pytest.fixture(scope="session")
def kernel():
    if os.geteuid() != 0:
        pytest.skip("needs root (apt-get download, qemu's root share)")
    if not os.path.exists(vm.QEMU):
        pytest.fail(f"{vm.QEMU} is missing: run scripts/setup")
    if not CONNECTOR.exists():
        pytest.fail(f"{CONNECTOR} is missing: build first")
    try:
        return prepare.prepare(CACHE)
    except prepare.PrepareError as e:
        pytest.fail(f"could not prepare the guest's kernel: {e}", pytrace=False)


def wanted_groups(items):
    """The groups the session's selected tests of this file need: a check's own group, every
    group for a test that is not a single group's."""
    wanted = set()
    for item in items:
        if pathlib.Path(str(item.fspath)) != pathlib.Path(__file__):
            continue
        callspec = getattr(item, "callspec", None)
        if callspec is None or "group" not in callspec.params:
            return set(CHECKS)
        wanted.add(callspec.params["group"])
    return wanted


@pytest.fixture(scope="session")
def booted(request, kernel, host_before):
    """booted(group): the group's guest run. Every group the session needs starts booting at
    once, PARALLEL at a time; a group needed later boots on first use. At the end of the
    session the runs' timings go to summary.txt in the results folder."""
    if RESULTS.exists():
        shutil.rmtree(RESULTS)
    RESULTS.mkdir(parents=True)
    stop = threading.Event()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, PARALLEL))
    boots = {}

    def start(group):
        if group not in boots:
            boots[group] = pool.submit(vm.boot, kernel, group, RESULTS / group, CONNECTOR,
                                       deadline=DEADLINES[group], stop=stop)

    def get(group):
        start(group)
        return boots[group].result()

    for group in sorted(wanted_groups(request.session.items), key=lambda g: -DEADLINES[g]):
        start(group)
    try:
        yield get
    finally:
        # Guests still running when the session ends early are stopped, not waited for.
        stop.set()
        pool.shutdown(wait=True, cancel_futures=True)
    done = [boots[g].result() for g in CHECKS
            if g in boots and not boots[g].cancelled() and boots[g].exception() is None]
    (RESULTS / "summary.txt").write_text(
        f"kernel {kernel['package']}, {vm.accelerator()[1]}\n"
        + "".join(b.summary() for b in done))

# A known fault's check is expected to fail, strictly: once the daemon is mended it passes, this
# test turns red, and the entry in guest.KNOWN_FAULTS is to be removed.
CASES = [pytest.param(group, name, id=f"{group}/{name}",
                      marks=[pytest.mark.xfail(strict=True, reason=KNOWN_FAULTS[group, name])]
                      if (group, name) in KNOWN_FAULTS else [])
         for group, names in CHECKS.items() for name in names]


@pytest.mark.parametrize("group,name", CASES)
def test_kernel_mode(booted, group, name):
    boot = booted(group)
    problem = boot.problem(name)
    if problem:
        pytest.fail(problem, pytrace=False)


@pytest.mark.parametrize("group", list(CHECKS))
def test_guest_ended_cleanly(booted, group):
    """The guest finished its group and powered itself off: no deadline was hit, and it
    recorded no check outside its table."""
    boot = booted(group)
    unknown = sorted(set(boot.checks) - set(CHECKS[group]))
    problems = []
    if boot.timed_out:
        problems.append("qemu was killed at its deadline")
    if boot.qemu_code != 0:
        problems.append(f"qemu exited with {boot.qemu_code}")
    if boot.done is None:
        problems.append("the guest wrote no done.json")
    if unknown:
        problems.append(f"checks outside the table: {unknown}")
    if problems:
        pytest.fail("; ".join(problems) + f"\n--- guest console (tail) {boot.console_path}\n"
                    f"{boot.console_tail()}", pytrace=False)


def test_host_unchanged(booted, host_before):
    """After every guest run, the host's network namespace, loaded modules, mounts and the
    daemon's paths are as they were: the guest shared its root read-only and had no network
    device."""
    for group in CHECKS:
        booted(group)
    after = vm.host_state()
    changed = {part: (host_before[part], after[part]) for part in host_before
               if host_before[part] != after[part]}
    assert not changed, "\n".join(f"{part}:\n  before {b}\n  after  {a}"
                                  for part, (b, a) in changed.items())
