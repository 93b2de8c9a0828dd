#!/bin/sh
# SPDX-License-Identifier: MIT
# What a user gets from an install or from the Debian packages, used as the README says:
#   install: cmake --install of the build into a scratch prefix laid out as /usr/local;
#   deb:     the Debian packages built from a copy of the source, checked by lintian and
#            unpacked into a scratch root (its usr/ the prefix).
# Then: the installed xmltext, a C11 host built through pkg-config and through find_package,
# the README's C11 example compiled against the installed headers, and the Python package
# imported from the prefix's Python path.
#   check.sh install|deb BUILD_DIR SOURCE_DIR
set -eu
mode=$1
build=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)
fail() { echo "check.sh $mode: $*" >&2; exit 1; }
strict="-std=c11 -Wall -Wextra -Werror -pedantic"

# The entries of /usr/bin/python3's own path below $1 (not below $1/local), moved to $2: the
# Python path of a prefix laid out as $1.
python_path() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import os
import sys
base, moved = sys.argv[1], sys.argv[2]
own = [p for p in sys.path[1:] if p.startswith(base + "/") and not p.startswith(base + "/local/")]
print(os.pathsep.join(moved + p[len(base):] for p in own))
EOF
}

case $mode in
  install | deb) ;;
  *) echo "usage: check.sh install|deb BUILD_DIR SOURCE_DIR" >&2; exit 2 ;;
esac
if [ "$mode" = deb ]; then
  # Without Debian's packaging tools this is skipped, except in CI, where it must run.
  missing=""
  for tool in dpkg-buildpackage:dpkg-dev dh:debhelper dh_python3:dh-python lintian:lintian; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || missing="$missing ${tool#*:}"
  done
  if [ -n "$missing" ]; then
    echo "check.sh deb: needs the Debian packages$missing"
    [ -n "${CI:-}" ] && exit 1
    exit 77
  fi
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/xmlfilter-$mode-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
doc=$source/examples/libxml2-isolat3.xml
want=$("$build/tools/xmltext" "$doc")

if [ "$mode" = install ]; then
  prefix=$scratch/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  pythonpath=$(python_path /usr/local "$prefix")
  # Installed, xmltext and libxmltext find their libraries through their rpath ($ORIGIN).
  runpath=""
else
  version=$(sed -n 's/^#define XMLFILTER_VERSION_STRING "\(.*\)"$/\1/p' \
    "$source/include/xmlfilter/version.h")
  changelog=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
  [ "$changelog" = "$version" ] ||
    fail "debian/changelog is at $changelog, include/xmlfilter/version.h at $version"
  # A copy, since dpkg-buildpackage builds in the source tree and writes the packages beside it.
  mkdir "$scratch/src"
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source" && git ls-files -z -c -o --exclude-standard |
      tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -C "$scratch/src" -xf -
  else
    tar -C "$source" --exclude=./build --exclude='./obj-*' -cf - . | tar -C "$scratch/src" -xf -
  fi
  # The tests already ran in the build this test belongs to.
  jobs=$(nproc)
  [ "$jobs" -le 6 ] || jobs=6
  if ! (cd "$scratch/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
      dpkg-buildpackage -b -uc -us -Pnocheck >"$scratch/build.log" 2>&1); then
    tail -n 40 "$scratch/build.log" >&2
    fail "dpkg-buildpackage failed"
  fi
  changes=$(ls "$scratch"/xmlfilter_*.changes)
  lintian_ok=yes
  tags=$(lintian --fail-on error --display-info --tag-display-limit 0 "$changes" 2>&1) ||
    lintian_ok=no
  printf '%s\n' "$tags" | grep -v 'running with root privileges' || true
  [ "$lintian_ok" = yes ] || fail "lintian reports errors"
  # Depends worked out from the binaries, and what a dlopen or ctypes needs besides.
  for need in libxmltext9:libxmlhost8 libxmltext9:libxmlfilter8 libxmltext9:libexpat1 \
      xmltext:libxmltext9 python3-xmlfilter:libxmltext9 python3-xmlfilter:python3 \
      libxmlfilter-dev:libxmltext9; do
    deps=$(dpkg-deb --field "$scratch/${need%%:*}"_*.deb Depends)
    echo ", $deps" | grep -q ", ${need#*:}[ ,:]\|, ${need#*:}\$" ||
      fail "${need%%:*} does not depend on ${need#*:}: $deps"
  done
  for deb in "$scratch"/*.deb; do
    case $deb in *-dbgsym_*) continue ;; esac
    dpkg-deb -x "$deb" "$scratch/root"
  done
  prefix=$scratch/root/usr
  pythonpath=$(python_path /usr "$prefix")
  runpath=$(dirname "$(find "$prefix/lib" -name libxmltext.so.9 -print -quit)")
fi

libdir=$(dirname "$(find "$prefix" -name libxmltext.so -print -quit)")
for lib in xmlfilter:8 xmlhost:8 xmltext:9; do
  abi=${lib#*:}
  lib=${lib%:*}
  soname=$(objdump -p "$libdir/lib$lib.so" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "lib$lib.so.$abi" ] || fail "lib$lib.so: SONAME '$soname'"
  [ -f "$libdir/$soname" ] || fail "no $soname beside lib$lib.so"
done
for f in include/xmlfilter/xmltext.h include/xmlfilter/xmlfilter.h include/xmlfilter/host.h \
    include/xmlfilter/constants.h include/xmlfilter/version.h bin/xmltext; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
ls "$prefix"/share/man/man1/xmltext.1* >/dev/null 2>&1 || fail "no man page xmltext(1)"

# A root unpacked away from / is not on the loader's path, nor on the linker's for the
# libraries' own dependencies: its library directory is named, as the README says for any
# prefix that is not the system's.
run() { LD_LIBRARY_PATH=${runpath:-${LD_LIBRARY_PATH:-}} "$@"; }
[ "$(run "$prefix/bin/xmltext" "$doc")" = "$want" ] || fail "installed xmltext differs"
module=$(run "$prefix/bin/xmltext" --info "$doc" 2>&1 >/dev/null | sed -n 's/^module: //p')
[ "$module" = "$(cd "$libdir" && pwd -P)/libxmlfilter.so.8" ] ||
  fail "installed xmltext loads the module $module"

cmake -S "$source/tests/install" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
[ "$(run "$scratch/cmake/host" "$doc" 2>/dev/null)" = "$want" ] || fail "find_package host differs"

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046,SC2086  # the flags are words
run cc $strict -o "$scratch/pc-host" "$source/tests/install/host.c" $(pkg-config --cflags --libs xmltext)
[ "$(LD_LIBRARY_PATH=$libdir "$scratch/pc-host" "$doc" 2>/dev/null)" = "$want" ] ||
  fail "pkg-config host differs"
# shellcheck disable=SC2046,SC2086
cc $strict -c -o "$scratch/c11.o" "$source/tests/install/c11.c" $(pkg-config --cflags xmltext)
example=$(awk '/^<!-- tests\/install\/c11.c -->$/ {on = 1; next}
  on && /^```c$/ {code = 1; next} code && /^```$/ {exit} code {print}' "$source/README.md")
[ "$example" = "$(sed -n '/^#include/,$p' "$source/tests/install/c11.c")" ] ||
  fail "the README's C11 example is not tests/install/c11.c"

py=$(run env -u XMLFILTER_LIBXMLTEXT PYTHONPATH="$pythonpath" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import sys
import xmlfilter
print(xmlfilter.__file__)
print(xmlfilter.library_path())
sys.stdout.write(xmlfilter.extract(sys.argv[1]).text)' "$doc")
imported=$(printf '%s\n' "$py" | sed -n 1p)
loaded=$(printf '%s\n' "$py" | sed -n 2p)
case $imported in
  "$prefix"/lib/*/xmlfilter/__init__.py) ;;
  *) fail "Python imports $imported, not the installed package" ;;
esac
[ "$loaded" = "$libdir/libxmltext.so.9" ] || fail "the installed Python package loads $loaded"
[ "$(printf '%s\n' "$py" | sed '1,2d')" = "$want" ] || fail "the installed Python package's text differs"

echo "$mode: the installed module, libxmltext, xmltext, C hosts and Python work from $prefix"
