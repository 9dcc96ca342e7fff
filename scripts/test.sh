#!/usr/bin/env bash
# Installs what is needed, builds Debug with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors), builds the programs in Release (warnings are errors) and runs every test;
# then builds the engine's tests with ThreadSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QUILLON_TEST_BUILD_DIR:-build/test}
jobs=${QUILLON_JOBS:-$(nproc)}
# The sanitizer builds link their libraries shared: a hundred and more test programs each holding a
# static copy of the client would take several gigabytes and much of the build's time to link.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_WERROR=ON -DQUILLON_SANITIZE=ON \
  -DQUILLON_SHARED_LIBS=ON -DQUILLON_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

# The shipped programs and their libraries must also build warning-free with optimisation on,
# where the compiler sees (and warns about) more than in a debug build. Build only, no tests.
release=${QUILLON_RELEASE_BUILD_DIR:-build/release-check}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_WERROR=ON -DQUILLON_TESTS=OFF \
  -DQUILLON_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$release" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

# The engine's threads under ThreadSanitizer: only the engine's tests and what they need.
tsan_build=${QUILLON_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_WERROR=ON -DQUILLON_TSAN=ON \
  -DQUILLON_SHARED_LIBS=ON -DQUILLON_BENCH=OFF >/dev/null
tsan_targets=()
for area in kestrin host services; do
  for f in tests/$area/*_test.cpp; do tsan_targets+=("${area}_$(basename "$f" .cpp)"); done
done
cmake --build "$tsan_build" -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp} \
  ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" -L "kestrin|host|services"

