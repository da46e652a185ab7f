#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark table, then the programs themselves on the ~32 MiB ELF image:
# wall time and peak resident memory of kernpack -e on 1, 2, 4, 8 and all
# threads beside the plain reference packer, and of kernpack -d; each peak
# against what it must stay within: input + output + 4 MiB, and for an
# encode 8 MiB more per thread.
#
# usage: scripts/bench.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: scripts/bench.sh BUILD_DIR}
bench="$build/bench/kernpack_bench"
plain="$build/bench/kernpack_reference_pack"
prog="$build/kernpack/kernpack"
for f in "$bench" "$plain" "$prog"; do
    [[ -x "$f" ]] || { echo "bench.sh: $f is not built" >&2; exit 1; }
done

status=0
"$bench" || status=$?

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" --write-image "$tmp/image.raw"

all=$(nproc)
threads=(1 2 4 8)
[[ " ${threads[*]} " == *" $all "* ]] || threads+=("$all")

# Runs one command under /usr/bin/time -v and sets `wall_s` and `rss_kib`.
timed() {
    /usr/bin/time -v "$@" >/dev/null 2>"$tmp/time.txt"
    rss_kib=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$tmp/time.txt")
    local wall
    wall=$(sed -n 's/^\s*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time.txt")
    wall_s=$(awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }' <<<"$wall")
}

# Prints one line for a run that read IN and wrote OUT; fails when the peak
# resident memory exceeds IN + OUT + 4 MiB + EXTRA_KIB. An EXTRA_KIB of "-"
# prints the peak without a bound.
report() {
    local what=$1 in=$2 out=$3 extra_kib=$4 against=$5
    local in_b out_b bound_kib verdict
    if [[ "$extra_kib" == - ]]; then
        printf '%-32s wall %6.2f s %8s  peak RSS %7u KiB\n' "$what" "$wall_s" "$against" "$rss_kib"
        return
    fi
    in_b=$(stat -c %s "$in")
    out_b=$(stat -c %s "$out")
    bound_kib=$(( (in_b + out_b) / 1024 + 4096 + extra_kib ))
    verdict=within
    if (( rss_kib > bound_kib )); then
        verdict=OVER
        status=1
    fi
    printf '%-32s wall %6.2f s %8s  peak RSS %7u KiB, bound %7u KiB: %s\n' \
        "$what" "$wall_s" "$against" "$rss_kib" "$bound_kib" "$verdict"
}

echo
echo "whole commands on the ELF image ($(stat -c %s "$tmp/image.raw") bytes), $all CPUs:"
timed "$plain" "$tmp/image.raw" "$tmp/plain.prelink"
plain_s=$wall_s
report "plain reference packer" "$tmp/image.raw" "$tmp/plain.prelink" - ""
for n in "${threads[@]}"; do
    timed "$prog" -e "--threads=$n" "$tmp/image.raw" "$tmp/image.prelink"
    speedup=$(awk -v a="$plain_s" -v b="$wall_s" 'BEGIN { printf "%.2fx", a / b }')
    report "kernpack -e --threads=$n" "$tmp/image.raw" "$tmp/image.prelink" $((8192 * n)) "$speedup"
    if ! cmp -s "$tmp/plain.prelink" "$tmp/image.prelink"; then
        echo "kernpack -e --threads=$n: the container differs from the plain packer's"
        status=1
    fi
done
timed "$prog" -d "$tmp/image.prelink" "$tmp/image.out"
report "kernpack -d" "$tmp/image.prelink" "$tmp/image.out" 0 ""
if cmp -s "$tmp/image.raw" "$tmp/image.out"; then
    echo "kernpack -d restores the image of kernpack -e: yes"
else
    echo "kernpack -d restores the image of kernpack -e: NO"
    status=1
fi
exit $status
