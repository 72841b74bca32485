#!/usr/bin/env bash
# Installs a built engine to a scratch prefix and uses it from outside.
#   check.sh install <build dir> <work dir>   install; check files, SONAME links, RUNPATH;
#                                             build tests/packaging against it and run it
#   check.sh swap <work dir>                  run that consumer with a different
#                                             libtovNXFM.so first on LD_LIBRARY_PATH
# Environment: FC_GENERATOR, FC_CXX (compiler), FC_NM, FC_READELF (default: from PATH).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
nm="${FC_NM:-nm}"
readelf="${FC_READELF:-readelf}"

fail() { echo "FAIL: $*" >&2; exit 1; }

# Does the installed engine define (export) every demangled name given?
engine_lib() { find "$1" -name 'libfcengine.so' | head -n 1; }

# pkg_config_consumer PACKAGE SOURCE EXPECTED: builds tests/packaging/SOURCE
# with the flags of the installed PACKAGE.pc and checks that it prints the
# line EXPECTED. Reads pcdir, libdir and work of install_and_consume.
pkg_config_consumer() {
    local package="$1" source="$2" expected="$3" flags out
    flags="$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs "$package")"
    # shellcheck disable=SC2086
    "${FC_CXX:-c++}" -std=c++17 "$here/$source" $flags -o "$work/$package-pc"
    out="$(LD_LIBRARY_PATH="$libdir" "$work/$package-pc")"
    grep -qx "$expected" <<<"$out" || fail "the $package pkg-config consumer printed: $out"
    echo "$source built with pkg-config flags ($flags) and ran"
}

install_and_consume() {
    local build="$1" work="$2"
    local prefix="$work/prefix" consumer="$work/consumer"
    rm -rf "$work"
    mkdir -p "$work"
    cmake --install "$build" --prefix "$prefix" >"$work/install.log"

    local lib
    lib="$(engine_lib "$prefix")"
    [ -n "$lib" ] || fail "no libfcengine.so under $prefix"
    local libdir
    libdir="$(dirname "$lib")"
    local f
    for f in "$libdir"/libfcengine.so.0 "$libdir"/libtovNXFM.so \
        "$prefix"/include/fcengine/fc_export.h \
        "$prefix"/include/fcengine/engine/{FaceRecognition.h,yuv420.h} \
        "$prefix"/include/fcengine/model/NXFM.h \
        "$prefix"/include/fcengine/numeric/Vec.h \
        "$prefix"/include/fcengine/system/FaceClusteringSystem.h \
        "$libdir"/cmake/fcengine/{fcengineConfig.cmake,fcengineConfigVersion.cmake,fcengineTargets.cmake}; do
        [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
    done
    [ -L "$lib" ] && [ -L "$libdir/libfcengine.so.0" ] || fail "libfcengine.so and .so.0 are not symlinks"
    echo "installed: $(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')"

    # The installed engine looks beside itself, and nowhere in the build tree.
    local dyn runpath
    dyn="$("$readelf" -d "$lib")"
    runpath="$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dyn")"
    echo "installed engine RUNPATH: $runpath"
    grep -q '(RPATH)' <<<"$dyn" && fail "installed engine has an RPATH, want RUNPATH"
    case ":$runpath:" in *:'$ORIGIN':*) ;; *) fail "RUNPATH lacks \$ORIGIN: $runpath" ;; esac
    case "$runpath" in *"$(cd "$build" && pwd)"*) fail "RUNPATH names the build tree: $runpath" ;; esac
    case ":$runpath:" in *::*) fail "RUNPATH has an empty entry: $runpath" ;; esac

    local configure=(cmake -S "$here" -B "$consumer" -DCMAKE_PREFIX_PATH="$prefix"
        -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    [ -n "${FC_GENERATOR:-}" ] && configure+=(-G "$FC_GENERATOR")
    [ -n "${FC_CXX:-}" ] && configure+=(-DCMAKE_CXX_COMPILER="$FC_CXX")
    "${configure[@]}" >"$work/configure.log" || { cat "$work/configure.log"; fail "consumer configure"; }

    cmake --build "$consumer"
    local out
    out="$("$consumer/consumer")"
    echo "$out"
    grep -qx 'dim 256' <<<"$out" || fail "consumer did not print 'dim 256'"
    echo "consumer built against the installed package and ran"

    # The face network, when built, finds its installed weights beside the
    # library (an installed library never uses the build tree's).
    if [ -d "$prefix/share/fcengine/facenet" ]; then
        out="$("$consumer/consumer" --init facenet-v1)"
        grep -qx 'init 256' <<<"$out" || fail "the installed face network did not initialise: $out"
        echo "the installed face network found its weights in share/fcengine/facenet"
    fi

    # The same consumer built with the flags of the installed pkg-config file.
    local pcdir="$libdir/pkgconfig"
    [ -e "$pcdir/fcengine.pc" ] || fail "not installed: ${pcdir#"$prefix"/}/fcengine.pc"
    pkg_config_consumer fcengine consumer.cpp 'dim 256'

    # The gallery library and tool, when the build has them.
    [ -d "$build/gallery" ] || return 0
    for f in "$libdir"/libfcgallery.a "$pcdir"/fcgallery.pc \
        "$prefix"/include/fcengine/gallery/FaceGallery.h; do
        [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
    done
    out="$("$consumer/gallery_consumer")"
    grep -qx 'gallery faces 2' <<<"$out" || fail "the gallery consumer printed: $out"
    echo "gallery consumer built against the installed package and ran"
    pkg_config_consumer fcgallery galleryConsumer.cpp 'gallery faces 2'
    # The tool, when the build has it (a build with the Python module but
    # without the tools has the gallery library only).
    [ -d "$build/tools" ] || return 0
    [ -e "$prefix/bin/fc_demo" ] || fail "not installed: bin/fc_demo"
    "$prefix/bin/fc_demo" gallery --seed 1 --out "$work/batch.txt" >/dev/null
    "$prefix/bin/fc_demo" gallery add --gallery "$work/gallery.json" --features "$work/batch.txt" ||
        fail "the installed tool's gallery add failed"
    echo "tool installed and its gallery add ran"
}

swap_model() {
    local work="$1"
    local prefix="$work/prefix" consumer="$work/consumer"
    [ -x "$consumer/consumer" ] || fail "no consumer was built (run check.sh install first)"
    local lib stub
    lib="$(engine_lib "$prefix")"
    stub="$consumer/swap/libtovNXFM.so"
    [ "$("$readelf" -d "$stub" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = libtovNXFM.so ] ||
        fail "the stub's SONAME is not libtovNXFM.so"
    "$readelf" -d "$lib" | grep -q 'NEEDED.*\[libtovNXFM.so\]' || fail "the engine does not need libtovNXFM.so"

    local plain swapped
    plain="$("$consumer/consumer")"
    swapped="$(LD_LIBRARY_PATH="$consumer/swap" "$consumer/consumer")"
    echo "without LD_LIBRARY_PATH: $(grep '^model' <<<"$plain")"
    echo "with LD_LIBRARY_PATH:    $(grep '^model' <<<"$swapped")"
    grep -qx "model $(dirname "$lib")/libtovNXFM.so" <<<"$plain" ||
        fail "the installed libtovNXFM.so beside the engine was not loaded"
    grep -qx "model $stub" <<<"$swapped" || fail "LD_LIBRARY_PATH did not put the stub model in place"

    swapped="$(LD_LIBRARY_PATH="$consumer/swap" "$consumer/consumer" --compare)"
    echo "$swapped"
    grep -qx 'init 256' <<<"$swapped" || fail "the stub model's Init was not accepted"
    grep -qx 'score 639' <<<"$swapped" || fail "the score is not the stub model's (want 639)"
    echo "the engine used the stub model library without relinking"
}

case "${1:-}" in
    install) [ $# -eq 3 ] || fail "usage: $0 install <build dir> <work dir>"; install_and_consume "$2" "$3" ;;
    swap) [ $# -eq 2 ] || fail "usage: $0 swap <work dir>"; swap_model "$2" ;;
    *) fail "usage: $0 install <build dir> <work dir> | swap <work dir>" ;;
esac
