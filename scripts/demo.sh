#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds, and shows the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
exec "${BUILD_DIR:-build}/velquarto" --help
