#!/usr/bin/env bash
# Runs the whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer, and the tests
# labelled "concurrency" built with ThreadSanitizer, each in a build directory of its own. Any report
# fails the run: it aborts the program that made it, and the report files are checked afterwards
# (a daemon killed by a test would otherwise leave its report unread).
# Environment: ASAN_DIR (build-asan), TSAN_DIR (build-tsan), JOBS (nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

scripts/deps.sh
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT

# Optimised a little, with full debug information, so that reports name lines and the tests stay quick.
# Warnings are held to -Werror in the main build; at -O1 with sanitizers g++ 12 reports false
# maybe-uninitialized warnings inside the standard library, so they do not fail these builds.
configure() {
    cmake -S . -B "$1" -G Ninja -DVQ_WERROR=OFF -DVQ_SANITIZE="$2" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS=-O1 >/dev/null
}

# Fails when any report file was written, after printing them (the tests that failed by a report
# show only that they were aborted).
check_reports() {
    if compgen -G "$reports/*" >/dev/null; then
        echo "sanitizer reports ($1):" >&2
        for report in "$reports"/*; do
            echo "== $report" >&2
            head -n 80 "$report" >&2
        done
        exit 1
    fi
}

asan_dir=${ASAN_DIR:-build-asan}
configure "$asan_dir" address,undefined
cmake --build "$asan_dir" -j"$jobs"
status=0
(
    export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    cd "$asan_dir"
    ctest --output-on-failure -j"$jobs" --timeout 300
) || status=$?
check_reports "address, undefined"
[ $status -eq 0 ] || exit $status

tsan_dir=${TSAN_DIR:-build-tsan}
configure "$tsan_dir" thread
cmake --build "$tsan_dir" -j"$jobs" --target velquarto vq_concurrency
(
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
    cd "$tsan_dir"
    ctest --output-on-failure -j"$jobs" --timeout 300 -L concurrency
) || status=$?
check_reports "thread"
exit $status
