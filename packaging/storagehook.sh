#!/bin/sh
# SPDX-License-Identifier: MIT
# Example control script for diskwatchd(8).
#
# This is the starting point an administrator adapts and then installs as
# /usr/bin/storagehook.sh (owned by root, mode 0755); diskwatchd runs only
# that path and ships no script there itself. It refuses to run a script
# that is not a regular executable file owned by root (or by the daemon's
# own user), or that group or others may write, or that sits in a directory
# that group or others may write.
#
# diskwatchd runs "/usr/bin/storagehook.sh connect" five seconds after it
# has found a USB mass-storage interface, and "/usr/bin/storagehook.sh
# disconnect" when that device has gone. It waits for the script to end and
# reports a status other than 0 (or a signal) in one line; no other device
# is handled meanwhile, so work that takes long belongs in the background.
# After a restart of the daemon a stick that stayed in is not connected
# again, and one removed meanwhile gets its disconnect then. Output goes wherever the
# daemon's own output goes (the journal under systemd).
#
# The device's identity comes in the environment, under udev's names, for
# disconnect too (the values its connect got): ID_VENDOR_ID, ID_MODEL_ID,
# ID_SERIAL_SHORT, DEVPATH, DEVNAME, BUSNUM, DEVNUM, and STORAGE_DEVICES, the
# block device nodes below the interface ("/dev/sdb /dev/sdb1", or empty).
# ID_SERIAL_SHORT is in udev's form: white space at either end dropped,
# inner runs of it one "_", and every byte other than ASCII letters, digits,
# #+-.:=@_ and whole UTF-8 characters "_" (so never a "/"). DEVPATH, DEVNAME
# and STORAGE_DEVICES are the kernel's, as it gives them. Quote them all.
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
