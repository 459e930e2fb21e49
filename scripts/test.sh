#!/usr/bin/env bash
# Builds everything (native tool, simulator, tests, benchmarks, driver images,
# Windows program) and runs every test; then runs the Linux tests again under
# AddressSanitizer with UndefinedBehaviorSanitizer, and the tests that start
# the flash job's thread under ThreadSanitizer, each in its own build folder
# with the Linux parts alone. The sanitizer stages leave the tests labelled
# "soak" out: the main build runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs="$(nproc)"
# Many tests wait more than they compute (real pauses of the simulator
# program run as a child, Wine): twice as many at once keep the cores busy.
test_jobs=$((2 * jobs))

stage() { echo "== test.sh: $1 (${SECONDS}s so far)"; }

stage "main build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
stage "main tests"
ctest --test-dir build --output-on-failure -j"$test_jobs" --timeout 900

linux_only=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DF5937_WINDOWS_PARTS=OFF)

stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan "${linux_only[@]}" -DF5937_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
stage "AddressSanitizer + UndefinedBehaviorSanitizer tests"
# The signal tests run the simulator program for 11 s of real pauses each;
# the ThreadSanitizer stage runs them with the program's thread.
ctest --test-dir build-asan --output-on-failure -j"$test_jobs" --timeout 300 -LE soak -E '^SignalsTest\.'

# The job's thread is started by the program's tests (tests/app) and by
# flash5937-sim, which those tests run as a child process.
stage "ThreadSanitizer build"
cmake -S . -B build-tsan "${linux_only[@]}" -DF5937_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target f5937_app_tests
stage "ThreadSanitizer tests"
TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
  ctest --test-dir build-tsan/tests/app --output-on-failure -j"$test_jobs" --timeout 300 -LE soak
stage "done"
