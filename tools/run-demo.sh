#!/usr/bin/env bash
# Sets up a Debian machine for the build, then configures build/, builds the
# demo program and runs it; the contact sheet goes to build/fc_demo-clusters.png.
set -euo pipefail
cd "$(dirname "$0")/.."

bash cmake/setup-build.sh -DFC_BUILD_TOOLS=ON
cmake --build build -j "$(nproc)" --target fc_demo
exec build/tools/fc_demo --sheet build/fc_demo-clusters.png
