#!/usr/bin/env bash
# The README's shell blocks name things that exist: every script, example,
# manual page and file of the repository they mention, and every preset they
# pass. (The commands themselves are run by hand from a fresh clone; they
# build and run the whole project, which is too much for the suite.)
#
#   readme_test.sh REPOSITORY
set -uo pipefail

# The repository to check, the one argument.
case "${1:-}" in
  -h|--help) echo "usage: tests/scripts/readme_test.sh REPOSITORY"; exit 0 ;;
  -?*) echo "tests/scripts/readme_test.sh: unknown option $1" >&2; exit 2 ;;
  "") echo "tests/scripts/readme_test.sh: REPOSITORY is missing" >&2; exit 2 ;;
esac
(( $# == 1 )) || { echo "tests/scripts/readme_test.sh: unexpected argument $2" >&2; exit 2; }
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

# The packages: what a fresh machine needs is what CI installs, every one of
# them, and root is asked for only to install.
ci_packages="$(sed -n '/apt-get install/,/^$/p' .ci/run | tr -d '\\' | tr ' ' '\n' |
  grep -E '^[a-z0-9][a-z0-9.+-]+$' | grep -vx -e apt-get -e install | sort -u)"
section="$(awk '/^## What a fresh machine needs/ { inside = 1; next } /^## / { inside = 0 } inside' README.md)"
readme_packages="$(printf '%s\n' "$section" | grep '^sudo apt-get install' | tr ' ' '\n' |
  grep -vx -e sudo -e apt-get -e install | sort -u)"
[[ -n "$ci_packages" ]] || { echo "FAIL: no packages found in .ci/run"; failures=$((failures + 1)); }
for package in $ci_packages; do
  if ! grep -qx -- "$package" <<<"$readme_packages"; then
    echo "FAIL: .ci/run installs $package, which README's \"What a fresh machine needs\" does not list"
    failures=$((failures + 1))
  fi
done
for package in $readme_packages; do
  if ! grep -qx -- "$package" <<<"$ci_packages"; then
    echo "FAIL: README lists $package, which .ci/run does not install"
    failures=$((failures + 1))
  fi
done
# The layout names every folder of tests/, every script of scripts/ and every
# manual page, and each file it names exists.
layout="$(awk '/^## Layout/ { section = 1 } section && /^```/ { inside = !inside; next } section && inside' README.md)"
[[ -n "$layout" ]] || { echo "FAIL: README.md has no layout block under \"## Layout\""; failures=$((failures + 1)); }
for dir in tests/*/; do
  dir="${dir%/}"
  if ! grep -qw -- "${dir#tests/}" <<<"$(grep -A8 '^tests/' <<<"$layout" | awk 'NR == 1 { print; next } /^ / && !done { print; next } { done = 1 }')"; then
    echo "FAIL: README.md's layout does not name the test folder $dir"
    failures=$((failures + 1))
  fi
done
for script in scripts/*; do
  [[ -f "$script" && -x "$script" ]] || continue
  if ! grep '^scripts/' <<<"$layout" | grep -qw -- "${script#scripts/}"; then
    echo "FAIL: README.md's layout does not name the script $script"
    failures=$((failures + 1))
  fi
done
for page in man/*.[1-8]; do
  name="$(basename "$page")"
  if ! grep '^man/' <<<"$layout" | grep -qF -- "${name%.*}(${name##*.})"; then
    echo "FAIL: README.md's layout does not name the manual page ${name%.*}(${name##*.})"
    failures=$((failures + 1))
  fi
done
for file in $(grep -oE '[a-z_]+/[A-Za-z0-9_./-]+\.[a-z]+' <<<"$layout" | sort -u); do
  if [[ ! -e "$file" ]]; then
    echo "FAIL: README.md's layout names $file, which does not exist"
    failures=$((failures + 1))
  fi
done

# sudo goes with apt-get only: nothing else the README shows needs root.
sudo_lines="$(printf '%s\n' "$blocks" | grep -E '(^|[;&|] *)sudo ' | grep -v '^sudo apt-get install ' || true)"
if [[ -n "$sudo_lines" ]]; then
  echo "FAIL: README.md asks for root beyond installing packages: $sudo_lines"
  failures=$((failures + 1))
fi

echo "README.md: $(wc -w <<<"$paths") paths, $(wc -w <<<"$presets") presets and $(wc -w <<<"$ci_packages") packages checked"
exit $((failures > 0))
