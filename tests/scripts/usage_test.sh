#!/usr/bin/env bash
# The command lines of every script of the tree: --help on standard output
# with status 0, and a usage error (status 2, on standard error) that names
# what was not understood or is missing, before anything is built or run.
#
#   usage_test.sh REPOSITORY
set -uo pipefail

# The repository to check, the one argument.
case "${1:-}" in
  -h|--help) echo "usage: tests/scripts/usage_test.sh REPOSITORY"; exit 0 ;;
  -?*) echo "tests/scripts/usage_test.sh: unknown option $1" >&2; exit 2 ;;
  "") echo "tests/scripts/usage_test.sh: REPOSITORY is missing" >&2; exit 2 ;;
esac
(( $# == 1 )) || { echo "tests/scripts/usage_test.sh: unexpected argument $2" >&2; exit 2; }
repo="$1"
failures=0
fix="$(mktemp -d)"
trap 'rm -rf "$fix"' EXIT
out="$fix/out" err="$fix/err"

# Whatever a script would build, run or install with is a stand-in that
# records the call: a usage answer makes none.
mkdir -p "$fix/bin"
for tool in cmake ctest make apt-get afl-fuzz valgrind qemu-system-mips qemu-mips-static taskset; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$fix" >"$fix/bin/$tool"
  chmod +x "$fix/bin/$tool"
done
export PATH="$fix/bin:$PATH"

# expect STATUS STREAM-WITH-TEXT TEXT COMMAND...
expect() {
  local want="$1" stream="$2" text="$3"; shift 3
  : >"$fix/calls"
  (cd "$repo" && "$@") </dev/null >"$out" 2>"$err"
  local got=$?
  local file="$out"; [[ "$stream" == stderr ]] && file="$err"
  if [[ "$got" != "$want" ]] || ! grep -qF -- "$text" "$file"; then
    echo "FAIL: $* -> status $got (want $want), $stream should contain: $text"
    echo "  stdout: $(head -5 "$out")"
    echo "  stderr: $(head -5 "$err")"
    failures=$((failures + 1))
  elif [[ "$want" == 0 && -s "$err" ]]; then
    echo "FAIL: $* wrote to standard error: $(cat "$err")"
    failures=$((failures + 1))
  elif [[ "$want" == 2 && -s "$out" ]]; then
    echo "FAIL: $* wrote a usage error to standard output: $(cat "$out")"
    failures=$((failures + 1))
  fi
  if [[ -s "$fix/calls" ]]; then
    echo "FAIL: $* went on to run: $(cat "$fix/calls")"
    failures=$((failures + 1))
  fi
}

# Every script of the tree, that is every executable file that git knows or
# would take (so that a new script cannot be left out): its help, and an
# option it does not know.
scripts="$(cd "$repo" && git ls-files --cached --others --exclude-standard 2>/dev/null |
  while IFS= read -r f; do [[ -f "$f" && -x "$f" ]] && printf '%s\n' "$f"; done | sort -u)"
if [[ -z "$scripts" ]]; then
  # Not a git checkout: every executable file outside the build trees.
  scripts="$(cd "$repo" && find . \( -name .git -o -name 'build*' \) -prune -o -type f -perm -u+x -print |
    sed 's|^\./||' | sort)"
fi
for script in scripts/console scripts/test card/run-suite card/check-update card/pack-image; do
  grep -qx -- "$script" <<<"$scripts" || { echo "FAIL: the list of scripts lacks $script"; failures=$((failures + 1)); }
done
for script in $scripts; do
  expect 0 stdout "usage: $script" "$script" --help
  expect 0 stdout "usage: $script" "$script" -h
  expect 2 stderr "$script: unknown option --bogus" "$script" --bogus
done

# Each script's own usage errors: status | what standard error names | command.
while IFS='|' read -r status text command; do
  # shellcheck disable=SC2086  # the command is words
  expect "$status" stderr "$text" $command
done <<'CASES'
2|unexpected argument extra|scripts/console extra
2|option --state needs a value|scripts/console --state
2|option --state needs a value|scripts/console --state=
2|unexpected argument extra|scripts/test extra
2|only one of host and mips|scripts/test host mips
2|a command is needed|scripts/system
2|unknown command launch|scripts/system launch
2|unexpected argument extra|scripts/system build extra
2|unknown option --bogus|scripts/system console --bogus
2|unexpected argument extra|scripts/system console extra
2|option --state needs a value|scripts/system console --state
2|option --state needs a value|scripts/system run --state
2|run needs a PROGRAM|scripts/system run
2|unknown option --bogus|scripts/system run --bogus ./program
2|unexpected argument extra|scripts/check-memory extra
2|option -j needs a number|scripts/check-memory -j many
2|option --build-dir needs a value|scripts/check-memory --build-dir
2|option --host-build needs a value|scripts/check-runtime --host-build
2|option -j needs a number|scripts/check-runtime -j
2|unexpected argument extra|bench/run host extra
2|unexpected argument extra|bench/run extra
2|unexpected argument extra|bench/card extra
2|option --seconds needs a number of seconds|tests/fuzz/run --seconds soon
2|--shelfsim takes neither --early nor --fault|tests/fuzz/run --shelfsim --early
2|unexpected argument extra|tests/fuzz/run extra
2|option --jobs needs a number of cards, not 'x'|card/run-suite --jobs x
2|option --jobs needs a value|card/run-suite --jobs
2|unexpected argument extra|card/run-suite extra
2|KERNEL is missing|card/pack-image
2|OUT is missing|card/pack-image vmlinux initramfs.cpio
2|unexpected argument extra|card/pack-image vmlinux initramfs.cpio card.img extra
2|WORK_DIR is missing|card/check-update
2|unexpected argument extra|card/check-update work extra
2|WORK_DIR is missing|card/check-boot
2|unexpected argument extra|card/check-boot work extra
2|SOURCE_TARBALL is missing|card/build-kernel
2|WORK_DIR is missing|card/build-kernel linux.tar.xz
2|JOBS must be a number of jobs, not 'many'|card/build-kernel linux.tar.xz work many
2|unexpected argument extra|card/build-kernel linux.tar.xz work 4 extra
2|unexpected argument extra|.ci/run extra
2|REPOSITORY is missing|tests/scripts/usage_test.sh
2|unexpected argument extra|tests/scripts/readme_test.sh . extra
CASES
# Help from within a command's options is help too.
expect 0 stdout "usage: scripts/system" scripts/system console --help
expect 0 stdout "usage: scripts/system" scripts/system run --help
expect 0 stdout "usage: card/run-suite" scripts/system test --help

exit $((failures > 0))
