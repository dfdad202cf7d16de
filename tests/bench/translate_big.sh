#!/bin/sh
# A game-sized program through the whole translation: generated C (by
# big_program.py) cross-compiled into a PS-X EXE, translated without seeds
# (whole-image discovery) into 32 files, and those built by the host's C
# compiler as one module, 8 files at a time. Prints the size and the times;
# kestravin-bench-translator then measures the translator alone on the EXE.
#
#   translate_big.sh BUILD_DIR SOURCE_DIR [FUNCTIONS]
set -e
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) n=${3:-1000}
out=$build/bench/big
lib=$src/guest/lib
cc=${CC:-cc}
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
# The compilers' own CPU time too: on a busy machine the wall time says
# more about the neighbours than about the build.
# The children's CPU time so far, from the shell's own `times` (run here, not
# in a subshell, whose children would be none).
children() { awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"; }
times > "$out/times.0"
# The load before the compilers start is the neighbours' alone.
load0=$(cut -d' ' -f1 /proc/loadavg)
# The flags our build gives translated modules (cmake/GuestToolchain.cmake).
ls "$out"/big_t.c "$out"/big_t.c.*.c | xargs -P 8 -I{} "$cc" -O2 -fno-gcse -fPIC -w -I"$src/runtime/core" -c {} -o {}.o
"$cc" -shared -o "$out/big.so" "$out"/*.o
t2=$(now)
times > "$out/times.1"
cpu=$(awk "BEGIN { printf \"%.0f\", $(children "$out/times.1") - $(children "$out/times.0") }")
echo "translate/big_build: $insns instructions of text; translated in $(awk "BEGIN { printf \"%.1f\", $t1 - $t0 }") s," \
     "built by $cc -O2 -fno-gcse, 8 files at a time, in $(awk "BEGIN { printf \"%.0f\", $t2 - $t1 }") s" \
     "at load $load0 before it and $(cut -d' ' -f1 /proc/loadavg) after ($(nproc) cores);" \
     "$cpu s of compiler CPU time, $(awk "BEGIN { printf \"%.0f\", $cpu / 8 }") s of wall at best on 8 idle cores;" \
     "$(head -1 "$out/big_t.c" | sed 's/.*: //')"
