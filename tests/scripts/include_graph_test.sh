#!/usr/bin/env bash
# The include graph has no circle: no two files of the repository include
# each other, directly or round a circle, and in the simulated shelf no two
# units do either (a unit is a header and the source file of the same name
# beside it: core/trace.h and core/trace.cpp), so that its parts call one
# way only. Prints each circle found.
#
#   include_graph_test.sh REPOSITORY
set -uo pipefail

# The repository to check, the one argument.
case "${1:-}" in
  -h|--help) echo "usage: tests/scripts/include_graph_test.sh REPOSITORY"; exit 0 ;;
  -?*) echo "tests/scripts/include_graph_test.sh: unknown option $1" >&2; exit 2 ;;
  "") echo "tests/scripts/include_graph_test.sh: REPOSITORY is missing" >&2; exit 2 ;;
esac
(( $# == 1 )) || { echo "tests/scripts/include_graph_test.sh: unexpected argument $2" >&2; exit 2; }
repo="$1"
cd "$repo" || exit 1

files="$(find . \( -name .git -o -name 'build*' \) -prune -o \
  -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print | sed 's|^\./||' | sort)"
[[ -n "$files" ]] || { echo "FAIL: no source files found"; exit 1; }

# "FILE INCLUDED" for every #include "..." that names a file of the
# repository: beside the file, from the simulator's root, or by its name
# alone (the include directories of the build).
edges="$(printf '%s\n' "$files" | xargs awk -v list="$files" '
  BEGIN { n = split(list, all, "\n"); for (i = 1; i <= n; ++i) known[all[i]] = 1 }
  match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) {
    name = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", name); sub(/"$/, "", name)
    dir = FILENAME; sub(/[^\/]*$/, "", dir)
    target = ""
    if ((dir name) in known) target = dir name
    else if (("shelfsim/" name) in known) target = "shelfsim/" name
    else for (f in known) if (f == name || substr(f, length(f) - length(name)) == "/" name) { target = f; break }
    if (target != "" && target != FILENAME) print FILENAME, target
  }')"

# Prints one circle of the graph "FROM TO" on standard input, if any.
find_circle() {
  awk '
    { if (!(($1, $2) in seen)) { seen[$1, $2] = 1; out[$1] = out[$1] " " $2 }; node[$1] = 1; node[$2] = 1 }
    function visit(n,    k, list, i, m, path) {
      state[n] = 1; stack[++depth] = n
      k = split(out[n], list, " ")
      for (i = 1; i <= k; ++i) {
        m = list[i]
        if (state[m] == 1) {
          path = m
          for (j = depth; stack[j] != m; --j) path = stack[j] " -> " path
          circle = m " -> " path
          return 1
        }
        if (state[m] == 0 && visit(m)) return 1
      }
      state[n] = 2; --depth
      return 0
    }
    END { for (n in node) if (state[n] == 0 && visit(n)) { print circle; exit } }'
}

failures=0

circle="$(printf '%s\n' "$edges" | find_circle)"
if [[ -n "$circle" ]]; then
  echo "FAIL: files include each other: $circle"
  failures=$((failures + 1))
fi

units="$(printf '%s\n' "$edges" | awk '$1 ~ /^shelfsim\// && $2 ~ /^shelfsim\// {
  a = $1; b = $2; sub(/\.[^.\/]*$/, "", a); sub(/\.[^.\/]*$/, "", b); if (a != b) print a, b }')"
[[ -n "$units" ]] || { echo "FAIL: no includes found in shelfsim/"; exit 1; }
circle="$(printf '%s\n' "$units" | find_circle)"
if [[ -n "$circle" ]]; then
  echo "FAIL: parts of the simulator use each other: $circle"
  failures=$((failures + 1))
fi

# The composition root is the one part of the simulator's core that knows
# the models: no core, driver or interposer file includes one.
while read -r from to; do
  if [[ "$to" == shelfsim/models/* && "$from" =~ ^shelfsim/(core|interposer)/ ]]; then
    echo "FAIL: $from includes the model $to"
    failures=$((failures + 1))
  fi
done <<< "$edges"

[[ "$failures" -eq 0 ]] || exit 1
echo "include graph: no circle"
