#!/bin/sh
# What building translated code costs. A game-sized program through the whole
# translation: generated C (by big_program.py) cross-compiled into a PS-X
# EXE, translated without seeds (whole-image discovery) into 32 files; then
# that module and the demo's (the files the build translated) each built by
# the host's C compiler with the flags our build gives translated modules and
# by tcc, 8 files at a time, into one shared object. Prints the size, and for
# each build its wall time with the machine's load and the compilers' own CPU
# time (on a busy machine the wall time says more about the neighbours than
# about the build); kestravin-bench-translator then measures the translator
# alone on the EXE.
#
#   translate_big.sh BUILD_DIR SOURCE_DIR [FUNCTIONS]
set -e
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) n=${3:-1000}
out=$build/bench/big
lib=$src/guest/lib
cc=${CC:-cc}
tcc=${TCC:-tcc}
mkdir -p "$out"
rm -f "$out"/big_t.c* "$out"/*.o
python3 "$src/tests/bench/big_program.py" "$out/big.c" "$n"
mipsel-linux-gnu-gcc -march=r3000 -mfp32 -msoft-float -mno-abicalls -fno-pic -G0 -mno-gpopt -mno-llsc \
    -mno-check-zero-division -ffreestanding -nostdlib -fno-builtin -O2 -I"$lib" -static -no-pie -T "$lib/psx.ld" \
    -Wl,--no-warn-rwx-segments -Wl,--build-id=none "$lib/crt0.S" "$lib/libc.c" "$out/big.c" -o "$out/big.elf"
"$build/tools/translator/kestravin-game" --check-r3000 "$out/big.elf"
python3 "$src/tools/psxexe/psxexe_pack.py" "$out/big.elf" "$out/big.exe"
insns=$(mipsel-linux-gnu-size -A "$out/big.elf" | awk '$1 == ".text" { print $2 / 4 }')
: > "$out/none.seeds"

now() { date +%s.%N; }
t0=$(now)
"$build/tools/translator/kestravin-game" --exe "$out/big.exe" --seeds "$out/none.seeds" --split 32 -o "$out/big_t.c"
t1=$(now)
echo "translate/big: $insns instructions of text, translated in $(awk "BEGIN { printf \"%.1f\", $t1 - $t0 }") s;" \
     "$(head -1 "$out/big_t.c" | sed 's/.*: //')"

# The children's CPU time so far, from the shell's own `times` (run here, not
# in a subshell, whose children would be none).
children() { awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"; }

# build NAME gcc|tcc FILE...: the files compiled 8 at a time, each into its
# object under $out/NAME, and linked into $out/NAME.so; one line of figures.
build() {
    name=$1 comp=$cc flags="-O2 -fno-gcse -fPIC -w"
    [ "$2" = tcc ] && comp=$tcc flags=-O2
    shift 2
    rm -rf "${out:?}/$name"
    mkdir -p "$out/$name"
    # The load before the compilers start is the neighbours' alone.
    load0=$(cut -d' ' -f1 /proc/loadavg)
    times > "$out/times.0"
    t2=$(now)
    printf '%s\n' "$@" | xargs -P 8 -I{} sh -c "$comp $flags -I\"$src/runtime/core\" -c {} -o \"$out/$name/\$(basename {}).o\""
    "$comp" -shared -o "$out/$name.so" "$out/$name"/*.o
    t3=$(now)
    times > "$out/times.1"
    cpu=$(awk "BEGIN { printf \"%.0f\", $(children "$out/times.1") - $(children "$out/times.0") }")
    echo "translate/$name: $# files built by $comp $flags, 8 at a time, in" \
         "$(awk "BEGIN { printf \"%.0f\", $t3 - $t2 }") s at load $load0 before it and $(cut -d' ' -f1 /proc/loadavg)" \
         "after ($(nproc) cores); $cpu s of compiler CPU time, $(awk "BEGIN { printf \"%.0f\", $cpu / 8 }") s of wall" \
         "at best on 8 idle cores"
    rm -rf "${out:?}/$name"
}

big=$(ls "$out"/big_t.c "$out"/big_t.c.*.c)
demo=$(ls "$build"/guest/bin/demo.c "$build"/guest/bin/demo.c.*.c 2>/dev/null || true)
# shellcheck disable=SC2086
build big_gcc gcc $big
# shellcheck disable=SC2086
build big_tcc tcc $big
# shellcheck disable=SC2086
build demo_gcc gcc $demo
# shellcheck disable=SC2086
build demo_tcc tcc $demo
