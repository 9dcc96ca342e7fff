#!/usr/bin/env bash
# Installs what is needed, builds everything (Release) and starts the client as a user sees it.
# The client needs a display for its window; on a machine without one this says so and runs the
# engine round-trip mode instead, which starts orvane-engine, times messages through its pipes and
# writes the figures to enginetest.log in the client's data folder ($XDG_CONFIG_HOME/Quillon).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QUILLON_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${QUILLON_JOBS:-$(nproc)}"
"$build/bin/engine/orvane-engine" --version
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/bin/Quillon"
fi
echo "No display: running the engine round trip (Quillon --enginetest) instead of the client."
"$build/bin/Quillon" --enginetest
log="${XDG_CONFIG_HOME:-$HOME/.config}/Quillon/enginetest.log"
echo "Quillon --enginetest passed; figures in $log:"
grep "Engine test" "$log" | tail -6
