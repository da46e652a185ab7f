#!/bin/sh
# SPDX-License-Identifier: MIT
# Example control script for diskwatchd(8).
#
# This is the starting point an administrator adapts and then installs as
# /usr/bin/storagehook.sh (owned by root, mode 0755); diskwatchd runs only
# that path and ships no script there itself.
#
# diskwatchd runs "/usr/bin/storagehook.sh connect" five seconds after it
# has found a USB mass-storage interface, and "/usr/bin/storagehook.sh
# disconnect" when that device has gone. It waits for the script to end and
# ignores its exit status; no other device is handled meanwhile, so work
# that takes long belongs in the background. Output goes wherever the
# daemon's own output goes (the journal under systemd).
#
# The device's identity comes in the environment, under udev's names, for
# disconnect too (the values its connect got): ID_VENDOR_ID, ID_MODEL_ID,
# ID_SERIAL_SHORT, DEVPATH, DEVNAME, BUSNUM, DEVNUM, and STORAGE_DEVICES, the
# block device nodes below the interface ("/dev/sdb /dev/sdb1", or empty).
# The daemon has replaced every character outside letters, digits and ._-:/
# by "_"; still, quote them.
#
# As shipped it only logs one line per event with logger(1).

tag=storagehook
device="${ID_VENDOR_ID-}:${ID_MODEL_ID-} serial ${ID_SERIAL_SHORT-} at ${DEVPATH-} (${DEVNAME-}), disks: ${STORAGE_DEVICES-}"

case "${1-}" in
connect)
    logger -t "$tag" "USB storage device connected: $device"
    ;;
disconnect)
    logger -t "$tag" "USB storage device disconnected: $device"
    ;;
*)
    echo "usage: $0 connect|disconnect" >&2
    exit 2
    ;;
esac
