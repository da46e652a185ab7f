#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark table, with the real executables that fetch-real-sets.sh
# fetches into BUILD_DIR/real-sets where npm is there, then the programs
# themselves on three images: the 32 MiB ELF image, a 12 MB one (its first
# 12,000,000 bytes) and 1 MiB of big-endian counters. For each, wall time and peak resident memory of
# kernpack -e on 1, 2, 4, 8 and all threads beside the plain reference
# packer, and of kernpack -d; each peak against what it must stay within:
# input + output + 4 MiB, and for an encode 8 MiB more per thread. Last, the
# ELF image on two CPUs only (taskset): the plain packer and kernpack -e on
# two threads. Last, on the ELF image and the real executables, one thread
# against all CPUs and, on two CPUs, against two threads, in turn.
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
real_sets="$build/real-sets"
if ! bash "$(dirname "$0")/fetch-real-sets.sh" "$real_sets"; then
    echo "bench.sh: the real executable sets could not be fetched; the table goes on without them" >&2
fi
"$bench" --real-sets "$real_sets" || status=$?

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bench" --write-image "$tmp/image.raw"

all=$(nproc)
threads=(1 2 4 8)
[[ " ${threads[*]} " == *" $all "* ]] || threads+=("$all")

# Runs one command three times under /usr/bin/time -v and sets `wall_s` to
# the median wall time (from bash's microsecond clock: time's own has 10 ms
# steps) and `rss_kib` to the largest peak resident memory.
timed() {
    local runs=() start end rss
    rss_kib=0
    for _ in 1 2 3; do
        start=$EPOCHREALTIME
        /usr/bin/time -v "$@" >/dev/null 2>"$tmp/time.txt"
        end=$EPOCHREALTIME
        runs+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
        rss=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$tmp/time.txt")
        (( rss > rss_kib )) && rss_kib=$rss
    done
    wall_s=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p)
}

# Prints one line for a run that read IN and wrote OUT; fails when the peak
# resident memory exceeds IN + OUT + 4 MiB + EXTRA_KIB. An EXTRA_KIB of "-"
# prints the peak without a bound.
report() {
    local what=$1 in=$2 out=$3 extra_kib=$4 against=$5
    local in_b out_b bound_kib verdict
    if [[ "$extra_kib" == - ]]; then
        printf '%-32s wall %7.3f s %8s  peak RSS %7u KiB\n' "$what" "$wall_s" "$against" "$rss_kib"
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
    printf '%-32s wall %7.3f s %8s  peak RSS %7u KiB, bound %7u KiB: %s\n' \
        "$what" "$wall_s" "$against" "$rss_kib" "$bound_kib" "$verdict"
}

# Every run of one image: the plain packer, kernpack -e on each thread
# count, each container compared with the plain packer's, and kernpack -d.
whole_commands() {
    local name=$1 image=$2 n speedup
    echo
    echo "whole commands on the $name ($(stat -c %s "$image") bytes), $all CPUs, load $(cut -d' ' -f1-3 /proc/loadavg):"
    timed "$plain" "$image" "$tmp/plain.prelink"
    plain_s=$wall_s
    report "plain reference packer" "$image" "$tmp/plain.prelink" - ""
    for n in "${threads[@]}"; do
        timed "$prog" -e "--threads=$n" "$image" "$tmp/image.prelink"
        speedup=$(awk -v a="$plain_s" -v b="$wall_s" 'BEGIN { printf "%.2fx", a / b }')
        report "kernpack -e --threads=$n" "$image" "$tmp/image.prelink" $((8192 * n)) "$speedup"
        if ! cmp -s "$tmp/plain.prelink" "$tmp/image.prelink"; then
            echo "kernpack -e --threads=$n: the container differs from the plain packer's"
            status=1
        fi
    done
    timed "$prog" -d "$tmp/image.prelink" "$tmp/image.out"
    report "kernpack -d" "$tmp/image.prelink" "$tmp/image.out" 0 ""
    if cmp -s "$image" "$tmp/image.out"; then
        echo "kernpack -d restores the image of kernpack -e: yes"
    else
        echo "kernpack -d restores the image of kernpack -e: NO"
        status=1
    fi
}

"$bench" --write-image "$tmp/elf12.raw" elf 12000000
"$bench" --write-image "$tmp/counters.raw" counters 1048576
whole_commands "ELF image" "$tmp/image.raw"
whole_commands "12 MB ELF image" "$tmp/elf12.raw"
whole_commands "counters" "$tmp/counters.raw"

# Two CPUs: the first two the process may run on.
two=$(taskset -pc $$ | sed 's/.*: //' | awk -F, '{ split($1, r, "-"); if (r[2] != "") print r[1] "," r[1] + 1; else print $1 "," $2 }')
echo
echo "the ELF image on CPUs $two only:"
timed taskset -c "$two" "$plain" "$tmp/image.raw" "$tmp/plain.prelink"
plain_s=$wall_s
report "plain reference packer" "$tmp/image.raw" "$tmp/plain.prelink" - ""
timed taskset -c "$two" "$prog" -e --threads=2 "$tmp/image.raw" "$tmp/image.prelink"
speedup=$(awk -v a="$plain_s" -v b="$wall_s" 'BEGIN { printf "%.2fx", a / b }')
report "kernpack -e --threads=2" "$tmp/image.raw" "$tmp/image.prelink" $((8192 * 2)) "$speedup"

# kernpack -e on one thread against N threads on the given CPUs, the two
# in turn seven times, so that what other processes take of the machine
# falls on both alike; prints the medians, the speed-up and the load before.
# The containers must be the same; an image whose stream is longer than
# the image is refused on every count alike (status 1, nothing written).
in_turn() {
    local name=$1 image=$2 cpus=$3 n=$4
    local which start end rc out one=() many=() rc_one=0 rc_many=0 load
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    for _ in 1 2 3 4 5 6 7; do
        for which in 1 "$n"; do
            out="$tmp/in_turn.$which"
            rm -f "$out"
            rc=0
            start=$EPOCHREALTIME
            taskset -c "$cpus" "$prog" -e "--threads=$which" "$image" "$out" >/dev/null 2>&1 || rc=$?
            end=$EPOCHREALTIME
            if [[ $which == 1 ]]; then
                one+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
                rc_one=$rc
            else
                many+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
                rc_many=$rc
            fi
        done
    done
    local one_s many_s
    one_s=$(printf '%s\n' "${one[@]}" | sort -n | sed -n 4p)
    many_s=$(printf '%s\n' "${many[@]}" | sort -n | sed -n 4p)
    printf '%-24s CPUs %-6s 1 thread %7.3f s, %2u threads %7.3f s: %5.2fx  (load %s)' \
        "$name" "$cpus" "$one_s" "$n" "$many_s" "$(awk -v a="$one_s" -v b="$many_s" 'BEGIN { print a / b }')" "$load"
    if (( rc_one != 0 || rc_many != 0 )); then
        if (( rc_one != 0 && rc_many != 0 )) && [[ ! -e "$tmp/in_turn.1" && ! -e "$tmp/in_turn.$n" ]]; then
            echo ", refused on both"
        else
            echo ", status $rc_one on one thread and $rc_many on $n: they DIFFER"
            status=1
        fi
    elif cmp -s "$tmp/in_turn.1" "$tmp/in_turn.$n"; then
        echo ", same container"
    else
        echo ", the containers DIFFER"
        status=1
    fi
}

echo
echo "one thread against all CPUs and, on CPUs $two, against two threads:"
every=$(taskset -pc $$ | sed 's/.*: //')
images=("ELF image:$tmp/image.raw")
for image in "$real_sets"/*; do
    [[ -f "$image" ]] && images+=("$(basename "$image"):$image")
done
for entry in "${images[@]}"; do
    in_turn "${entry%%:*}" "${entry#*:}" "$every" "$all"
    in_turn "${entry%%:*}" "${entry#*:}" "$two" 2
done
exit $status
