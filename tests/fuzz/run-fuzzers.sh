#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in <repo>/build-fuzz, replays every input kept in
# tests/fuzz/corpus/<target>/, then fuzzes each target for a bounded time.
# Fails on any crash, leak, time-out, memory blow-up or failed check.
#
#   tests/fuzz/run-fuzzers.sh [repo-root]
#
#   FUZZ_SECONDS  fuzzing time per target, default 45 (0: replay only)
#   FUZZ_TARGETS  targets to run, default "api faults extract numeric tool gallery front photos"
#
# Inputs may grow to 4096 bytes from the start (-len_control=0), so that long
# cluster lists and whole feature lines are reached within a short run.
#
# Debian 12 packages (installed when missing):
#   clang libclang-rt-14-dev llvm-14 cmake ninja-build android-liblog-dev
#   libdlib-dev libjpeg62-turbo-dev libpng-dev (the photo readers)
#
# A failing input is written to build-fuzz/artifacts/; keep it as a regression
# case by copying it into tests/fuzz/corpus/<target>/.
set -euo pipefail

root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
seconds=${FUZZ_SECONDS:-45}
read -r -a targets <<<"${FUZZ_TARGETS:-api faults extract numeric tool gallery front photos}"

source "$root/tests/fuzz/common.sh"
need_packages clang libclang-rt-14-dev llvm-14 cmake ninja-build android-liblog-dev \
    libdlib-dev libjpeg62-turbo-dev libpng-dev

build=$root/build-fuzz
configure_and_build "$root/tests/fuzz" "$build" all -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
symbolizer=$(llvm_symbolizer)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
limits=(-timeout=10 -rss_limit_mb=2048)

mkdir -p "$build/artifacts" "$build/logs"
declare -a summary
passed=0
failed=0

for target in "${targets[@]}"; do
    exe=$build/fuzz${target^}
    seeds=$root/tests/fuzz/corpus/$target
    ok=1

    # Every kept input once, each on its own, so that each failing one is named.
    replayed=0
    bad=()
    for input in "$seeds"/*; do
        [[ -f $input ]] || continue
        replayed=$((replayed + 1))
        log=$build/logs/replay-$target-$(basename "$input").log
        if ! timeout 120 "$exe" "${limits[@]}" "$input" >"$log" 2>&1; then
            bad+=("$input")
            echo "!! fuzz: $target: kept input fails: $input"
            grep -E -A40 'ERROR:|runtime error|check failed|SUMMARY' "$log" | head -60 || tail -40 "$log"
        fi
    done
    ((${#bad[@]})) && ok=0

    # Fuzzing from the kept inputs that pass, so that a known failure, already
    # reported above, does not stop the search for new ones. New inputs go to
    # the build tree only.
    fuzzed="not run"
    if ((seconds > 0)); then
        work=$build/corpus/$target
        mkdir -p "$work"
        for input in "$seeds"/*; do
            [[ -f $input && ! " ${bad[*]} " =~ " $input " ]] && cp "$input" "$work/"
        done
        log=$build/logs/fuzz-$target.log
        echo "== fuzz: $target for ${seconds}s"
        if timeout $((seconds + 300)) "$exe" "${limits[@]}" -max_len=4096 -len_control=0 -max_total_time="$seconds" \
            -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
            "$work" >"$log" 2>&1; then
            runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
            fuzzed="$runs runs, corpus $(find "$work" -type f | wc -l) inputs"
        else
            ok=0
            fuzzed="FAILED"
            echo "!! fuzz: $target failed; report:"
            grep -E -B2 -A40 'ERROR:|runtime error|check failed|SUMMARY' "$log" | head -80 || tail -60 "$log"
            grep -E "Test unit written to" "$log" | sed 's/^/!! /' || true
            echo "!! keep the input as a regression case: cp <artifact> $seeds/"
        fi
    fi

    if ((ok)); then
        passed=$((passed + 1))
        summary+=("PASS  $target: replayed $replayed kept inputs; fuzzing: $fuzzed")
    else
        failed=$((failed + 1))
        summary+=("FAIL  $target: replayed $replayed kept inputs (${#bad[@]} failing); fuzzing: $fuzzed")
    fi
done

echo "== fuzz summary (logs in $build/logs)"
printf '%s\n' "${summary[@]}"
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
