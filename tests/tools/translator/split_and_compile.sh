#!/bin/sh
# Translates a program whole and split over N files (after a run with more
# files, whose extra files must go), and checks that exactly N+1 files come
# out, that together they define the same functions as the whole module, each
# once, that no file of functions is empty, that the split is deterministic,
# and that every file compiles with gcc with every warning an error and
# silently with tcc, all of them into one shared object.
#
#   split_and_compile.sh OUTDIR INCLUDE_DIR GCC TCC N TRANSLATOR [translator arguments]
set -eu
out=$1 inc=$2 gcc=$3 tcc=$4 n=$5
shift 5
rm -rf "$out"
mkdir -p "$out"

"$@" -o "$out/whole.c"
"$@" --split $((n + 2)) -o "$out/split.c"
"$@" --split "$n" -o "$out/again.c"
"$@" --split "$n" -o "$out/split.c"

parts=""
k=0
while [ "$k" -lt "$n" ]; do
    parts="$parts $out/split.c.$k.c"
    cmp "$out/split.c.$k.c" "$out/again.c.$k.c"
    k=$((k + 1))
done
cmp "$out/split.c" "$out/again.c"
have=$(ls "$out" | grep '^split\.c' | sort | tr '\n' ' ')
want=$(for f in "$out/split.c" $parts; do basename "$f"; done | sort | tr '\n' ' ')
[ "$have" = "$want" ] || { echo "files: $have; expected: $want"; exit 1; }

# Definitions, not prototypes: a name with its parameter list and no ';'.
defs() { grep -h -E '^void [A-Za-z0-9_]+\(CPUState\* ctx\)( \{.*)?$' "$@" | sed 's/(.*//' | sort; }
defs "$out/whole.c" >"$out/whole.defs"
defs "$out/split.c" $parts >"$out/split.defs"
cmp "$out/whole.defs" "$out/split.defs" || { echo "the split defines other functions than the whole module"; exit 1; }
for p in $parts; do
    [ -n "$(defs "$p")" ] || { echo "$p defines no function"; exit 1; }
done

flags="-std=c11 -O2 -Wall -Wextra -Wno-unused-label -Wno-unused-function -Werror -I$inc"
objs=""
for f in "$out/split.c" $parts; do
    $gcc $flags -fPIC -c "$f" -o "$f.o"
    objs="$objs $f.o"
done
$gcc -shared $objs -o "$out/split.gcc.so"
msg=$($tcc -I"$inc" -shared "$out/split.c" $parts -o "$out/split.tcc.so" 2>&1) || { echo "tcc failed: $msg"; exit 1; }
[ -z "$msg" ] || { echo "tcc printed: $msg"; exit 1; }
echo "split over $n files: the same functions, compiled cleanly by gcc and tcc"
