#!/bin/sh
# SPDX-License-Identifier: MIT
# The list that ends make check: every test that was skipped, with its
# reason, from each tree's ctest-junit.xml (ctest --output-junit) and from
# the file where the checks outside ctest note theirs.
#   sh scripts/list-skips.sh SKIPS_FILE TREE...
#
# A GoogleTest case gives its reason after its "Skipped" line, a script
# after "SKIP: ". A tree without the file, or a missing SKIPS_FILE, adds
# nothing. Always exits 0: the list is for reading.
set -u

skips_file="$1"
shift

# One line per skipped case: "tree: name: reason".
skipped_in() {
  awk -v tree="$1" '
    function unescape(text) {
      gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text)
      gsub(/&quot;/, "\"", text); gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
      return text
    }
    function note(line) {
      if (collecting && (line == "" || line ~ /^\[  SKIPPED \]/)) {
        collecting = 0
      } else if (collecting) {
        reason = reason (reason == "" ? "" : "; ") line
      } else if (line ~ /: Skipped$/) {
        collecting = 1
      } else if (line ~ /^SKIP: /) {
        reason = reason (reason == "" ? "" : "; ") substr(line, 7)
      }
    }
    /<testcase / {
      name = $0
      sub(/.*<testcase name="/, "", name)
      sub(/".*/, "", name)
      name = unescape(name)
      sub(/  # GetParam\(\) = .*/, "", name)
      skipped = 0; output = 0; collecting = 0; reason = ""
    }
    /<skipped/ { skipped = 1 }
    /<system-out>/ { output = 1; sub(/.*<system-out>/, "") }
    output {
      line = $0
      if (line ~ /<\/system-out>/) {
        sub(/<\/system-out>.*/, "", line)
        output = 0
        if (line == "") next
      }
      note(unescape(line))
    }
    /<\/testcase>/ && skipped {
      print tree ": " name ": " (reason == "" ? "(no reason given)" : reason)
    }
  ' "$1/ctest-junit.xml"
}

list=$(
  for tree in "$@"; do
    [ -f "$tree/ctest-junit.xml" ] && skipped_in "$tree"
  done
  [ -f "$skips_file" ] && cat "$skips_file"
)
echo
if [ -z "$list" ]; then
  echo "=== skipped: none ==="
else
  echo "=== skipped: $(printf '%s\n' "$list" | wc -l) ==="
  printf '%s\n' "$list"
fi
exit 0
