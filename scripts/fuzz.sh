#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the kernpack fuzzers with clang (libFuzzer, ASan and UBSan) in their
# own build directory and runs each one for a bounded time, all at once.
#
#   bash scripts/fuzz.sh                  60 s per fuzzer (make fuzz)
#   bash scripts/fuzz.sh --brief          20 s per fuzzer (make check)
#   bash scripts/fuzz.sh --seconds 600    any other bound
#   FUZZ_SECONDS=300 bash scripts/fuzz.sh the same through the environment
#   bash scripts/fuzz.sh decoder          only the fuzzers named
#
# Fuzzers: decoder, decode_operation, round_trip, wrappers, lzvn_decoder,
# lzvn_round_trip. Build directory: build-fuzz
# (FUZZ_BUILD overrides it). The committed seeds in fuzz/corpus/ are copied
# into $FUZZ_BUILD/fuzz-corpus/<fuzzer>/, where the inputs a run finds are
# kept for the next run; crash, leak, timeout and out-of-memory inputs go to
# $FUZZ_BUILD/fuzz-findings/<fuzzer>/. Nothing is written into the source
# tree. Exits non-zero when a fuzzer reports a finding or cannot run.
#
# Rerun a finding without the engine:
#   $FUZZ_BUILD/fuzz/fuzz_<fuzzer>_replay $FUZZ_BUILD/fuzz-findings/<fuzzer>/crash-...
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
all_fuzzers=(decoder decode_operation round_trip wrappers lzvn_decoder lzvn_round_trip)
fuzzers=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    --brief) seconds=20 ;;
    --seconds) seconds="${2:?--seconds needs a number}"; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) fuzzers+=("$1") ;;
  esac
  shift
done
[[ ${#fuzzers[@]} -gt 0 ]] || fuzzers=("${all_fuzzers[@]}")
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: the time bound must be a whole number of seconds, not '$seconds'" >&2
  exit 2
fi
for f in "${fuzzers[@]}"; do
  if [[ ! -d "$root/fuzz/corpus/$f" ]]; then
    echo "fuzz: no fuzzer named '$f' (known: ${all_fuzzers[*]})" >&2
    exit 2
  fi
done

for tool in clang clang++ cmake; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz: $tool is missing; run: make deps" >&2
    exit 1
  fi
done

# The engines carry their own sanitizer flags; SANITIZE puts the replays
# under the same sanitizers. The daemon and the benchmarks are not needed.
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON -DSANITIZE=ON \
  -DBUILD_DISKWATCHD=OFF -DBUILD_BENCHMARKS=OFF >"$build/fuzz-configure.log" 2>&1 || {
  cat "$build/fuzz-configure.log" >&2
  echo "fuzz: configuring $build failed" >&2
  exit 1
}
targets=()
for f in "${fuzzers[@]}"; do targets+=("fuzz_$f" "fuzz_${f}_replay"); done
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
for f in "${fuzzers[@]}"; do
  if [[ ! -x "$build/fuzz/fuzz_$f" ]]; then
    echo "fuzz: $build/fuzz/fuzz_$f was not built: clang's libFuzzer runtime (libclang-rt-14-dev) is missing" >&2
    exit 1
  fi
done

# The committed seeds first, without the engine.
tests_regex="^fuzz_replay_($(IFS='|'; echo "${fuzzers[*]}"))\$"
if ! ctest --test-dir "$build" -R "$tests_regex" --output-on-failure --output-junit ctest-junit.xml \
    </dev/null; then
  echo "fuzz: a committed seed fails its fuzzer's checks" >&2
  exit 1
fi

# The decode operation allocates the size its container states plus 64 KiB,
# up to 4 GiB, and touches only what the stream fills; libFuzzer's malloc
# limit (by default the RSS limit) would call every large stated size a
# finding, so it sits above that while the RSS limit stays.
common_flags=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -malloc_limit_mb=4200
              -print_final_stats=1)

# The decode operation's fuzzer saves each output as kernpack saves it,
# syncing the file and its directory, below TMPDIR. On a memory file system
# those syncs cost nothing and the run goes at the decoder's pace, not the
# disk's: /dev/shm where it is a tmpfs, else the build directory.
tmp_parent="$build"
if [[ "$(stat -f -c %T /dev/shm 2>/dev/null || true)" == tmpfs ]]; then
  tmp_parent=/dev/shm
else
  echo "fuzz: /dev/shm is not a tmpfs; the decode operation's outputs go to $build, at the disk's pace" >&2
fi
TMPDIR="$(mktemp -d "$tmp_parent/kernpack-fuzz-tmp.XXXXXX")"
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

pids=()
for f in "${fuzzers[@]}"; do
  corpus="$build/fuzz-corpus/$f"
  findings="$build/fuzz-findings/$f"
  mkdir -p "$corpus" "$findings"
  cp -n "$root/fuzz/corpus/$f/"* "$corpus/" 2>/dev/null || true
  # An image must pass 4096 bytes before the coder's window wraps, and only
  # a container of more than 7 KiB of matches can fill the decode buffer's
  # extra room; libFuzzer would stop at 4096 bytes.
  # The round-trip fuzzer uses 4 parameter bytes and 4.5 KiB of image. Its
  # inputs differ a thousandfold in cost (an image whose trees become long
  # chains walks the whole window at every position), so libFuzzer is told
  # to give an input less of its time the longer it runs: the slow ones are
  # still kept and mutated, but no longer set the pace. The LZVN round trip
  # uses 3 parameter bytes and 8 KiB of image: many chunks of its smaller
  # sizes.
  case "$f" in
    decode_operation) len_flags=(-max_len=12288) ;;
    round_trip) len_flags=(-max_len=4612 -entropic_scale_per_exec_time=1) ;;
    lzvn_round_trip) len_flags=(-max_len=8195) ;;
    *) len_flags=() ;;
  esac
  ( cd "$findings" &&
    exec "$build/fuzz/fuzz_$f" "${common_flags[@]}" "${len_flags[@]}" -artifact_prefix="$findings/" "$corpus" \
      </dev/null >"$build/fuzz-$f.log" 2>&1 ) &
  pids+=($!)
done
echo "fuzz: running ${fuzzers[*]} for ${seconds} s each; logs in $build/fuzz-<fuzzer>.log"

failed=0
for i in "${!fuzzers[@]}"; do
  f="${fuzzers[$i]}"
  log="$build/fuzz-$f.log"
  if wait "${pids[$i]}"; then
    done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
    echo "fuzz: $f clean: ${done_line:-no final line}"
  else
    failed=1
    echo "fuzz: $f FOUND A FAULT; the end of its log ($log):" >&2
    tail -n 40 "$log" >&2
    echo "fuzz: inputs kept in $build/fuzz-findings/$f/:" >&2
    ls -1 "$build/fuzz-findings/$f/" >&2 || true
  fi
done
exit "$failed"
