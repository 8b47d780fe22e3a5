#!/bin/sh
# /init of the test guest's initramfs (busybox). Builds the guest's root and hands over to the
# test program named on the kernel command line:
#
#   /      overlay: the host's root, shared read-only over virtio-9p ("hostroot"), under a
#          tmpfs layer, so the guest may write anywhere while the host's files stay as they are
#   /proc, /sys, /dev, /run         the guest's own
#   /lib/modules/<version>          the unpacked kernel package's modules (zkt_modules), so the
#          guest's modprobe (the host's kmod, through the shared root) finds them
#   /run/zkt-results                the per-run results folder ("results", writable)
#
# Parameters (no dots in their names: the kernel would take those for module options):
#   zkt_modules=<path of lib/modules/<version> in the host's root>
#   zkt_run=<program and arguments, ',' for spaces>
#
# Any failure here powers the guest off at once; the host sees no result file and reports the
# console, which holds the message.

/bin/busybox --install -s /bin
export PATH=/bin

fail() {
  echo "init: $*"
  sync
  poweroff -f
  sleep 10
}

mount -t proc proc /proc || fail "mount /proc"
mount -t sysfs sysfs /sys || fail "mount /sys"
mount -t devtmpfs devtmpfs /dev || fail "mount /dev"

for m in /modules/*.ko; do
  insmod "$m" || fail "insmod $m"
done

param() {
  for word in $(cat /proc/cmdline); do
    case "$word" in "$1="*) echo "${word#*=}"; return ;; esac
  done
}
modules=$(param zkt_modules)
run=$(param zkt_run | tr ',' ' ')
[ -n "$modules" ] && [ -n "$run" ] || fail "zkt_modules and zkt_run must be given"
version=${modules##*/}

# A large msize: the default 8 KiB makes every read of a program from the host a crawl.
mkdir -p /lower /rw
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /lower \
  || fail "mount the host's root"
mount -t tmpfs -o mode=0755 rw /rw || fail "mount the writable layer"
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot \
  || fail "mount the overlay"

mount -t proc proc /newroot/proc || fail "mount /newroot/proc"
mount -t sysfs sysfs /newroot/sys || fail "mount /newroot/sys"
mount -t devtmpfs devtmpfs /newroot/dev || fail "mount /newroot/dev"
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs -o mode=0755 run /newroot/run || fail "mount /newroot/run"
# /tmp stays the overlay's: a checkout under the host's /tmp (a CI clone, say) holds the daemon,
# the test program and the kernel's modules, and a fresh tmpfs there would hide them. Writes
# still land in the guest's own layer.
mkdir -p /newroot/run/zkt-results "/newroot/lib/modules/$version"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /newroot/run/zkt-results \
  || fail "mount the results folder"
mount --bind "/newroot$modules" "/newroot/lib/modules/$version" || fail "bind the modules"

echo "init: switching to $run"
exec switch_root /newroot $run
