#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows a built kernpack at work: it decodes the small example container kept
# in examples/, then packs its own executable into a container, unpacks that
# container again and checks that every byte came back. Exits non-zero when
# a step fails or the bytes differ.
#
#   bash scripts/demo.sh <builddir>
set -euo pipefail

build="${1:?usage: demo.sh <builddir>}"
root="$(cd "$(dirname "$0")/.." && pwd)"
kernpack="$build/kernpack/kernpack"
out_dir="$build/demo"

if [[ ! -x "$kernpack" ]]; then
  echo "demo: $kernpack is not built; run: make build" >&2
  exit 1
fi
mkdir -p "$out_dir"

step() { printf '\n=== %s ===\n' "$*"; }

step "1. decode the example container examples/demo.prelink"
example_out="$out_dir/demo.txt"
"$kernpack" -d "$root/examples/demo.prelink" "$example_out"
echo "--- decoded text ---"
cat "$example_out"
cmp "$example_out" "$root/examples/demo.txt"
echo "--- the same as examples/demo.txt ---"

image="$kernpack"
container="$out_dir/kernpack.prelink"
unpacked="$out_dir/kernpack.unpacked"
rm -f "$container" "$unpacked"

step "2. pack the kernpack executable itself: kernpack -e"
"$kernpack" -e "$image" "$container"

step "3. the container's header: signature, type, Adler-32, sizes (big-endian), then the name at 200"
od -A d -t x1z -N 24 "$container"
od -A d -t x1z -j 200 -N 16 "$container"
echo "--- the same header as kernpack lists it: kernpack -l ---"
"$kernpack" -l "$container"

step "4. unpack it again: kernpack -d"
"$kernpack" -d "$container" "$unpacked"

step "5. compare"
if cmp "$image" "$unpacked"; then
  echo "the unpacked image is byte for byte the executable that was packed" \
       "($(wc -c <"$image") bytes, container $(wc -c <"$container") bytes)"
else
  echo "demo: the unpacked image differs from the executable that was packed" >&2
  exit 1
fi
