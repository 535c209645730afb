#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for the given number of seconds (30 by default), starting from its seed corpus under
# tests/fuzz/corpus/<name>/. Any crash, leak, time-out or memory blow-up fails the run; the input that
# caused it is kept under tests/fuzz/artifacts/. Inputs found along the way accumulate in the build
# directory, so longer runs on demand go on where the last one stopped.
# Usage: scripts/fuzz.sh [seconds] [target names...]
# Environment: FUZZ_SECONDS (the default time), FUZZ_DIR (build-fuzz), JOBS (nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-30}}
shift || true
jobs=${JOBS:-$(nproc)}
dir=${FUZZ_DIR:-build-fuzz}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

scripts/deps.sh clang libclang-rt-dev
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVQ_FUZZ=ON -DVQ_TESTS=OFF -DVQ_WERROR=$werror \
    -DVQ_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$jobs"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for source in tests/fuzz/*_fuzz.cpp; do
        base=$(basename "$source" .cpp)
        names+=("${base%_fuzz}")
    done
fi

artifacts=tests/fuzz/artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
failed=()
for name in "${names[@]}"; do
    work="$dir/corpus/$name"
    mkdir -p "$work"
    log="$dir/fuzz-$name.log"
    # The first corpus directory receives new inputs; the committed seeds are only read.
    if "$dir/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$work" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
        echo "fuzz $name: $runs runs in ${seconds}s, no findings"
    else
        echo "fuzz $name: FAILED (log: $log)" >&2
        tail -n 60 "$log" >&2
        failed+=("$name")
    fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets with findings: ${failed[*]}" >&2; exit 1; }
