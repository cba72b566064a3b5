#!/usr/bin/env bash
# The preload library exports the C library's calls that it takes over and
# nothing else: every name it defines for the dynamic linker is one the C
# library defines too, so no program's own function can bind to the
# simulator or be taken over by it. Prints each name that is not.
#
#   preload_exports_test.sh PRELOAD_LIBRARY C_LIBRARY NM
set -uo pipefail

preload="$1" libc="$2" nm="$3"

names() { "$nm" -D --defined-only "$1" | awk 'NF == 3 { sub(/@.*/, "", $3); print $3 }' | sort -u; }

ours="$(names "$preload")" || exit 1
theirs="$(names "$libc")" || exit 1
[[ -n $ours && -n $theirs ]] || { echo "FAIL: no exported names read"; exit 1; }
extra="$(comm -23 <(printf '%s\n' "$ours") <(printf '%s\n' "$theirs"))"
if [[ -n $extra ]]; then
  echo "FAIL: the preload library exports names the C library does not define:"
  printf '  %s\n' $extra
  exit 1
fi
echo "preload exports: $(printf '%s\n' "$ours" | wc -l) names, all the C library's"
