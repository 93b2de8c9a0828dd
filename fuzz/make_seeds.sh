#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes a seed corpus for xmlfilter_fuzz: every document of the shared corpus behind four
# configurations (see read_fuzz.cpp): a 2048-byte buffer read whole and stopped at every break;
# a 1 KiB buffer, one byte per host Read, stopped at every 3rd break and carried on through a
# fresh context; both XMP hand-offs, two bytes per Read, a fresh context at every break; XMP as
# objects, save blocks put back on the same context at random stops, all other open flags set.
# Also two XMP packets in a row, with line ends inside both, behind the last configuration.
#   fuzz/make_seeds.sh OUTDIR [CORPUS_DIR]
set -eu
out=$1
corpus=${2:-$(dirname "$0")/../../shared/corpus}
mkdir -p "$out"
for f in "$corpus"/*.xml "$corpus"/*.xmp; do
  name=$(basename "$f")
  { printf '\000\000\000'; cat "$f"; } > "$out/$name-a"
  { printf '\002\001\022'; cat "$f"; } > "$out/$name-b"
  { printf '\030\002\020'; cat "$f"; } > "$out/$name-c"
  { printf '\010\000\240'; cat "$f"; } > "$out/$name-d"
done
header="<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
trailer="<?xpacket end='w'?>"
printf '\010\000\240<a>%s<x>\n</x>%s\n%sn\n%s</a>' "$header" "$trailer" "$header" "$trailer" \
  > "$out/two-packets-d"
