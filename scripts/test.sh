#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and runs every test (${JOBS:-nproc} at a time).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 300
