#!/usr/bin/env bash
# The benchmark table, then the program itself on the ~32 MiB ELF image:
# wall time and peak resident memory of an encode and a decode, against what
# each must hold at least (input + output) plus 4 MiB.
#
# usage: scripts/bench.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: scripts/bench.sh BUILD_DIR}
bench="$build/bench/kernpack_bench"
prog="$build/kernpack/kernpack"
for f in "$bench" "$prog"; do
    [[ -x "$f" ]] || { echo "bench.sh: $f is not built" >&2; exit 1; }
done

status=0
"$bench" || status=$?

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" --write-image "$tmp/image.raw"

# Prints one line for `kernpack MODE IN OUT`; fails when the peak resident
# memory exceeds the size of IN plus the size of OUT plus 4 MiB.
measure() {
    local mode=$1 in=$2 out=$3
    /usr/bin/time -v "$prog" "$mode" "$in" "$out" >/dev/null 2>"$tmp/time.txt"
    local rss_kib wall in_b out_b bound_kib
    rss_kib=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$tmp/time.txt")
    wall=$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time.txt")
    in_b=$(stat -c %s "$in")
    out_b=$(stat -c %s "$out")
    bound_kib=$(( (in_b + out_b) / 1024 + 4096 ))
    local verdict=within
    if (( rss_kib > bound_kib )); then
        verdict=OVER
        status=1
    fi
    printf 'kernpack %s: input %u bytes, output %u bytes, wall %s, peak RSS %u KiB, bound %u KiB: %s\n' \
        "$mode" "$in_b" "$out_b" "$wall" "$rss_kib" "$bound_kib" "$verdict"
}

echo
measure -e "$tmp/image.raw" "$tmp/image.prelink"
measure -d "$tmp/image.prelink" "$tmp/image.out"
if cmp -s "$tmp/image.raw" "$tmp/image.out"; then
    echo "kernpack -d restores the image of kernpack -e: yes"
else
    echo "kernpack -d restores the image of kernpack -e: NO"
    status=1
fi
exit $status
