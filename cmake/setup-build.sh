#!/usr/bin/env bash
# Installs the base Debian packages when missing and configures build/ (with
# Ninja when it is new). Extra arguments go to cmake.
#   bash cmake/setup-build.sh [-DOPTION=VALUE ...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash cmake/install-deps.sh base
generator=()
[ -f build/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" "$@"
