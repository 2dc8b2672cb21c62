#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, all at once: FUZZ_SECONDS each (60 unless
# set). With clang 16 they are libFuzzer programs (preset "fuzz", build-fuzz/); without
# it the corpus runners of the sanitizer build (scripts/sanitize.sh) try a fixed-seed
# run of mutations instead. An input that makes a target fail is kept in
# fuzz/corpus/<target>/, where the replay test of every build runs it from then on:
# commit it with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
targets=(request store journal asset_path manifest)
logs=$(mktemp -d)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if command -v clang++-16 >/dev/null 2>&1; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target vt_fuzz_targets -j"$(nproc)"
  run_target() {
    local target=$1 work
    work=$(mktemp -d)
    cp fuzz/corpus/"$target"/* "$work"/
    build-fuzz/fuzz/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix=fuzz/corpus/"$target"/found- \
      "$work" >"$logs/$target.log" 2>&1
  }
else
  echo "clang++-16 not found: fixed-seed mutations of the corpus instead of libFuzzer"
  [ -d build-asan ] || bash scripts/sanitize.sh
  cmake --build build-asan --target vt_fuzz_targets
  run_target() {
    local target=$1
    timeout $((seconds * 3)) build-asan/fuzz/vt_fuzz_replay_"$target" --mutations 50000 \
      --keep-failing fuzz/corpus/"$target"/found-runner "fuzz/corpus/$target" \
      >"$logs/$target.log" 2>&1
  }
fi

pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz target ${targets[$i]} failed; the input is kept in fuzz/corpus/${targets[$i]}/:"
    tail -n 60 "$logs/${targets[$i]}.log"
    # On a CI machine the folder is thrown away: the input is printed so it can be kept.
    for found in fuzz/corpus/"${targets[$i]}"/found-*; do
      [ -f "$found" ] || continue
      echo "$found (base64, first 64 KiB):"
      head -c 65536 "$found" | base64 -w 0
      echo
    done
    failed=1
  else
    echo "fuzz target ${targets[$i]}: $(grep -E 'stat::number_of_executed_units|mutations ran' "$logs/${targets[$i]}.log" | tail -n 1)"
  fi
done
rm -rf "$logs"
exit "$failed"
