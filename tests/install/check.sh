#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build, or its Debian package, into a scratch directory and builds and runs the
# tiny host against what was installed: once through find_package, once through pkg-config.
#   check.sh install|deb BUILD_DIR SOURCE_DIR
set -eu
mode=$1
build=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/xmlfilter-$mode-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
doc=$source/examples/libxml2-isolat3.xml

case $mode in
  install)
    prefix=$scratch/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null ;;
  deb)
    (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" >/dev/null)
    deb=$(ls "$scratch"/pkg/*.deb)
    dpkg-deb --field "$deb" Package Version Depends
    dpkg-deb -x "$deb" "$scratch/root"
    prefix=$scratch/root/usr ;;
  *) echo "check.sh: install or deb, not $mode" >&2; exit 2 ;;
esac

libdir=$(dirname "$(find "$prefix" -name libxmltext.so -print -quit)")
for lib in xmlfilter:8 xmlhost:8 xmltext:9; do
  abi=${lib#*:}
  lib=${lib%:*}
  soname=$(objdump -p "$libdir/lib$lib.so" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "lib$lib.so.$abi" ] || { echo "lib$lib.so: SONAME '$soname'" >&2; exit 1; }
  [ -f "$libdir/$soname" ] || { echo "no $soname beside lib$lib.so" >&2; exit 1; }
done
for f in include/xmlfilter/xmltext.h include/xmlfilter/xmlfilter.h \
         include/xmlfilter/host.h share/man/man1/xmltext.1 bin/xmltext; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

want=$("$build/tools/xmltext" "$doc")
[ "$("$prefix/bin/xmltext" "$doc")" = "$want" ] || { echo "installed xmltext differs" >&2; exit 1; }

cmake -S "$source/tests/install" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
[ "$("$scratch/cmake/host" "$doc")" = "$want" ] || { echo "find_package host differs" >&2; exit 1; }

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046  # the flags are words
cc -o "$scratch/pc-host" "$source/tests/install/host.c" \
  $(pkg-config --cflags --libs xmltext xmlfilter) -Wl,-rpath,"$libdir"
[ "$("$scratch/pc-host" "$doc")" = "$want" ] || { echo "pkg-config host differs" >&2; exit 1; }
py=$(PYTHONPATH=$prefix/lib/python3/dist-packages /usr/bin/python3 -c \
  "import xmlfilter; print(xmlfilter.library_path())")
case $py in "$libdir"/*) ;; *) echo "the installed Python package loads $py" >&2; exit 1 ;; esac

echo "$mode: the installed module, libxmltext and xmltext work from $prefix"
