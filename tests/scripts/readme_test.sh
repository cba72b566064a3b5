#!/usr/bin/env bash
# The README's shell blocks name things that exist: every script, example,
# manual page and file of the repository they mention, and every preset they
# pass. (The commands themselves are run by hand from a fresh clone; they
# build and run the whole project, which is too much for the suite.)
#
#   readme_test.sh REPOSITORY
set -uo pipefail

repo="$1"
cd "$repo" || exit 1
failures=0

# The shell blocks' lines, comments and continuations as they stand.
blocks="$(awk '/^```sh/ { inside = 1; next } /^```/ { inside = 0 } inside' README.md)"
[[ -n "$blocks" ]] || { echo "FAIL: no shell blocks in README.md"; exit 1; }

# Paths into the repository: the first word of a command or an argument that
# starts with one of the repository's directories.
paths="$(printf '%s\n' "$blocks" | sed 's/#.*//' | tr ' \t' '\n\n' |
  grep -E '^(scripts|bench|tests|examples|man|cmake|\.ci)/[^ ]*$' | sort -u)"
for path in $paths; do
  if [[ ! -e "$path" ]]; then
    echo "FAIL: README.md names $path, which does not exist"
    failures=$((failures + 1))
  elif [[ "$path" == scripts/* || "$path" == */run ]] && [[ ! -x "$path" ]]; then
    echo "FAIL: README.md runs $path, which is not executable"
    failures=$((failures + 1))
  fi
done

# Presets.
presets="$(printf '%s\n' "$blocks" | grep -oE -- '--preset [A-Za-z0-9_-]+' | awk '{ print $2 }' | sort -u)"
for preset in $presets; do
  if ! grep -q "\"name\": \"$preset\"" CMakePresets.json; then
    echo "FAIL: README.md uses the preset $preset, which CMakePresets.json lacks"
    failures=$((failures + 1))
  fi
done

echo "README.md: $(wc -w <<<"$paths") paths and $(wc -w <<<"$presets") presets checked"
exit $((failures > 0))
