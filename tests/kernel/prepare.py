#!/usr/bin/python3
"""Prepares what the kernel-mode tests boot: Debian's own kernel, unpacked but never installed.

    prepare.py CACHE_DIR        prints the JSON description of the prepared kernel

Into CACHE_DIR (a build folder, reused between runs):

- the package that Debian's linux-image-amd64 currently depends on, fetched with
  `apt-get download` and unpacked with `dpkg -x` (the host's own kernel, modules and package
  database are left alone);
- modules.dep for that tree (the package leaves it to the postinst, which never runs here);
- vmlinux, the uncompressed kernel taken out of vmlinuz: under TCG the guest would otherwise
  spend most of its boot decompressing itself;
- initramfs.cpio: busybox, the modules needed to reach the host's root over virtio-9p and to
  lay a writable overlay on it, and tests/kernel/init.sh as /init.

Everything is rebuilt only when its inputs change; a new kernel package replaces the old tree.
"""

import hashlib
import io
import json
import lzma
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zlib

HERE = pathlib.Path(__file__).resolve().parent
INIT_SCRIPT = HERE / "init.sh"
BUSYBOX = pathlib.Path("/bin/busybox")
META_PACKAGE = "linux-image-amd64"
# The modules /init loads, with what they need, in that order (modprobe --show-depends works it
# out from the tree): virtio-pci for the 9p transport, 9p itself, and overlayfs for the
# writable layer over the read-only host root.
INITRAMFS_MODULES = ("virtio_pci", "9pnet_virtio", "9p", "overlay")


class PrepareError(Exception):
    pass


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def current_package():
    """The versioned kernel package the meta package depends on now (security updates retire
    older names, so it is never written down). Reads apt's lists, refreshed once when they
    name none (a fresh machine has no lists yet)."""
    seen = []
    for update_first in (False, True):
        if update_first:
            u = run("apt-get", "update", "-qq")
            seen.append(f"$ apt-get update -qq\n{u.stdout}{u.stderr}")
        r = run("apt-cache", "depends", META_PACKAGE)
        seen.append(f"$ apt-cache depends {META_PACKAGE}\n{r.stdout}{r.stderr}")
        names = re.findall(r"Depends:\s+(linux-image-\S+-amd64)\b", r.stdout)
        if r.returncode == 0 and names:
            return names[0]
    raise PrepareError(f"the Debian archive names no kernel package for {META_PACKAGE}:\n" +
                       "\n".join(seen))


def download(package, cache):
    """apt-get download into cache; one apt-get update and a second try when the lists are
    stale. Fails with apt's own words when the archive cannot be reached."""
    attempts = []
    for update_first in (False, True):
        if update_first:
            u = run("apt-get", "update", "-qq")
            attempts.append(f"$ apt-get update -qq\n{u.stdout}{u.stderr}")
        r = run("apt-get", "download", package, cwd=cache)
        attempts.append(f"$ apt-get download {package}\n{r.stdout}{r.stderr}")
        debs = sorted(cache.glob(f"{package}_*.deb"))
        if r.returncode == 0 and debs:
            return debs[-1]
    raise PrepareError(f"could not fetch {package} from the Debian archive:\n" +
                       "\n".join(attempts))


def unpack(package, cache):
    """The unpacked tree for package, with modules.dep; reused when already complete."""
    tree = cache / package
    done = tree / ".complete"
    if done.exists():
        return tree
    deb = download(package, cache)
    partial = cache / f"{package}.partial"
    shutil.rmtree(partial, ignore_errors=True)
    r = run("dpkg", "-x", str(deb), str(partial))
    if r.returncode != 0:
        raise PrepareError(f"dpkg -x {deb} failed:\n{r.stderr}")
    version = kernel_version(partial)
    r = run("depmod", "-b", str(partial), version)
    if r.returncode != 0:
        raise PrepareError(f"depmod -b {partial} {version} failed:\n{r.stderr}")
    shutil.rmtree(tree, ignore_errors=True)
    partial.rename(tree)
    done.write_text(deb.name + "\n")
    deb.unlink()
    # Older kernels' trees and anything they left.
    for other in cache.iterdir():
        if other.name.startswith("linux-image-") and other.name != package:
            if other.is_dir():
                shutil.rmtree(other, ignore_errors=True)
            else:
                other.unlink()
    return tree


def kernel_version(tree):
    versions = sorted(p.name for p in (tree / "lib/modules").iterdir() if p.is_dir())
    if len(versions) != 1:
        raise PrepareError(f"expected one kernel version in {tree}/lib/modules, found {versions}")
    return versions[0]


def extract_vmlinux(vmlinuz: pathlib.Path, out: pathlib.Path):
    """The uncompressed kernel inside a bzImage, as the kernel's own extract-vmlinux finds it:
    the first compressed stream (by its magic) that unpacks to an ELF file."""
    data = vmlinuz.read_bytes()
    finders = [
        (b"\xfd7zXZ\x00", lambda b: lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(b)),
        (b"\x1f\x8b\x08", lambda b: zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(b)),
        (b"\x28\xb5\x2f\xfd", unzstd),
    ]
    for magic, unpack_stream in finders:
        at = data.find(magic)
        while at >= 0:
            try:
                image = unpack_stream(data[at:])
            except (lzma.LZMAError, zlib.error, OSError, subprocess.SubprocessError):
                image = b""
            if image.startswith(b"\x7fELF"):
                tmp = out.with_suffix(".tmp")
                tmp.write_bytes(image)
                tmp.rename(out)
                return
            at = data.find(magic, at + 1)
    raise PrepareError(f"found no compressed ELF kernel in {vmlinuz}")


def unzstd(b):
    r = subprocess.run(["zstd", "-dcq"], input=b, capture_output=True, check=True)
    return r.stdout


def module_files(tree, version):
    """The .ko files for INITRAMFS_MODULES in load order, without repeats, relative to the
    tree's module folder."""
    base = tree / "lib/modules" / version
    ordered = []
    for name in INITRAMFS_MODULES:
        r = run("modprobe", "-d", str(tree), "-S", version, "--show-depends", name)
        if r.returncode != 0:
            raise PrepareError(f"modprobe --show-depends {name} failed:\n{r.stderr}")
        for line in r.stdout.splitlines():
            parts = line.split()
            if parts[:1] == ["builtin"]:
                continue
            if parts[:1] != ["insmod"]:
                raise PrepareError(f"unexpected modprobe output for {name}: {line}")
            rel = str(pathlib.Path(parts[1]).resolve().relative_to(base.resolve()))
            if rel not in ordered:
                ordered.append(rel)
    return base, ordered


def cpio_newc(entries):
    """An uncompressed newc archive of (name, mode, data) entries; directories carry no data,
    symbolic links their target."""
    out = io.BytesIO()

    def pad():
        out.write(b"\0" * (-out.tell() % 4))

    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
        raw = name.encode() + b"\0"
        fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(raw), 0)
        out.write(b"070701" + b"".join(b"%08X" % f for f in fields))
        out.write(raw)
        pad()
        out.write(data)
        pad()
    return out.getvalue()


def build_initramfs(tree, version, out: pathlib.Path):
    base, modules = module_files(tree, version)
    entries = [(d, 0o040755, b"") for d in ("bin", "dev", "proc", "sys", "newroot", "modules")]
    entries.append(("bin/busybox", 0o100755, BUSYBOX.read_bytes()))
    entries.append(("bin/sh", 0o120777, b"busybox"))
    for i, rel in enumerate(modules):
        entries.append((f"modules/{i:02d}-{pathlib.Path(rel).name}", 0o100644,
                        (base / rel).read_bytes()))
    entries.append(("init", 0o100755, INIT_SCRIPT.read_bytes()))
    tmp = out.with_suffix(".tmp")
    tmp.write_bytes(cpio_newc(entries))
    tmp.rename(out)
    return modules


def fingerprint(*paths):
    h = hashlib.sha256()
    for p in paths:
        h.update(str(p).encode() + b"\0" + pathlib.Path(p).read_bytes())
    return h.hexdigest()


def prepare(cache: pathlib.Path):
    if os.geteuid() != 0:
        raise PrepareError("needs root (apt-get download into the cache, depmod)")
    if not BUSYBOX.exists() or b"ELF" not in BUSYBOX.read_bytes()[:4]:
        raise PrepareError(f"{BUSYBOX} is missing: install busybox-static (scripts/setup)")
    cache.mkdir(parents=True, exist_ok=True)
    package = current_package()
    tree = unpack(package, cache)
    version = kernel_version(tree)

    vmlinux = cache / f"vmlinux-{version}"
    if not vmlinux.exists():
        extract_vmlinux(tree / "boot" / f"vmlinuz-{version}", vmlinux)

    initramfs = cache / f"initramfs-{version}.cpio"
    stamp = cache / f"initramfs-{version}.sha256"
    want = fingerprint(INIT_SCRIPT, BUSYBOX, pathlib.Path(__file__))
    if not initramfs.exists() or not stamp.exists() or stamp.read_text() != want:
        build_initramfs(tree, version, initramfs)
        stamp.write_text(want)

    return {
        "package": package,
        "version": version,
        "vmlinux": str(vmlinux),
        "initramfs": str(initramfs),
        "modules": str(tree / "lib/modules" / version),
    }


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        info = prepare(pathlib.Path(sys.argv[1]).resolve())
    except PrepareError as e:
        print(f"prepare: {e}", file=sys.stderr)
        return 1
    print(json.dumps(info))
    return 0


if __name__ == "__main__":
    sys.exit(main())
