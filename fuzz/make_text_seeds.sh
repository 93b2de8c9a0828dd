#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes a seed corpus for xmltext_fuzz (see text_fuzz.cpp for the configuration bytes): every
# document of the shared corpus as it is, in props mode with a sink that stops at its third
# call, in object mode resumed every 5th break with a 1 KiB buffer, as a trace, and into a
# buffer of 40 bytes; and a document of every byte from 0x80 up, twice over, behind a
# declaration of each of the module's character sets.
#   fuzz/make_text_seeds.sh OUTDIR [CORPUS_DIR]
set -eu
out=$1
corpus=${2:-$(dirname "$0")/../../shared/corpus}
mkdir -p "$out"
for f in "$corpus"/*.xml "$corpus"/*.xmp; do
  name=$(basename "$f")
  { printf '\000\000\000\000'; cat "$f"; } > "$out/$name-a"
  { printf '\002\000\003\000'; cat "$f"; } > "$out/$name-b"
  { printf '\111\000\000\004'; cat "$f"; } > "$out/$name-c"
  { printf '\004\000\000\000'; cat "$f"; } > "$out/$name-d"
  { printf '\200\000\050\000'; cat "$f"; } > "$out/$name-e"
done
high=$(printf '%b' "$(printf '\\%03o' $(seq 128 255))")
set=1
while [ $set -le 18 ]; do
  { printf "\\000\\$(printf '%03o' $set)\\000\\000<a>"; printf '%s\t%s</a>' "$high" "$high"; } \
    > "$out/set-$set"
  set=$((set + 1))
done
