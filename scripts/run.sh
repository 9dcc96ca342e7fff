#!/usr/bin/env bash
# Installs what is needed, builds everything (Release) and starts the main program.
# Until the Quillon client exists, that is orvane-engine, asked for its version.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QUILLON_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${QUILLON_JOBS:-$(nproc)}"
"$build/engine/host/orvane-engine" --version
