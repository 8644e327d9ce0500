#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz, clang) and runs each one for
# SECONDS_EACH seconds (default 60), starting from its committed seeds in
# tests/fuzz/corpus/<target>. Inputs found on the way are kept in
# build/fuzz/corpus/<target>; an input that fails is left in
# build/fuzz/artifacts. Prints executions and coverage per target.
#
# font_load keeps every font that loads (fonts have no release entry point),
# so runs longer than FORK_AFTER seconds use libFuzzer's fork mode for it,
# whose workers start afresh every few minutes.
#
#   tests/fuzz/run-fuzz.sh [SECONDS_EACH]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$ROOT"
SECONDS_EACH=${1:-60}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
TARGETS=(render_trace text_tables evidence_utf8 evidence_record replay_paths sprite_load font_load audio_load)
FORK_AFTER=60

mkdir -p build
[ -f build/fuzz/CMakeCache.txt ] || cmake --preset fuzz >build/fuzz.log 2>&1 || { tail -n 40 build/fuzz.log; exit 1; }
if ! cmake --build --preset fuzz -j "$JOBS" >>build/fuzz.log 2>&1; then
  tail -n 40 build/fuzz.log
  exit 1
fi

failed=0
for t in "${TARGETS[@]}"; do
  corpus=build/fuzz/corpus/$t
  log=build/fuzz/$t.log
  mkdir -p "$corpus" build/fuzz/artifacts
  mode=()
  supp=()
  [ "$t" = audio_load ] && supp=(env LSAN_OPTIONS="suppressions=$ROOT/tests/fuzz/lsan-audio.supp")
  [ "$t" = font_load ] && [ "$SECONDS_EACH" -gt "$FORK_AFTER" ] && mode=(-fork=1)
  # Its subcommands report malformed input on standard error, once per input.
  [ "$t" = evidence_record ] && mode=(-close_fd_mask=2)
  if "${supp[@]}" build/fuzz/bin/fuzz_$t "${mode[@]}" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=30 \
       -rss_limit_mb=3072 -artifact_prefix="build/fuzz/artifacts/$t-" \
       "$corpus" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
    edges=$(sed -n 's/^INFO: Loaded [0-9]* modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | head -n 1)
    echo "fuzz $t: ${execs:-?} executions in ${SECONDS_EACH}s, coverage ${cov:-?} of ${edges:-?} instrumented edges, ${ft:-?} features, corpus ${corp:-?} inputs"
  else
    echo "fuzz $t: FAILED (log: $log)"
    grep -v '^#[0-9]' "$log" | tail -n 40
    failed=1
  fi
done
exit $failed
