#!/usr/bin/env bash
# The developer scripts' command lines: --help on standard output with status
# 0, and a usage error (status 2, on standard error) that names what was not
# understood, before anything is built or run.
#
#   usage_test.sh REPOSITORY
set -uo pipefail

repo="$1"
failures=0
out="$(mktemp)"; err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT

# expect STATUS STREAM-WITH-TEXT TEXT -- COMMAND...
expect() {
  local want="$1" stream="$2" text="$3"; shift 4
  "$@" </dev/null >"$out" 2>"$err"
  local got=$?
  local file="$out"; [[ "$stream" == stderr ]] && file="$err"
  if [[ "$got" != "$want" ]] || ! grep -qF -- "$text" "$file"; then
    echo "FAIL: $* -> status $got (want $want), $stream should contain: $text"
    echo "  stdout: $(cat "$out")"
    echo "  stderr: $(cat "$err")"
    failures=$((failures + 1))
  elif [[ "$want" == 0 && -s "$err" ]]; then
    echo "FAIL: $* wrote to standard error: $(cat "$err")"
    failures=$((failures + 1))
  fi
}

for script in console test; do
  s="$repo/scripts/$script"
  expect 0 stdout "usage: scripts/$script" -- "$s" --help
  expect 0 stdout "usage: scripts/$script" -- "$s" -h
  expect 2 stderr "unknown option --bogus" -- "$s" --bogus
  expect 2 stderr "unexpected argument extra" -- "$s" extra
done
expect 2 stderr "option --state needs a value" -- "$repo/scripts/console" --state
expect 2 stderr "option --state needs a value" -- "$repo/scripts/console" --state=
expect 2 stderr "only one of host and mips" -- "$repo/scripts/test" host mips

exit $((failures > 0))
