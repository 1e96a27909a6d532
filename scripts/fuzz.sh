#!/usr/bin/env bash
# Builds the fuzz targets in fuzz/ with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each for SECONDS (default 20) from its
# seed corpus. Any crash, sanitizer report or leak fails the run; the number
# of inputs each target ran is printed.
set -euo pipefail
seconds=${1:-20}
cd "$(dirname "$0")/.."
cxx=${FUZZ_CXX:-clang++}
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -I. -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -fno-omit-frame-pointer)

# target and the sources it needs besides its own: the parser targets build
# only the parsers, the proc tree the counter source and what it reads through
procfs=(hw/perf_counters_linux.cc hw/procfs_files.cc hw/procfs_text.cc
        hw/drm_client_scanner.cc hw/drm_engine_types.cc)
declare -A sources=(
  [scoring_weights]="core/scoring_weights.cc"
  [proc_stat]="hw/procfs_text.cc"
  [drm_fdinfo]="hw/procfs_text.cc"
  [proc_tree]="${procfs[*]} hw/pdh_utilization_source.cc"
)
targets=(scoring_weights proc_stat drm_fdinfo proc_tree)

for t in "${targets[@]}"; do
  # shellcheck disable=SC2086
  "$cxx" "${flags[@]}" -o "$out/${t}_fuzzer" "fuzz/${t}_fuzzer.cc" ${sources[$t]}
done

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"  # what the run learns; the seeds stay untouched
  mkdir -p "$corpus"
  log="$out/$t.log"
  if ! "$out/${t}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      -max_len=4096 -timeout=10 -artifact_prefix="$out/$t-" \
      "$corpus" "fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $t failed; the input is in $out/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz $t: $runs inputs in ${seconds} s, no findings"
done
