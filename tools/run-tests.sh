#!/usr/bin/env bash
# Sets up a Debian machine for the build and runs every test:
#   1. configures build/, builds everything and runs the ctest suite (unit
#      tests, benchmarks in a short run, the two-thread test, layering,
#      export, linkage and packaging checks);
#   2. the fuzz targets (libFuzzer, ASan + UBSan): the kept corpus replayed,
#      then a bounded run of each (FUZZ_SECONDS, default 40);
#   3. the two-thread test under ThreadSanitizer;
#   4. the test executables under Valgrind's memcheck.
#   tools/run-tests.sh --suite   runs step 1 only
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash cmake/setup-build.sh -DFC_BUILD_TESTS=ON
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
[ "${1:-}" = "--suite" ] && exit 0

FUZZ_SECONDS="${FUZZ_SECONDS:-40}" bash tests/fuzz/run-fuzzers.sh "$root"
bash tests/threads/run-tsan.sh "$root"
bash tests/leaks/run-memcheck.sh "$root"
