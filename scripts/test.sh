#!/usr/bin/env bash
# Installs what is needed, builds Debug with AddressSanitizer and UndefinedBehaviorSanitizer (clang,
# warnings are errors) and the programs in Release (g++, warnings are errors), and runs every test;
# then builds the engine's tests with ThreadSanitizer (clang) and runs them. The tests run in a
# network namespace of their own with only loopback (scripts/offline.sh), which also fails the run
# when a test tried to reach an address off this machine. Each step ends with a line giving its
# wall time and the processor time it took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${QUILLON_JOBS:-$(nproc)}
TIMEFORMAT='test.sh: %R s wall, %U s user + %S s system'

step() {
  echo "test.sh: $1"
  shift
  time "$@"
}

# Two compilers see different faults: clang builds the trees whose tests run (it also compiles
# about twice as fast), g++ builds the shipped programs as they ship, with optimisation on, where it
# sees (and warns about) more than in a debug build. lld links the many test programs quickly.
# Line tables are all the sanitizers' reports need, and full debug information would make every
# object and link several times larger.
# Each test program is one ctest entry: starting a sanitizer program costs about a second of
# processor time. (-O1 would halve a few picture-heavy tests but doubles the build's processor time.)
clang_tree=(-G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILLON_WERROR=ON
  "-DCMAKE_C_FLAGS_DEBUG=-gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only"
  -DQUILLON_CTEST_PER_PROGRAM=ON -DQUILLON_SHARED_LIBS=ON -DQUILLON_BENCH=OFF -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)

# The sanitizer builds link their libraries shared: a hundred and more test programs each holding a
# static copy of the client would take several gigabytes and much of the build's time to link.
build=${QUILLON_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" "${clang_tree[@]}" -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON >/dev/null
step "sanitizer build ($build)" cmake --build "$build" -j "$jobs"

release=${QUILLON_RELEASE_BUILD_DIR:-build/release-check}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Every target but the test programs: the shipped programs, and the fuzz replays and benchmarks,
# which no other tree builds with g++ and which would otherwise stop building unseen.
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_WERROR=ON -DQUILLON_TESTS=ON \
  -DQUILLON_BENCH=ON "${launcher[@]}" >/dev/null
release_targets=()
while read -r folder; do release_targets+=("$folder/all"); done < <(
  ninja -C "$release" -t targets all | sed -n 's|^\([^ /]*\(/[^ /]*\)\?\)/all: phony$|\1|p' | grep -v '^tests')
step "release build ($release)" cmake --build "$release" -j "$jobs" --target "${release_targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Much of their time the programs wait on their browsers, X servers, loopback peers and clocks
# (two cores, one program a core: 1660 processor-seconds in 1421 s; three at once still left a
# quarter of the cores' time idle), so twice as many run as there are cores: the tests are made to
# pass at that load with a busy loop on every core beside them.
step "sanitizer tests" bash scripts/offline.sh ctest --test-dir "$build" --output-on-failure \
  -j "$((jobs * 2))" "$@"

# The engine's threads under ThreadSanitizer: only the engine's tests and what they need.
tsan_build=${QUILLON_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$tsan_build" "${clang_tree[@]}" -DCMAKE_BUILD_TYPE=Debug -DQUILLON_TSAN=ON >/dev/null
tsan_targets=()
for area in kestrin host services; do
  for f in tests/$area/*_test.cpp; do tsan_targets+=("${area}_$(basename "$f" .cpp)"); done
done
step "thread sanitizer build ($tsan_build)" cmake --build "$tsan_build" -j "$jobs" --target "${tsan_targets[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
# These programs mostly wait on their loopback peers (a two-core run used 81 processor-seconds in
# 211 s), so twice as many run at once as there are cores.
step "thread sanitizer tests" bash scripts/offline.sh ctest --test-dir "$tsan_build" --output-on-failure -j "$((jobs * 2))" \
  -L "kestrin|host|services"
