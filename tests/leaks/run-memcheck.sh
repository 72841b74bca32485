#!/usr/bin/env bash
# Builds the normal test suite (RelWithDebInfo, no sanitizer) in
# <repo>/build-memcheck and runs every test executable of tests/ (engine,
# system, model, numeric, clustering, ...) under Valgrind's memcheck, as many at
# once as there are cores. Fails on any
# definite or indirect leak, any memory error or any failing test.
#
#   tests/leaks/run-memcheck.sh [repo-root]
#
#   MEMCHECK_TESTS  executables to run, default: every tests/*/test_* built
#
# Debian 12 packages (installed when missing):
#   valgrind cmake ninja-build g++ libgtest-dev android-liblog-dev
set -euo pipefail

root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)

source "$root/tests/fuzz/common.sh"
need_packages valgrind cmake ninja-build g++ libgtest-dev android-liblog-dev

build=$root/build-memcheck
configure_and_build "$root" "$build" all -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFC_BUILD_TESTS=ON -DFC_BUILD_BENCHMARKS=OFF -DFC_BUILD_TOOLS=OFF -DFC_SANITIZE=OFF

if [[ -n ${MEMCHECK_TESTS:-} ]]; then
    read -r -a tests <<<"$MEMCHECK_TESTS"
else
    mapfile -t tests < <(find "$build/tests" -maxdepth 2 -type f -name 'test_*' -perm -u+x | sort)
fi
((${#tests[@]})) || { echo "!! memcheck: no test executable built"; exit 1; }

# nouserintercepts: a test that replaces the global operator new and delete
# (to make allocations fail on purpose) keeps its own; memcheck then sees
# the malloc and free beneath them.
valgrind_options=(--tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect
    --error-exitcode=1 --track-origins=yes --soname-synonyms=somalloc=nouserintercepts
    --num-callers=30)

mkdir -p "$build/logs"
rm -f "$build"/logs/*.result "$build"/logs/*.failure

# One executable under memcheck; writes its summary line to <log>.result and
# its reports to the terminal when it fails.
run_one() {
    local exe=$1 name log start status errors lost
    name=$(basename "$exe")
    log=$build/logs/memcheck-$name.log
    start=$SECONDS
    status=0
    timeout 900 valgrind "${valgrind_options[@]}" --log-file="$log.valgrind" "$exe" \
        --gtest_brief=1 >"$log" 2>&1 || status=$?
    errors=$(grep -o 'ERROR SUMMARY: [0-9]*' "$log.valgrind" | tail -1 | grep -o '[0-9]*$' || echo '?')
    lost=$(grep -E 'definitely lost:|indirectly lost:' "$log.valgrind" | sed 's/^==[0-9]*== *//' | tr '\n' ' ' || true)
    if ((status == 0)); then
        echo "PASS  $name: $((SECONDS - start))s, $errors errors ${lost:+($lost)}" >"$log.result"
    else
        echo "FAIL  $name: exit status $status, $errors errors ${lost:+($lost)}" >"$log.result"
        {
            echo "!! memcheck: $name failed; test output:"
            tail -40 "$log"
            echo "!! valgrind report:"
            grep -v -E '^==[0-9]+== *$' "$log.valgrind" | head -120
        } >"$log.failure"
    fi
}

# The executables run side by side, as many at once as there are cores.
jobs=$(nproc)
for exe in "${tests[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    echo "== memcheck: $(basename "$exe")"
    run_one "$exe" &
done
wait

passed=0
failed=0
declare -a summary
for exe in "${tests[@]}"; do
    log=$build/logs/memcheck-$(basename "$exe").log
    line=$(cat "$log.result" 2>/dev/null || echo "FAIL  $(basename "$exe"): no result")
    summary+=("$line")
    if [[ $line == PASS* ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        cat "$log.failure" 2>/dev/null || true
    fi
done

echo "== memcheck summary (logs in $build/logs)"
printf '%s\n' "${summary[@]}"
echo "memcheck: $passed passed, $failed failed"
((failed == 0))
