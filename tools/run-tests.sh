#!/usr/bin/env bash
# Sets up a Debian machine for the build, then configures build/, builds
# everything and runs every test (unit tests, benchmarks in a short run,
# layering, export, linkage and packaging checks) with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash cmake/setup-build.sh -DFC_BUILD_TESTS=ON
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
