#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) into build-fuzz and runs
# each for ${FUZZ_SECONDS:-60} seconds from its seed corpus; findings land in tests/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVQ_FUZZ=ON -DVQ_TESTS=OFF \
  -DVQ_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz -j"$(nproc)"
mkdir -p tests/fuzz/artifacts
status=0
for target in build-fuzz/tests/fuzz/fuzz_*; do
  name=${target##*/fuzz_}
  work=$(mktemp -d)
  echo "fuzz_$name: ${FUZZ_SECONDS:-60} s" >&2
  "$target" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -artifact_prefix="tests/fuzz/artifacts/$name-" \
    "$work" "tests/fuzz/corpus/$name" 2>"$work.log" || { status=1; tail -n 30 "$work.log" >&2; }
  rm -rf "$work" "$work.log"
done
exit $status
