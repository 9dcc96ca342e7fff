#!/usr/bin/env bash
# Installs what is needed, builds the programs a user runs (Release) and starts the client as a
# user sees it. Only the client, its engine and the launcher page are built, with what they need
# (the libraries, the compiled shaders): not the tests or the benchmarks, which `bash scripts/test.sh`
# builds (or `cmake --build build/release` builds in this tree).
# The client needs a display for its window; on a machine without one this says so and runs the
# engine round-trip mode instead, which starts orvane-engine, times messages through its pipes and
# ends with one line saying the figures and where its log is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QUILLON_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The client depends on its engine and its page, so naming both is what it needs; the engine is
# named too, so a tree configured without the client still gets it.
cmake --build "$build" -j "${QUILLON_JOBS:-$(nproc)}" --target Quillon orvane-engine
"$build/bin/engine/orvane-engine" --version
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/bin/Quillon"
fi
echo "No display: running the engine round trip (Quillon --enginetest) instead of the client."
exec "$build/bin/Quillon" --enginetest
