#!/usr/bin/env bash
# Configures and builds into ${BUILD_DIR:-build} with ${JOBS:-nproc} jobs; extra arguments go to the
# configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$dir" -G Ninja -DVQ_WERROR=$werror "$@" >/dev/null
cmake --build "$dir" -j"${JOBS:-$(nproc)}"
