#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs one end-to-end program of the daemon inside private mount, PID and
# network namespaces, so the machine's own /usr/bin is never touched: an
# overlay puts a recording storagehook.sh into /usr/bin, a tmpfs holds every
# file the run makes, and every process started in there, the detached daemon
# included, ends when the program does.
#
#   run_in_namespace.sh [--kernel] <test program> [its arguments]
#
# By default the program runs under umockdev-wrapper. With --kernel it runs
# on the real uevent socket of the private network namespace instead: tmpfs
# mounts over /sys/devices and /sys/bus hold the sysfs the program writes,
# and one over /run holds an empty /run/udev/control, as udevd leaves it when
# it dies. Either way /run/diskwatchd, where the daemon keeps its records,
# is a tmpfs of the run's own. Listing the cases (--gtest_list_tests) runs the program directly,
# so that ctest can discover them anywhere.
#
# Exits 77 (skip) where root, unshare, umockdev or the mounts are missing.
skip=77

skip_because() {
  echo "SKIP: $*"
  exit "$skip"
}

mode=umockdev
if [ "${1:-}" = --kernel ]; then
  mode=kernel
  shift
fi

for argument in "$@"; do
  if [ "$argument" = --gtest_list_tests ]; then
    exec "$@"
  fi
done

if [ "${1:-}" != --inside ]; then
  if [ "$#" -lt 1 ]; then
    echo "usage: $0 [--kernel] <test program> [arguments]" >&2
    exit 2
  fi
  [ "$(id -u)" -eq 0 ] ||
    skip_because "the daemon's end-to-end tests need root for private mount and PID namespaces"
  tools="unshare mount"
  [ "$mode" = umockdev ] && tools="$tools umockdev-wrapper"
  for tool in $tools; do
    command -v "$tool" >/dev/null 2>&1 || skip_because "$tool is not installed"
  done
  unshare --mount --pid --net --fork --kill-child --mount-proc true 2>/dev/null ||
    skip_because "mount, PID and network namespaces are not available here"
  work=$(mktemp -d "${TMPDIR:-/tmp}/diskwatchd-e2e.XXXXXX") || exit 1
  unshare --mount --pid --net --fork --kill-child --mount-proc \
    /bin/sh "$0" --inside "$mode" "$work" "$@"
  status=$?
  # The tmpfs lived only in the namespace; out here the directory is empty.
  rmdir "$work" 2>/dev/null
  exit "$status"
fi

shift
mode=$1
work=$2
shift 2

mount --make-rprivate / || skip_because "cannot make the mounts private"

# The mock carries uevents over unix datagram sockets, whose queue holds only
# max_dgram_qlen datagrams (10 by default) before the sender gives up; the
# kernel's netlink socket has the daemon's large buffer instead. The network
# namespace is the run's own, so raising the limit here changes nothing
# outside.
echo 4096 >/proc/sys/net/unix/max_dgram_qlen ||
  skip_because "cannot raise the queue of unix datagram sockets"
mount -t tmpfs -o mode=0700 diskwatchd-e2e "$work" || skip_because "cannot mount a tmpfs"
mkdir "$work/upper" "$work/overlay-work" "$work/tmp" || exit 1

# One line per call: the argument, seconds since boot, then the ignored and
# the blocked signal masks the script started with.
hook="$work/upper/storagehook.sh"
{
  echo '#!/bin/sh'
  echo 'read -r up _ </proc/uptime'
  echo 'ign=$(sed -n "s/^SigIgn:[[:space:]]*//p" /proc/$$/status)'
  echo 'blk=$(sed -n "s/^SigBlk:[[:space:]]*//p" /proc/$$/status)'
  echo "echo \"\$1 \$up \$ign \$blk\" >>'$work/hook.log'"
} >"$hook" || exit 1
chmod 0755 "$hook" || exit 1

mount -t overlay diskwatchd-e2e \
  -o "lowerdir=/usr/bin,upperdir=$work/upper,workdir=$work/overlay-work" /usr/bin ||
  skip_because "cannot put an overlay over /usr/bin"

# The daemon keeps its records in /run/diskwatchd: a tmpfs of the run's own
# there, with /run/udev still the machine's (umockdev and udevd's control
# socket live there). The file starts without a record, as after a reboot
# once the daemon has run, and is root's as the daemon wants it; a case that
# runs the daemon as another user gives the directory to that user. With
# --kernel all of /run is a tmpfs of its own, below.
private_run() {
  mount -t tmpfs -o mode=0755 diskwatchd-e2e-run /run || skip_because "cannot put a tmpfs over /run"
  mkdir -p /run/diskwatchd && chmod 0755 /run/diskwatchd &&
    printf 'diskwatchd state 1\n' >/run/diskwatchd/state && chmod 0644 /run/diskwatchd/state
}

export DISKWATCHD_E2E_HOOK_LOG="$work/hook.log"
export DISKWATCHD_E2E_WORK="$work"
export TMPDIR="$work/tmp"
if [ "$mode" = umockdev ]; then
  mkdir "$work/machine-run" && mount --bind /run "$work/machine-run" ||
    skip_because "cannot bind /run"
  private_run || exit 1
  if [ -d "$work/machine-run/udev" ]; then
    mkdir -p /run/udev && mount --bind "$work/machine-run/udev" /run/udev ||
      skip_because "cannot bind /run/udev"
  fi
  exec umockdev-wrapper "$@"
fi

# A daemon run as an unprivileged user writes the script's log there too.
chmod 0755 "$work" && chmod 1777 "$work/tmp" || exit 1
for fake in /sys/devices /sys/bus; do
  mount -t tmpfs -o mode=0755 diskwatchd-e2e-sysfs "$fake" ||
    skip_because "cannot put a tmpfs over $fake"
done
private_run || exit 1
mkdir -p /run/udev && : >/run/udev/control || exit 1
export DISKWATCHD_E2E_KERNEL=1
exec "$@"
