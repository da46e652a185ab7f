#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs what debian-packages.txt lists and this machine lacks, in plain
# sh: on a fresh Debian only a shell, apt and git are sure to be there.
#   sh scripts/install-deps.sh           every package
#   sh scripts/install-deps.sh --demo    only those marked "demo"
#
# A line with "command=NAME" counts as there when NAME is on the PATH (a
# compiler built by hand will do); any other is looked up in dpkg's records.
# As root it runs apt-get update, so that a machine whose package lists were
# never fetched still finds every package, then apt-get install; anyone else
# is told the line to run as root.
set -eu

list="$(dirname "$0")/../debian-packages.txt"
only_demo=0
if [ "${1:-}" = --demo ]; then
  only_demo=1
fi

missing=""
while read -r package marks; do
  case "$package" in
    '' | '#'*) continue ;;
  esac
  demo=0
  command=""
  for mark in $marks; do
    case "$mark" in
      demo) demo=1 ;;
      command=*) command=${mark#command=} ;;
    esac
  done
  [ "$only_demo" -eq 1 ] && [ "$demo" -eq 0 ] && continue
  if [ -n "$command" ]; then
    command -v "$command" >/dev/null 2>&1 && continue
  else
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] && continue
  fi
  missing="$missing $package"
done <"$list"

[ -z "$missing" ] && exit 0
missing=${missing# }
echo "install-deps: missing: $missing"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: not root; as root, run:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends $missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086 # one word per package
apt-get install -y -q --no-install-recommends $missing
