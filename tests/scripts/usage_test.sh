#!/usr/bin/env bash
# The developer scripts' command lines: --help on standard output with status
# 0, and a usage error (status 2, on standard error) that names what was not
# understood, before anything is built or run.
#
#   usage_test.sh REPOSITORY
set -uo pipefail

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

# Every script: its help, and an option it does not know.
for script in scripts/console scripts/test scripts/system scripts/check-memory scripts/check-sanitizers \
              bench/run bench/card tests/fuzz/run card/run-suite; do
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
2|option --host-build needs a value|scripts/check-sanitizers --host-build
2|option -j needs a number|scripts/check-sanitizers -j
2|unexpected argument extra|bench/run host extra
2|unexpected argument extra|bench/run extra
2|unexpected argument extra|bench/card extra
2|option --seconds needs a number of seconds|tests/fuzz/run --seconds soon
2|--shelfsim takes neither --early nor --fault|tests/fuzz/run --shelfsim --early
2|unexpected argument extra|tests/fuzz/run extra
2|option --jobs needs a number of cards, not 'x'|card/run-suite --jobs x
2|option --jobs needs a value|card/run-suite --jobs
2|unexpected argument extra|card/run-suite extra
CASES
# Help from within a command's options is help too.
expect 0 stdout "usage: scripts/system" scripts/system console --help
expect 0 stdout "usage: scripts/system" scripts/system run --help
expect 0 stdout "usage: card/run-suite" scripts/system test --help

exit $((failures > 0))
