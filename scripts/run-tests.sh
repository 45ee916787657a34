#!/bin/sh
# Sets up, builds and runs the whole test suite: a normal build, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer. Every test runs inside a private
# network namespace.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" build -DKX_WERROR=ON
"$top/scripts/netns.sh" ctest --test-dir "$top/build" --output-on-failure -j "$(nproc)" --timeout 600
"$top/scripts/build.sh" build-asan -DKX_WERROR=ON -DKX_SANITIZE=ON -DKX_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
# EPICS base is built without frame pointers: only the slow unwinder reaches
# through its frames to the code that made a block, which the leak suppressions
# of base's own blocks (scripts/lsan.supp) match on.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$top/scripts/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$top/scripts/netns.sh" ctest --test-dir "$top/build-asan" --output-on-failure -j "$(nproc)" --timeout 900
