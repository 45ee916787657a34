#!/bin/sh
# Sets up, builds and runs the whole test suite: a normal build, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer, then one with ThreadSanitizer.
# Every test runs inside a private network namespace.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" build -DKX_WERROR=ON
"$top/scripts/netns.sh" ctest --test-dir "$top/build" --output-on-failure -j "$(nproc)" --timeout 600
"$top/scripts/build.sh" build-asan -DKX_WERROR=ON -DKX_SANITIZE=ON -DKX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# EPICS base is built without frame pointers: only the slow unwinder reaches
# through its frames to the code that made a block, which the leak suppressions
# of base's own blocks (tests/sanitizers/lsan.supp) match on.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$top/tests/sanitizers/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$top/scripts/netns.sh" ctest --test-dir "$top/build-asan" --output-on-failure -j "$(nproc)" --timeout 900
# ThreadSanitizer: any report fails the test that made it. The suppressions cover
# only races inside GLib and aravis. setarch -R: without address randomisation
# ThreadSanitizer's fixed memory layout also fits kernels with more random bits.
"$top/scripts/build.sh" build-tsan -DKX_WERROR=ON -DKX_TSAN=ON -DKX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS="suppressions=$top/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
  setarch "$(uname -m)" -R \
  "$top/scripts/netns.sh" ctest --test-dir "$top/build-tsan" --output-on-failure -j "$(nproc)" --timeout 900
# libFuzzer targets, built with clang: frame conversion of crafted buffers and the
# "GC_" name grammar, each for a bounded time from the seed corpus in tests/fuzz.
# Everything else is built there too (tests and benchmarks, not run), so that
# clang's warnings, which differ from gcc's, fail the pipeline as well.
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$top/build-fuzz" -DKX_WERROR=ON -DKX_FUZZ=ON -DKX_SANITIZE=ON \
  -DKX_BUILD_TESTS=ON -DKX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build-fuzz" -j "$(nproc)"
"$top/scripts/netns.sh" ctest --test-dir "$top/build-fuzz" -L fuzz --output-on-failure -j "$(nproc)"
