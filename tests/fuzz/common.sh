# Shell helpers of the checking scripts (tests/fuzz/run-fuzzers.sh,
# tests/threads/run-tsan.sh, tests/leaks/run-memcheck.sh). Sourced, not run.

# need_packages PACKAGE...: installs the Debian packages that are missing
# (apt-get update first, non-interactive; as root, or through sudo).
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    local sudo=
    ((EUID == 0)) || sudo=sudo
    echo "== installing ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

# configure_and_build SOURCE BUILD TARGET CMAKE-ARGUMENT...: configures with
# Ninja (the log is shown only on failure) and builds TARGET ("all" for all).
configure_and_build() {
    local source=$1 build=$2 target=$3
    shift 3
    echo "== building $target in $build"
    mkdir -p "$build"
    cmake -S "$source" -B "$build" -G Ninja "$@" >"$build/configure.log" 2>&1 ||
        { cat "$build/configure.log"; return 1; }
    cmake --build "$build" -j"$(nproc)" --target "$target"
}

# The LLVM symbolizer for sanitizer stacks, or nothing.
llvm_symbolizer() {
    command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true
}
