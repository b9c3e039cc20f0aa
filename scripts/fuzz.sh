#!/usr/bin/env bash
# Fuzzes every reader of outside input.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   builds the fuzz preset (clang 19, ASan, UBSan) and
#                                           runs each target (default: all) for SECONDS (60)
#   scripts/fuzz.sh --write-seeds           writes the seed corpus again with the system's writers
#
# Each target grows its own corpus in build/fuzz/work/<target>/corpus, starting from the committed
# seeds in tests/fuzz/seeds/<target>, with the dictionary tests/fuzz/dictionaries/<target>.dict
# when there is one. Per target it prints the runs, the coverage gained and the crashes with the
# path of each reproducer (run it with the target to see the failure again). Exits non-zero when
# any target crashed. Targets run one after another; FUZZ_JOBS=N runs N at once.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${1:-}" = --write-seeds ]; then
  cmake --preset default >/dev/null && cmake --build --preset default --target fuzz_seed_writer \
    >/dev/null || exit 1
  exec build/default/tests/fuzz/fuzz_seed_writer --gtest_also_run_disabled_tests \
    --gtest_filter='*DISABLED_*'
fi

seconds=${1:-60}
shift || true
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...] | --write-seeds" >&2; exit 2 ;; esac
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in tests/fuzz/*_fuzzer.cc; do
    name=$(basename "$source" _fuzzer.cc)
    targets+=("$name")
  done
fi
command -v clang++-19 >/dev/null || { echo "clang-19 is missing: run scripts/install-deps.sh --test" >&2; exit 2; }

cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz --target "${targets[@]/%/_fuzzer}" -j"$(nproc)" >/dev/null || {
  echo "the fuzz build failed: cmake --build --preset fuzz shows why" >&2
  exit 1
}

work=build/fuzz/work
run_target() {
  local name=$1 folder=$work/$1
  rm -rf "$folder/crashes"  # reproducers of this run only
  mkdir -p "$folder/corpus" "$folder/crashes"
  local dictionary=()
  [ -f "tests/fuzz/dictionaries/$name.dict" ] && dictionary=(-dict="tests/fuzz/dictionaries/$name.dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "build/fuzz/tests/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=4096 -print_final_stats=1 -use_value_profile=1 -artifact_prefix="$folder/crashes/" \
    "${dictionary[@]}" "$folder/corpus" "tests/fuzz/seeds/$name" >"$folder/log" 2>&1
}

pids=()
for name in "${targets[@]}"; do
  run_target "$name" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "${FUZZ_JOBS:-1}" ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
wait

status=0
for name in "${targets[@]}"; do
  folder=$work/$name
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$folder/log" | tail -n 1)
  first=$(grep -m 1 -o 'INITED cov: [0-9]*' "$folder/log" | grep -o '[0-9]*$')
  last=$(grep -o ' cov: [0-9]*' "$folder/log" | tail -n 1 | grep -o '[0-9]*$')
  crashes=$(find "$folder/crashes" -type f | sort)
  count=$(printf '%s' "$crashes" | grep -c . || true)
  echo "$name: ${runs:-0} runs, coverage ${first:-0} -> ${last:-0} (+$(( ${last:-0} - ${first:-0} ))), $count crashes"
  if [ "$count" -gt 0 ]; then
    status=1
    printf '  reproducer: %s\n' $crashes
    echo "  log: $folder/log"
  fi
done
exit $status
