#!/usr/bin/env bash
# Reliability checks beyond the ordinary suite (scripts/test.sh runs this
# after it):
#   1. the whole C++ suite built with AddressSanitizer + UBSan, leaks checked
#      (build-asan/); then the suites that use the library's worker threads
#      under ThreadSanitizer (build-tsan/);
#   2. each libFuzzer harness (build-fuzz/, clang): first its committed seed
#      corpus and regression inputs, then fresh inputs for FUZZ_SECONDS
#      seconds (default 60), three harnesses at a time (two on fewer than six cores);
#   3. the R tests (the bare library through dyn.load, and the R package's
#      testthat suite) under valgrind's memcheck: any memory error, or a block
#      the library definitely loses, fails (tests/host/valgrind_R.sh). It
#      needs only build/ and runs beside steps 1 and 2 (its own R processes,
#      its own temporary directory); its log is shown when it ends.
# Each step prints PASS or FAIL; the script exits nonzero if any failed.
# Expects build/libblocklasso.so from scripts/build.sh.
set -uo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
JOBS="$(nproc)"
[ "$JOBS" -le 8 ] || JOBS=8
# Harnesses fuzzed at a time: each is one process.
FUZZ_AT_ONCE=2
[ "$(nproc)" -lt 6 ] || FUZZ_AT_ONCE=3
failed=()

step() { echo; echo "== reliability: $1"; }
pass() { echo "PASS: $1"; }
fail() { echo "FAIL: $1"; failed+=("$1"); }
seconds_since() { echo $(( $(date +%s) - $1 )); }

# 3, started first: valgrind beside the rest ---------------------------------
valgrind_log="$(mktemp)"
valgrind_t0=$(date +%s)
bash tests/host/valgrind_R.sh . build/libblocklasso.so >"$valgrind_log" 2>&1 &
valgrind_pid=$!

# 1. Sanitizers -------------------------------------------------------------
step "C++ suite under AddressSanitizer + UBSan"
t0=$(date +%s)
if cmake -S . -B build-asan -DBLOCKLASSO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
   cmake --build build-asan -j "$JOBS" >build-asan/build.log 2>&1 &&
   ctest --test-dir build-asan --output-on-failure -j "$JOBS"; then
  pass "sanitizer suite ($(seconds_since "$t0") s)"
else
  tail -n 40 build-asan/build.log 2>/dev/null
  fail "sanitizer suite"
fi

# 1b. ThreadSanitizer ------------------------------------------------------
# Only the suites that run the library's worker threads.
step "threaded suites under ThreadSanitizer"
t0=$(date +%s)
TSAN_SUITES=(test_threads test_load test_path_threads test_solver_threads)
declare -A TSAN_FILTER=([test_load]='*Threads*')
if cmake -S . -B build-tsan -DBLOCKLASSO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
   cmake --build build-tsan -j "$JOBS" --target "${TSAN_SUITES[@]}" >build-tsan/build.log 2>&1; then
  tsan_ok=1
  for suite in "${TSAN_SUITES[@]}"; do
    # Reports go to files of their own: some tests capture standard error.
    rm -f build-tsan/report-"$suite".*
    TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 log_path=$PWD/build-tsan/report-$suite" \
        "build-tsan/tests/$suite" --gtest_filter="${TSAN_FILTER[$suite]:-*}" \
        >"build-tsan/$suite.log" 2>&1 ||
      { tail -n 20 "build-tsan/$suite.log"; cat build-tsan/report-"$suite".* 2>/dev/null | head -n 60
        tsan_ok=0; }
  done
  [ "$tsan_ok" -eq 1 ] && pass "ThreadSanitizer suites ($(seconds_since "$t0") s)" ||
    fail "ThreadSanitizer suites"
else
  tail -n 40 build-tsan/build.log 2>/dev/null
  fail "ThreadSanitizer build"
fi

# 2. Fuzzing ----------------------------------------------------------------
step "libFuzzer harnesses, ${FUZZ_SECONDS} s each, ${FUZZ_AT_ONCE} at a time"
t0=$(date +%s)
if cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DBLOCKLASSO_FUZZ=ON \
         -DBLOCKLASSO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
   cmake --build build-fuzz -j "$JOBS" >build-fuzz/build.log 2>&1; then
  mkdir -p build-fuzz/logs build-fuzz/artifacts
  # One harness: replay what is committed, then fuzz from it. New inputs go
  # to build-fuzz/work/, never into the committed corpus.
  run_harness() {
    local exe="$1" name inputs log work
    name="$(basename "$exe")"; name="${name#fuzz_}"
    inputs="${name%_portable}"  # a _portable build shares its harness's inputs
    log="build-fuzz/logs/$name.log"; work="build-fuzz/work/$name"
    mkdir -p "$work" "fuzz/regressions/$inputs" "fuzz/corpus/$inputs"
    "$exe" -runs=0 -close_fd_mask=3 -artifact_prefix="build-fuzz/artifacts/$name-" \
        "fuzz/corpus/$inputs" "fuzz/regressions/$inputs" >"$log" 2>&1 &&
    "$exe" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name-" \
        "$work" "fuzz/corpus/$inputs" "fuzz/regressions/$inputs" >>"$log" 2>&1
  }
  harnesses=(build-fuzz/fuzz/fuzz_*)
  pids=(); names=()
  for exe in "${harnesses[@]}"; do
    [ -x "$exe" ] || continue
    run_harness "$exe" & pids+=($!); names+=("$(basename "$exe")")
    if [ "${#pids[@]}" -ge "$FUZZ_AT_ONCE" ]; then
      wait "${pids[0]}"; rc=$?
      [ $rc -eq 0 ] && pass "${names[0]}" || { tail -n 30 "build-fuzz/logs/${names[0]#fuzz_}.log"; fail "${names[0]}"; }
      pids=("${pids[@]:1}"); names=("${names[@]:1}")
    fi
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}"; rc=$?
    [ $rc -eq 0 ] && pass "${names[$i]}" || { tail -n 30 "build-fuzz/logs/${names[$i]#fuzz_}.log"; fail "${names[$i]}"; }
  done
  for log in build-fuzz/logs/*.log; do
    echo "  $(basename "$log" .log): $(grep -E '^stat::number_of_executed_units' "$log" | tail -n 1)"
  done
  echo "  fuzzing took $(seconds_since "$t0") s; findings, if any, in build-fuzz/artifacts/"
else
  tail -n 40 build-fuzz/build.log 2>/dev/null
  fail "fuzz build"
fi

# 3. valgrind ---------------------------------------------------------------
step "R tests under valgrind memcheck (started with step 1)"
if wait "$valgrind_pid"; then
  cat "$valgrind_log"
  pass "R tests under valgrind ($(seconds_since "$valgrind_t0") s)"
else
  cat "$valgrind_log"
  fail "R tests under valgrind"
fi
rm -f "$valgrind_log"

echo
if [ "${#failed[@]}" -gt 0 ]; then
  echo "reliability: FAILED: ${failed[*]}"
  exit 1
fi
echo "reliability: all checks passed"
