#!/bin/sh
# SPDX-License-Identifier: MIT
# The first of the two commands: sets up what kernpack's build needs (the
# compiler, make and cmake, installed as root with apt-get where missing),
# then runs `make demo`. Needs no more than a shell, apt and git.
#   sh demo.sh
set -eu
cd "$(dirname "$0")"
sh scripts/install-deps.sh --demo
exec make demo
