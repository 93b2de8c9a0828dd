#!/bin/sh
# SPDX-License-Identifier: MIT
# Instructions per byte inside the module's read calls, one document at a time, counted by
# callgrind: only VwStreamRead and what it calls (the decoders, the scanner, the host routines
# and the host's Read) are collected, not the open or the other contenders' preparation.
#
#   callgrind.sh [--module PATH] BUILD_DIR CORPUS_DIR [DOC...]   prints "ipb DOC N" lines
#
# --module counts another build of the module (its libxmlfilter.so) with BUILD_DIR's program.
#
# A few MB per document are enough: the count per byte does not depend on the size.
set -eu
module=
if [ "${1:-}" = --module ]; then
  module=$2
  shift 2
fi
build=$1
corpus=$2
shift 2
[ $# -gt 0 ] || set -- text-utf8 markup-utf8 text-utf16le text-sjis text-latin1 refs-utf8 catalogue
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for doc in "$@"; do
  valgrind --tool=callgrind --toggle-collect=VwStreamRead --callgrind-out-file="$out/$doc" \
    "$build/bench/xmlfilter_compare" ${module:+--module "$module"} --corpus "$corpus" \
    --docs "$doc" --only module \
    --rounds 1 >"$out/$doc.txt" 2>"$out/$doc.log"
  bytes=$(awk -F'\t' '$1 == "doc" { print $3 }' "$out/$doc.txt")
  ir=$(awk '$1 == "totals:" || $1 == "summary:" { n = $2 } END { print n }' "$out/$doc")
  awk -v d="$doc" -v ir="$ir" -v b="$bytes" 'BEGIN { printf "ipb %s %.2f\n", d, ir / b }'
done
