#!/bin/sh
# Translates a guest ELF twice (the two outputs must be byte-identical) and
# compiles the translation with gcc, as an object and as a shared object with
# every warning an error, and with tcc, which must print nothing. Only the
# func_ functions and the module's init may be global symbols.
#
#   translate_and_compile.sh KESTRAVIN_GAME ELF OUTDIR INCLUDE_DIR GCC TCC [translator options]
set -eu
kgame=$1 elf=$2 out=$3 inc=$4 gcc=$5 tcc=$6
shift 6
name=$(basename "$elf" .elf)
mkdir -p "$out"
c="$out/$name.c"

"$kgame" "$@" "$elf" -o "$c"
"$kgame" "$elf" -o "$out/$name.again.c"
cmp "$c" "$out/$name.again.c"

flags="-std=c11 -O2 -Wall -Wextra -Wno-unused-label -Wno-unused-function -Werror -I$inc"
$gcc $flags -c "$c" -o "$out/$name.o"
$gcc $flags -shared -fPIC "$c" -o "$out/$name.so"
for mode in "-c -o $out/$name.tcc.o" "-shared -o $out/$name.tcc.so"; do
    msg=$($tcc -I"$inc" $mode "$c" 2>&1) || { echo "tcc failed: $msg"; exit 1; }
    [ -z "$msg" ] || { echo "tcc printed: $msg"; exit 1; }
done

extra=$(nm -g --defined-only "$out/$name.o" | awk '{print $3}' | grep -v -E '^(func_[0-9A-F]{8}(_body)?|psx_game_module_init)$' || true)
[ -z "$extra" ] || { echo "global beyond the functions, their bodies and psx_game_module_init: $extra"; exit 1; }
echo "$name: translated deterministically, compiled cleanly by gcc and tcc"
