#!/usr/bin/env bash
# make fuzz: builds the fuzz targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build folder, runs every target
# for FUZZ_SECONDS (default 60) at once, FUZZ_JOBS (default: the cores) at a
# time, and prints each target's executions, coverage and findings. A
# crash, a hang of 5 s or an allocation above 2 GiB is a finding; its input
# is kept in <build>/fuzz/<target>/artifacts and the run fails.
#
# Seeds come from tests/fuzz/corpus/<target> and the reproducers of mended
# crashes from tests/fuzz/crashes/<target>; what a run discovers goes to
# <build>/fuzz/<target>/corpus, which later runs start from.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD:-$src/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
fuzz_src=$src/tests/fuzz

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DKV_FUZZ=ON -DKV_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target kv_fuzzers -j "$jobs"

targets=()
for f in "$fuzz_src"/corpus/*/; do
  targets+=("$(basename "$f")")
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 out=$build/fuzz/$1
  rm -rf "$out/artifacts"
  mkdir -p "$out/corpus" "$out/artifacts"
  local dict=()
  [ -f "$fuzz_src/dict/$t.dict" ] && dict=(-dict="$fuzz_src/dict/$t.dict")
  case $t in game_toml|settings_toml|bios_profile) dict=(-dict="$fuzz_src/dict/toml.dict") ;; esac
  # Inputs may grow to 4 KiB past the largest seed, so that small seeds
  # still leave room to explore.
  local largest
  largest=$(find "$fuzz_src/corpus/$t" -type f -printf '%s\n' | sort -n | tail -1)
  local status=0
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
    -malloc_limit_mb=2048 -print_final_stats=1 -max_len=$((largest + 4096)) "${dict[@]}" -artifact_prefix="$out/artifacts/" \
    "$out/corpus" "$fuzz_src/corpus/$t" $( [ -d "$fuzz_src/crashes/$t" ] && echo "$fuzz_src/crashes/$t" ) \
    >"$out/log" 2>&1 || status=$?
  echo "$status" >"$out/status"
}

pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$t" &
  pids+=($!)
done
wait "${pids[@]}" || true

failed=0
printf '%-14s %12s %8s %8s %8s  %s\n' target executions coverage features corpus findings
for t in "${targets[@]}"; do
  out=$build/fuzz/$t
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/log" | awk '{print $2}' | tail -1)
  last=$(grep -E '^#[0-9]+' "$out/log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  findings=$(cd "$out/artifacts" && ls | tr '\n' ' ')
  status=$(cat "$out/status")
  if [ "$status" != 0 ] || [ -n "$findings" ]; then
    failed=1
    [ -z "$findings" ] && findings="exit status $status (see $out/log)"
  else
    findings=none
  fi
  printf '%-14s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$findings"
done
if [ "$failed" != 0 ]; then
  echo "make fuzz: findings above; each target's log is $build/fuzz/<target>/log" >&2
  exit 1
fi
