#!/bin/sh
# The R3000A check must fail on ELF and name exactly the expected words (the
# lines without their file and address prefix).
#
#   check_refused.sh KESTRAVIN_GAME ELF EXPECTED
set -u
kgame=$1 elf=$2 expected=$3
got=$("$kgame" --check-r3000 "$elf" 2>&1)
rc=$?
[ "$rc" -eq 1 ] || { echo "exit $rc, expected 1"; echo "$got"; exit 1; }
echo "$got" | sed 's/^.*: 0x[0-9A-F]\{8\}: //' | diff "$expected" - || exit 1
echo "refused exactly the expected words"
