#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kernpack's layers include only downwards, and the three that other
# programs get as libkernpack neither print, nor end the process, nor touch
# a file:
#   cli        -> io, include (the program reaches the codec and the
#                 container only through the public calls)
#   io         -> nothing of ours
#   api        -> container, codec, include
#   container  -> codec
#   codec      -> nothing of ours (codec/parallel is part of the codec)
#   include    -> nothing of ours (kernpack.h.in, the public C interface,
#                 configured into kernpack.h)
#
#   layers_test.sh SOURCE_DIR
set -uo pipefail

top=$1/kernpack
declare -A may_include=(
    [include]="include"
    [codec]="codec"
    [container]="codec container"
    [api]="include codec container api"
    [io]="io"
    [cli]="include io cli"
)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The layer of every header, by its name: includes are written bare. A
# configured header counts by the name it is configured to.
declare -A layer_of
while IFS= read -r header; do
    name=${header##*/}
    name=${name%.in}
    [ -n "${layer_of[$name]:-}" ] && fail "two headers named $name"
    rel=${header#"$top"/}
    layer_of[$name]=${rel%%/*}
done < <(find "$top" -name '*.h' -o -name '*.h.in')

for layer in "${!may_include[@]}"; do
    while IFS= read -r file; do
        while IFS= read -r name; do
            target=${layer_of[$name]:-}
            if [ -z "$target" ]; then
                fail "${file#"$top"/} includes \"$name\", which is no header of kernpack/"
            elif [[ " ${may_include[$layer]} " != *" $target "* ]]; then
                fail "${file#"$top"/} ($layer) includes $target/$name"
            fi
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
    done < <(find "$top/$layer" -name '*.h' -o -name '*.cpp')
done

quiet='\b(printf|fprintf|puts|fputs|fputc|putchar|perror|exit|_exit|abort)[[:space:]]*\(|std::(cout|cerr|clog)'
comment='^[^:]+:[0-9]+:[[:space:]]*(//|/?\*)'
for layer in include codec container api; do
    found=$(grep -rnE "$quiet" "$top/$layer" --include='*.h' --include='*.cpp' | grep -vE "$comment")
    if [ -n "$found" ]; then
        fail "$layer prints or ends the process:"
        echo "$found"
    fi
done

files='\b(fopen|freopen|open|openat|creat|mmap|unlink|unlinkat|rename|renameat)[[:space:]]*\('
for layer in include codec container api; do
    found=$(grep -rnE "$files" "$top/$layer" --include='*.h' --include='*.cpp' | grep -vE "$comment")
    if [ -n "$found" ]; then
        fail "$layer touches a file:"
        echo "$found"
    fi
done

if [ "$failures" -eq 0 ]; then
    echo "ok: kernpack's layers include only downwards; codec, container and api are quiet and touch no file"
fi
[ "$failures" -eq 0 ]
