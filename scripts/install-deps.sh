#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages listed in debian-packages.txt that are missing.
#   bash scripts/install-deps.sh           every package
#   bash scripts/install-deps.sh --demo    only those marked "demo"
set -euo pipefail
list="$(dirname "$0")/../debian-packages.txt"
only_demo=0
if [[ "${1:-}" == --demo ]]; then
  only_demo=1
fi
missing=()
while read -r pkg mark; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  [[ $only_demo -eq 1 && "$mark" != demo ]] && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < "$list"
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "installing missing packages: ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "not root: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
