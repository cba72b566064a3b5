#!/usr/bin/env bash
# scripts/test's summary of a CTest run: a line per test program, then each
# reason for skipping once, with the tests it skipped (taken from CTest's own
# log, since CTest shows no output of a skipped test), then the failures.
#
#   test_summary_test.sh REPOSITORY
set -uo pipefail

# The repository to check, the one argument.
case "${1:-}" in
  -h|--help) echo "usage: tests/scripts/test_summary_test.sh REPOSITORY"; exit 0 ;;
  -?*) echo "tests/scripts/test_summary_test.sh: unknown option $1" >&2; exit 2 ;;
  "") echo "tests/scripts/test_summary_test.sh: REPOSITORY is missing" >&2; exit 2 ;;
esac
(( $# == 1 )) || { echo "tests/scripts/test_summary_test.sh: unexpected argument $2" >&2; exit 2; }
repo="$1"
fix="$(mktemp -d)"
trap 'rm -rf "$fix"' EXIT

printf 'A.One\tsuite_a\nA.Two\tsuite_a\nB.Three\tsuite_b\nB.Four\tsuite_b\n' >"$fix/names"
cat >"$fix/ctest.out" <<'OUT'
Test project /src/build/host
    Start 1: A.One
1/4 Test #1: A.One ............................***Skipped   0.01 sec
2/4 Test #2: A.Two ............................***Skipped   0.01 sec
3/4 Test #3: B.Three ..........................   Passed    0.01 sec
4/4 Test #4: B.Four ...........................***Skipped   0.01 sec

100% tests passed, 0 tests failed out of 4

Total Test time (real) =   0.05 sec
OUT
cat >"$fix/LastTest.log" <<'LOG'
1/4 Testing: A.One
1/4 Test: A.One
Output:
----------------------------------------------------------
[ RUN      ] A.One
/src/a.cpp:12: Skipped
the card's driver has them

[  SKIPPED ] A.One (0 ms)
<end of output>
2/4 Testing: A.Two
Output:
----------------------------------------------------------
[ RUN      ] A.Two
/src/a.cpp:12: Skipped
the card's driver has them

[  SKIPPED ] A.Two (0 ms)
<end of output>
3/4 Testing: B.Three
Output:
----------------------------------------------------------
[ RUN      ] B.Three
[       OK ] B.Three (0 ms)
<end of output>
4/4 Testing: B.Four
Output:
----------------------------------------------------------
[ RUN      ] B.Four
/src/b.cpp:40: Skipped
here a sleep
returns at once
[  SKIPPED ] B.Four (0 ms)
<end of output>
LOG

awk -v tty=0 -v preset=host -v names="$fix/names" -v tests_log="$fix/LastTest.log" \
    -f "$repo/scripts/test-summary.awk" <"$fix/ctest.out" >"$fix/summary"
status=$?
cat >"$fix/want" <<'WANT'
  host: 4 tests in 0.05 sec
    suite_a     0 passed, 2 skipped
    suite_b     1 passed, 1 skipped
    skipped (the card's driver has them): A.One, A.Two
    skipped (here a sleep returns at once): B.Four
WANT
if (( status != 0 )) || ! diff <(grep -v '^  host: [0-9]*/' "$fix/summary") "$fix/want"; then
  echo "FAIL: the summary (status $status) is not as wanted:"
  cat "$fix/summary"
  exit 1
fi
