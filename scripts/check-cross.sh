#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Portability runs: kernpack and its tests built for 32-bit x86 (g++ -m32,
# run natively) and for big-endian s390x (cross compiler, run under
# qemu-user), each tested with ctest; then the containers and images that the
# s390x, i386 and host programs make from the same inputs are compared byte
# for byte, together with what the programs print.
#
#   bash scripts/check-cross.sh        (make check-cross)
#
# Installs what it needs first (scripts/install-cross-deps.sh, as root).
# Build directories: build-x-host, build-x-i386 and build-x-s390x under
# CROSS_BUILD_BASE (default: the repository). Exits non-zero when a build, a
# test or a comparison fails; prints a short summary at the end.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
base="${CROSS_BUILD_BASE:-$root}"
jobs="${JOBS:-$(nproc)}"
targets=(i386 s390x)
# The daemon needs libudev, which exists for the host only; the benchmarks
# are the host's business.
cmake_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON -DBUILD_DISKWATCHD=OFF -DBUILD_BENCHMARKS=OFF)
build_targets=(kernpack kernpack_make_example kernpack_codec_tests kernpack_container_tests kernpack_io_tests kernpack_cli_tests
  kernpack_api_tests kernpack_golden_table kernpack_shared kernpack_static)

summary=()
failed=0
started=$SECONDS

note() { summary+=("$(printf '%-6s %-44s %s' "$1" "$2" "${3:-}")"); }
pass() { note PASS "$@"; }
fail() { note FAIL "$@"; failed=1; }
step() { printf '\n=== %s ===\n' "$*"; }

print_summary() {
  printf '\n=== portability summary (%d s) ===\n' "$((SECONDS - started))"
  printf '%s\n' "${summary[@]}"
  if [[ $failed -ne 0 ]]; then
    echo "check-cross: FAILED"
  else
    echo "check-cross: all passed"
  fi
}

# Configures and builds one target; only kernpack and its tests, so that the
# parts a cross build leaves out cannot stop it.
build() {
  local target="$1" dir="$base/build-x-$1" t0=$SECONDS
  shift
  local options=("${cmake_options[@]}")
  if [[ "$target" != host ]]; then
    options+=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchain-$target.cmake")
  fi
  step "build $target in $dir"
  mkdir -p "$dir"
  if cmake -S "$root" -B "$dir" "${options[@]}" >"$dir/configure.log" 2>&1 &&
     cmake --build "$dir" -j "$jobs" --target "$@"; then
    pass "build $target" "$((SECONDS - t0)) s"
    return 0
  fi
  tail -n 30 "$dir/configure.log"
  fail "build $target" "see above"
  return 1
}

# ctest's closing lines: the pass count and the tests that did not run.
run_tests() {
  local target="$1" dir="$base/build-x-$1" t0=$SECONDS log
  log="$dir/ctest.log"
  step "test $target"
  ctest --test-dir "$dir" --output-on-failure --output-junit ctest-junit.xml -j "$jobs" 2>&1 |
    tee "$log"
  local rc=${PIPESTATUS[0]}
  local counts skipped
  counts=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -n 1)
  skipped=$(grep -cE '\(Skipped\)$' "$log")
  if [[ $rc -eq 0 && -n "$counts" ]]; then
    pass "ctest $target" "$counts, $skipped skipped, $((SECONDS - t0)) s"
  else
    fail "ctest $target" "${counts:-ctest exited $rc}"
  fi
  local line
  while read -r line; do
    note "" "  skipped: ${line% (Skipped)}"
  done < <(grep -E '\(Skipped\)$' "$log" | sed -E 's/  # GetParam\(\) = [^ ]*//; s/^[[:space:]]*[0-9]+ - //')
  while read -r line; do
    note "" "  failed: $line"
  done < <(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" |
           sed -E -n 's/  # GetParam\(\) = [^ ]*//; s/^[[:space:]]*[0-9]+ - //p')
}

# Sets `cmd` to the command that runs a target's kernpack.
runner() {
  cmd=("$base/build-x-$1/kernpack/kernpack")
  if [[ "$1" == s390x ]]; then
    cmd=(qemu-s390x -L /usr/s390x-linux-gnu "${cmd[@]}")
  fi
}

# Runs `kernpack ARGS` of every built program in a directory of its own with
# the same relative paths, so that the outputs and the printed texts can be
# compared as they are: dir/<target>/{stdout,stderr,status,<output>}.
run_everywhere() {
  local work="$1" output="$2" target
  shift 2
  for target in host "${targets[@]}"; do
    [[ -x "$base/build-x-$target/kernpack/kernpack" ]] || continue
    mkdir -p "$work/$target"
    rm -f "$work/$target/$output"
    runner "$target"
    (cd "$work/$target" && "${cmd[@]}" "$@" >stdout 2>stderr </dev/null; echo $? >status)
  done
}

# Compares every target's results in `work` with the host's.
same_everywhere() {
  local what="$1" work="$2" output="$3" target file differs=0
  for target in "${targets[@]}"; do
    if [[ ! -d "$work/$target" ]]; then
      fail "$what" "no $target program"
      differs=1
      continue
    fi
    for file in stdout stderr status "$output"; do
      if [[ -e "$work/host/$file" || -e "$work/$target/$file" ]] &&
         ! cmp -s "$work/host/$file" "$work/$target/$file"; then
        fail "$what" "$target differs from host in $file"
        echo "--- host $file vs $target $file:" >&2
        diff <(od -A d -t x1 "$work/host/$file" 2>/dev/null | head -n 20) \
             <(od -A d -t x1 "$work/$target/$file" 2>/dev/null | head -n 20) >&2
        differs=1
      fi
    done
  done
  return $differs
}

# Encodes `input` on every host, compares the containers and the messages,
# then lets every program decode the host's container and compares again,
# also with the input itself. `expect` is "encodes" or "refused".
check_input() {
  local name="$1" input="$2" expect="$3" work="$cmp_dir/$1" size
  size=$(stat -c %s "$input")
  mkdir -p "$work"
  cp "$input" "$work/in.raw"
  run_everywhere "$work/encode" out.prelink -e ../../in.raw out.prelink
  local ok=1
  same_everywhere "encode $name" "$work/encode" out.prelink || ok=0
  if [[ "$expect" == refused ]]; then
    if [[ -e "$work/encode/host/out.prelink" || "$(cat "$work/encode/host/status")" != 1 ]]; then
      fail "encode $name" "expected a refusal"
      return
    fi
    [[ $ok -eq 1 ]] && pass "encode $name" "refused alike everywhere ($size bytes)"
    return
  fi
  if [[ ! -s "$work/encode/host/out.prelink" ]]; then
    fail "encode $name" "host made no container: $(cat "$work/encode/host/stderr")"
    return
  fi
  cp "$work/encode/host/out.prelink" "$work/host.prelink"
  [[ $ok -eq 1 ]] && pass "encode $name" "$size -> $(stat -c %s "$work/host.prelink") bytes, identical"
  run_everywhere "$work/decode" out.raw -d ../../host.prelink out.raw
  ok=1
  same_everywhere "decode $name" "$work/decode" out.raw || ok=0
  if ! cmp -s "$work/decode/host/out.raw" "$input"; then
    fail "decode $name" "the image did not come back"
    ok=0
  fi
  [[ $ok -eq 1 ]] && pass "decode $name" "image back, identical everywhere"
}

# A container whose header lies: every program must read the same numbers
# from it and print the same warnings.
check_header_lie() {
  local work="$cmp_dir/header-lie" src="$cmp_dir/generated/host.prelink"
  [[ -s "$src" ]] || return
  mkdir -p "$work"
  cp "$src" "$work/in.prelink"
  # Checksum and uncompressed size off by one bit each, compressed size 0.
  printf '\x80' | dd of="$work/in.prelink" bs=1 seek=8 conv=notrunc status=none
  printf '\x01' | dd of="$work/in.prelink" bs=1 seek=15 conv=notrunc status=none
  printf '\x00\x00\x00\x00' | dd of="$work/in.prelink" bs=1 seek=16 conv=notrunc status=none
  run_everywhere "$work/decode" out.raw -d ../../in.prelink out.raw
  if same_everywhere "decode lying header" "$work/decode" out.raw; then
    if [[ $(grep -c '^WARNING:' "$work/decode/host/stderr") -eq 3 ]]; then
      pass "decode lying header" "same three warnings everywhere"
    else
      fail "decode lying header" "expected three warnings: $(cat "$work/decode/host/stderr")"
    fi
  fi
}

# A mixed image that any seed of the generator rebuilds the same: text lines,
# runs, counters and noise, so literals, short and long matches all occur.
generate_image() {
  awk 'BEGIN {
    s = 12345
    for (i = 0; i < 30000; i++) {
      s = (s * 1103515245 + 12345) % 2147483648
      k = s % 4
      if (k == 0) printf "line %d: the window starts filled with spaces\n", i
      else if (k == 1) { for (j = 0; j < s % 40; j++) printf "%c", 65 + s % 26; printf "\n" }
      else if (k == 2) printf "%08x %08x\n", i, s
      else { for (j = 0; j < 12; j++) { s = (s * 1103515245 + 12345) % 2147483648; printf "%c", 33 + s % 90 } printf "\n" }
    }
  }' >"$1"
}

# A real ELF file of a few MiB for each byte order, if the machine has one.
elf_inputs() {
  local f
  for f in "$(g++ -print-file-name=libstdc++.so.6 2>/dev/null)" /usr/s390x-linux-gnu/lib/libstdc++.so.6; do
    [[ -n "$f" && -f "$f" ]] && realpath "$f"
  done
}

step "install the cross tools"
if bash "$root/scripts/install-cross-deps.sh" </dev/null; then
  pass "install cross tools"
else
  fail "install cross tools"
  print_summary
  exit 1
fi

build host kernpack
for target in "${targets[@]}"; do
  if build "$target" "${build_targets[@]}"; then
    run_tests "$target"
  fi
done

step "compare the programs' outputs byte for byte"
cmp_dir="$base/build-x-compare"
rm -rf "$cmp_dir"
mkdir -p "$cmp_dir"
generate_image "$cmp_dir/generated.raw"
check_input generated "$cmp_dir/generated.raw" encodes
check_header_lie
check_input example-text "$root/examples/demo.txt" encodes
run_everywhere "$cmp_dir/example" out.raw -d "$root/examples/demo.prelink" out.raw
if same_everywhere "decode examples/demo.prelink" "$cmp_dir/example" out.raw &&
   cmp -s "$cmp_dir/example/host/out.raw" "$root/examples/demo.txt"; then
  pass "decode examples/demo.prelink" "equals examples/demo.txt everywhere"
else
  fail "decode examples/demo.prelink" "differs"
fi
n=0
while read -r elf; do
  n=$((n + 1))
  # EI_DATA: 1 for a little-endian file, 2 for a big-endian one.
  case "$(od -A n -t u1 -j 5 -N 1 "$elf" | tr -d ' ')" in
    1) order=LE ;;
    2) order=BE ;;
    *) order=unknown ;;
  esac
  check_input "elf-$n-$order-$(basename "$elf")" "$elf" encodes
done < <(elf_inputs)
[[ $n -gt 0 ]] || fail "encode ELF" "no ELF file found"
# Its stream takes two bytes, one more than the image: refused on every host.
printf 'x' >"$cmp_dir/one-byte.raw"
check_input one-byte "$cmp_dir/one-byte.raw" refused

print_summary
exit $failed
