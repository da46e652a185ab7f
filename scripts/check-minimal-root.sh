#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The first of the README's two commands on a minimal Debian 12, as a new
# user meets it:
#   bash scripts/check-minimal-root.sh [--whole-check] [BUILD_DIR]
#                                      (make check-minimal-root; part of make check)
#
# A throwaway root is made with mmdebstrap's minbase variant plus git, and
# its package lists are removed, as in a root where apt-get update never
# ran. HEAD of this tree is cloned into its /root (mode 0700, as Debian
# makes it), then `sh demo.sh` runs there as root with no input, then
# `kernpack --version` and the demo's own comparison of the unpacked image
# with the packed one. --whole-check then runs `sh check.sh` there too,
# to time it; make check does not.
#
# Everything runs in private mount and PID namespaces, so the root's mounts
# and processes end with it, and the root is removed afterwards. It prints
# the time of each step; the log of the run is BUILD_DIR/minimal-root.log.
# Skipped, saying why, without root or when Debian's archive does not
# answer within a few seconds; with CHECK_SKIPS set, the reason is also
# added to that file. Exits non-zero when a step fails.
set -uo pipefail

suite=bookworm
archive=http://deb.debian.org/debian
root_path=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)

skip() {
  echo "SKIP: minimal root: $*"
  if [[ -n "${CHECK_SKIPS:-}" ]]; then
    echo "check-minimal-root: $*" >>"$CHECK_SKIPS"
  fi
  exit 0
}

now() { date +%s.%N; }
seconds_since() { awk -v start="$1" -v end="$(now)" 'BEGIN { printf "%.0f", end - start }'; }

# ---- inside mmdebstrap's customize step: the root is "$2" -----------------

# Runs a command in the root as a new root user would, in a login's
# environment only; mmdebstrap's own settings (APT_CONFIG) stay out.
in_root() {
  local root="$1"
  shift
  chroot "$root" /usr/bin/env -i "${root_path[@]}" HOME=/root LANG=C.UTF-8 CI=true \
    ${http_proxy:+"http_proxy=$http_proxy"} ${https_proxy:+"https_proxy=$https_proxy"} "$@"
}

# Its lines go to the report, the commands' output to the log.
run_in_root() {
  local root="$1" source="$2" whole_check="$3" log="$4" report="$5" started
  local tree=/root/tree
  exec >>"$report" 2>&1
  # A root where apt-get update never ran: no lists, no package cache.
  find "$root/var/lib/apt/lists" -mindepth 1 -maxdepth 1 ! -name partial ! -name lock \
    -exec rm -rf {} +
  rm -f "$root"/var/cache/apt/*.bin
  local tool
  for tool in make cc c++ cmake; do
    if in_root "$root" sh -c "command -v $tool" >/dev/null; then
      echo "FAIL: the minimal root already has $tool"
      return 1
    fi
  done
  chmod 0700 "$root/root"
  git clone -q --no-hardlinks "$source" "$root$tree" || return 1
  echo "the tree at $(git -C "$root$tree" rev-parse --short HEAD) is in $tree of the minimal root"

  started=$(now)
  if ! in_root "$root" sh -c "cd $tree && exec sh demo.sh" </dev/null >>"$log" 2>&1; then
    echo "FAIL: sh demo.sh in the minimal root, after $(seconds_since "$started") s; the end of $log:"
    tail -n 30 "$log"
    return 1
  fi
  echo "ok: sh demo.sh as root in the minimal root: $(seconds_since "$started") s"

  local version
  if ! version=$(in_root "$root" "$tree/build/kernpack/kernpack" --version 2>&1); then
    echo "FAIL: kernpack --version: $version"
    return 1
  fi
  echo "ok: kernpack --version: $(echo "$version" | head -n 1)"
  if ! in_root "$root" cmp "$tree/build/kernpack/kernpack" "$tree/build/demo/kernpack.unpacked" ||
     ! in_root "$root" cmp "$tree/build/demo/demo.txt" "$tree/examples/demo.txt"; then
    echo "FAIL: the demo's images did not come back byte for byte"
    return 1
  fi
  echo "ok: the unpacked image is the packed executable, the decoded example its text"

  [[ "$whole_check" == 1 ]] || return 0
  # On a machine / is a mount point, which the tests' private namespaces
  # make private; here the root becomes one, with what is mounted below it.
  mount --rbind "$root" "$root" || return 1
  started=$(now)
  local status=0
  in_root "$root" sh -c "cd $tree && exec sh check.sh" </dev/null >>"$log" 2>&1 || status=$?
  umount -R "$root"
  if [[ $status -ne 0 ]]; then
    echo "FAIL: sh check.sh in the minimal root, after $(seconds_since "$started") s; the end of $log:"
    tail -n 40 "$log"
    return 1
  fi
  echo "ok: sh check.sh as root in the minimal root: $(seconds_since "$started") s"
  grep -A 100 '^=== skipped' "$log"
}

if [[ "${1:-}" == --in-root ]]; then
  shift
  run_in_root "$@"
  exit
fi

# ---- on the machine ---------------------------------------------------------

whole_check=0
if [[ "${1:-}" == --whole-check ]]; then
  whole_check=1
  shift
fi
src="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "${1:-$src/build}"
build="$(cd "${1:-$src/build}" && pwd)"
root="$build/minimal-root"
log="$build/minimal-root.log"
report="$build/minimal-root.report"

[[ $(id -u) -eq 0 ]] || skip "needs root for mmdebstrap and chroot"
for tool in mmdebstrap unshare chroot git; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
probe=$(mktemp)
if ! timeout 20 /usr/lib/apt/apt-helper -o Acquire::http::Timeout=5 -o Acquire::Retries=0 \
    download-file "$archive/dists/$suite/InRelease" "$probe" >/dev/null 2>&1; then
  rm -f "$probe"
  skip "Debian's archive ($archive) does not answer from here"
fi
rm -f "$probe"
unshare --mount --pid --fork --kill-child true 2>/dev/null ||
  skip "private mount and PID namespaces are not available here"

rm -rf "$root"
: >"$log"
: >"$report"
echo "minimal root: mmdebstrap --variant=minbase --include=git $suite into $root (log: $log)"
started=$(now)
# The namespace's first process is a shell that waits for mmdebstrap, and
# so reaps what is left to it, as init does on a machine.
unshare --mount --pid --fork --kill-child --mount-proc \
  sh -c 'mmdebstrap "$@"; exit $?' sh --variant=minbase --include=git \
    --customize-hook="bash '$src/scripts/check-minimal-root.sh' --in-root \"\$1\" '$src' $whole_check '$log' '$report'" \
    "$suite" "$root" >>"$log" 2>&1 </dev/null
status=$?
cat "$report"
rm -rf "$root" "$report"
if [[ $status -ne 0 ]]; then
  echo "check-minimal-root: FAILED after $(seconds_since "$started") s; the end of $log:"
  tail -n 20 "$log"
  exit 1
fi
echo "check-minimal-root: passed in $(seconds_since "$started") s, the root made and removed included"
