#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the portability runs need: a 32-bit x86 compiler, a
# big-endian (s390x) cross compiler, qemu-user to run s390x programs, and
# zlib for both targets (the tests' reference Adler-32). Installs only what
# is missing, so a second run does nothing. Runs as root with no input.
#
#   bash scripts/install-cross-deps.sh
#
# The s390x zlib is unpacked into a directory of its own (CROSS_SYSROOT,
# default /var/cache/kernpack-cross/s390x) rather than installed through
# dpkg's multiarch: the security archive carries no s390x packages, so an
# s390x zlib or libc installed beside the host's would pin the host's own zlib
# and libc to the versions of the point release and hold back their security
# updates.
set -euo pipefail

cache="${CROSS_CACHE:-/var/cache/kernpack-cross}"
sysroot="${CROSS_SYSROOT:-$cache/s390x}"

# g++-multilib cannot be used: its gcc-multilib conflicts with every Debian
# cross compiler. g++-12-multilib brings the same 32-bit libraries without it.
host_packages=(
  g++-12-multilib
  lib32z1-dev
  g++-s390x-linux-gnu
  qemu-user
)

need_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-cross-deps: not root: $1" >&2
    exit 1
  fi
}

install_host_packages() {
  local missing=() pkg status
  for pkg in "${host_packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "installing missing packages: ${missing[*]}"
  need_root "install them with: sudo apt-get install --no-install-recommends ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # Without recommends qemu-user does not register itself with binfmt_misc:
  # the runs name the emulator themselves and change nothing in the kernel.
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# apt with a state of its own that knows only s390x: the host's package
# lists, cache and status stay as they were.
s390x_apt() {
  local state="$cache/apt"
  apt-get -q \
    -o APT::Architecture=s390x -o APT::Architectures=s390x \
    -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status" \
    -o Dir::Cache="$state/cache" "$@"
}

unpack_s390x_zlib() {
  [[ -f "$sysroot/usr/lib/s390x-linux-gnu/libz.a" && -f "$sysroot/usr/include/zlib.h" ]] && return 0
  echo "unpacking the s390x zlib into $sysroot"
  need_root "the s390x zlib goes to $sysroot; run this script as root"
  local state="$cache/apt" debs="$cache/debs" deb
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$debs"
  touch "$state/status"
  rm -f "$debs"/*.deb
  # apt fetches as _apt where it can; give it the directory.
  if id _apt >/dev/null 2>&1; then
    chown _apt "$debs"
  fi
  s390x_apt update
  (cd "$debs" && s390x_apt download zlib1g-dev zlib1g)
  rm -rf "$sysroot.new"
  mkdir -p "$sysroot.new"
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$sysroot.new"
  done
  rm -rf "$sysroot"
  mv "$sysroot.new" "$sysroot"
}

install_host_packages
unpack_s390x_zlib
