#!/usr/bin/env bash
# Builds the engine, the stand-in model and tests/threads with clang's
# ThreadSanitizer in <repo>/build-tsan and runs the concurrent-requests test.
# Fails on any ThreadSanitizer report or failed expectation.
#
#   tests/threads/run-tsan.sh [repo-root]
#
# Debian 12 packages (installed when missing):
#   clang libclang-rt-14-dev llvm-14 cmake ninja-build libgtest-dev android-liblog-dev
set -euo pipefail

root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)

source "$root/tests/fuzz/common.sh"
need_packages clang libclang-rt-14-dev llvm-14 cmake ninja-build libgtest-dev android-liblog-dev

build=$root/build-tsan
configure_and_build "$root/tests/threads" "$build" test_threads -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFC_THREADS_TSAN=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# halt_on_error: the first report ends the run with a failure; exitcode makes
# even a report that does not halt (at exit) fail it.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:second_deadlock_stack=1:history_size=4}
symbolizer=$(llvm_symbolizer)
[[ -n $symbolizer ]] && export TSAN_OPTIONS="$TSAN_OPTIONS:external_symbolizer_path=$symbolizer"

log=$build/test_threads.log
echo "== tsan: running test_threads"
status=0
timeout 600 "$build/test_threads" >"$log" 2>&1 || status=$?
cat "$log"
if grep -q 'WARNING: ThreadSanitizer' "$log"; then
    echo "!! tsan: ThreadSanitizer reported a problem (see above)"
    ((status != 0)) || status=1
fi
if ((status == 0)); then
    echo "tsan: 1 passed, 0 failed"
else
    echo "tsan: 0 passed, 1 failed (exit status $status)"
fi
exit "$status"
