#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# libkernpack's names: the shared object exports exactly the functions that
# kernpack.h declares, each in the version node of the version script and
# none else; the static archive defines no global name of its own but
# those and names in the namespace kernpack (weak instances of the C++
# runtime's templates aside), so a program that links it with others meets
# no foreign global symbol.
#
#   symbols_test.sh SHARED_OBJECT STATIC_ARCHIVE HEADER VERSION_SCRIPT
set -uo pipefail

shared=$1 archive=$2 header=$3 script=$4
# The toolchain's nm reads a cross build's objects.
nm=${NM:-nm}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The functions kernpack.h declares: a name before its parameter list at
# the start of a declaration, after its return type.
declared=$(sed -n 's/^[a-z_0-9 ]*[ *]\(kernpack_[a-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
listed=$(sed -n 's/^ *\(kernpack_[a-z0-9_]*\);$/\1/p' "$script" | sort -u)
exported=$("$nm" -D --defined-only "$shared" | awk '$2 != "A" { print $3 }' | sort -u)
node=$(sed -n 's/^\([A-Z0-9_]*\) {$/\1/p' "$script")

[ -n "$declared" ] || fail "no function found in $header"
[ "$declared" = "$listed" ] ||
    fail "the version script lists other names than kernpack.h declares: $(diff <(echo "$declared") <(echo "$listed") | tr '\n' ' ')"
want=$(sed "s/\$/@@$node/" <<<"$declared")
[ "$exported" = "$want" ] ||
    fail "the shared object exports other names: $(diff <(echo "$want") <(echo "$exported") | tr '\n' ' ')"

# Global definitions of the archive: strong ones must be ours (or the
# compiler's hidden PIC thunks of 32-bit x86, one per object, which never
# meet another's); weak ones ours or the C++ runtime's (std templates, the
# personality reference).
foreign=$("$nm" --defined-only --extern-only "$archive" 2>/dev/null | awk 'NF == 3 { print $2, $3 }' |
    while read -r kind name; do
        case $name in
        kernpack_* | _ZN8kernpack* | __x86.get_pc_thunk.*) continue ;;
        esac
        case $kind in
        [WwVv])
            case $name in
            _ZNSt* | _ZNKSt* | _ZSt* | _ZNSa* | _ZNKSa* | DW.ref.__gxx_personality_v0) continue ;;
            esac
            ;;
        esac
        echo "$kind $name"
    done)
[ -z "$foreign" ] || fail "the static archive defines foreign global names: $(tr '\n' ' ' <<<"$foreign")"
strong=$("$nm" --defined-only --extern-only "$archive" 2>/dev/null | awk 'NF == 3 && $2 ~ /[TDBR]/ && $3 ~ /^kernpack_/ { print $3 }' | sort -u)
[ "$strong" = "$declared" ] ||
    fail "the static archive's C names are not exactly kernpack.h's: $(diff <(echo "$declared") <(echo "$strong") | tr '\n' ' ')"

if [ "$failures" -eq 0 ]; then
    echo "ok: $(wc -l <<<"$declared") names, exported exactly; the archive defines nothing foreign"
fi
[ "$failures" -eq 0 ]
