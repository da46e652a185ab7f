#!/usr/bin/env bash
# Decodes the example container kept in examples/ with a built kernpack and
# shows what came out.
#
#   bash scripts/demo.sh <builddir>
set -euo pipefail

build="${1:?usage: demo.sh <builddir>}"
root="$(cd "$(dirname "$0")/.." && pwd)"
kernpack="$build/kernpack/kernpack"
container="$root/examples/demo.prelink"
out_dir="$build/demo"
out="$out_dir/demo.txt"

if [[ ! -x "$kernpack" ]]; then
  echo "demo: $kernpack is not built; run: make build" >&2
  exit 1
fi
mkdir -p "$out_dir"

echo "--- container header (first 64 of 384 bytes) ---"
od -A x -t x1z -N 64 "$container"
echo
echo "--- kernpack -d ---"
"$kernpack" -d "$container" "$out"
echo
echo "--- decoded image: $out ---"
cat "$out"
echo "--- matches the text kept beside the example: $(cmp -s "$out" "$root/examples/demo.txt" && echo yes || echo NO) ---"
