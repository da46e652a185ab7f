#!/bin/sh
# SPDX-License-Identifier: MIT
# The second of the two commands: sets up everything debian-packages.txt
# lists (installed as root with apt-get where missing), then runs
# `make check`, the whole check. Needs no more than a shell, apt and git.
#   sh check.sh
set -eu
cd "$(dirname "$0")"
sh scripts/install-deps.sh
exec make check
