#!/usr/bin/env bash
# The emulated card's scripts (scripts/system, card/run-suite, bench/card),
# and scripts/console's build, against stand-ins: a copy of the scripts in a
# scratch repository whose cmake, card_bridge and shelf are small scripts
# that record how they were called. Nothing is built or booted.
#
#   card_scripts_test.sh REPOSITORY
set -uo pipefail

src="$1"
fix="$(mktemp -d)"
trap 'rm -rf "$fix"' EXIT
repo="$fix/repo"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# ---- The scratch repository.
mkdir -p "$repo"/{scripts,card/target,bench} "$repo"/build/host/{card,shelfsim} \
  "$repo"/build/mips/card/kernel/out/usr "$fix"/{bin,tmp,caller}
cp "$src/scripts/system" "$src/scripts/console" "$src/scripts/common.bash" "$repo/scripts/"
cp "$src/card/run-suite" "$repo/card/"
cp "$src/card/target/kernel.config" "$repo/card/target/"
cp "$src/bench/card" "$repo/bench/"
touch "$repo"/build/{host,mips}/CMakeCache.txt "$repo"/build/mips/card/{vmlinux,initramfs.cpio}
echo CONFIG_TZ58_NODES=y >"$repo/build/mips/card/kernel/out/.config"
export STUB_LOG="$fix/calls"

stub() { cat >"$1"; chmod +x "$1"; }
# cmake: a build fails when FAIL_BUILD is set; a script (-P, the example
# in the card) passes.
stub "$fix/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $*" >>"$STUB_LOG"
if [[ " $* " == *" --build "* && -n ${FAIL_BUILD:-} ]]; then echo "error: the compiler stopped here"; exit 1; fi
[[ " $* " == *" -P "* ]] && echo "1 image copied"
exit 0
STUB
# card_bridge: run names each argument that is a file where it stands;
# console hangs or ends without a prompt (STUB_CONSOLE); serve writes a
# kernel log and a report, failing for shard STUB_FAILING_SHARD.
stub "$repo/build/host/card/card_bridge" <<'STUB'
#!/usr/bin/env bash
echo "bridge $*" >>"$STUB_LOG"
mode=$1; shift
log="" xml=""
args=("$@")
for (( i = 0; i < ${#args[@]}; i++ )); do
  [[ ${args[i]} == --log ]] && log=${args[i + 1]}
  [[ ${args[i]} == --gtest_output=xml:* ]] && xml=${args[i]#--gtest_output=xml:}
done
case $mode in
  run)
    for a in "$@"; do [[ -f $a && $a != *vmlinux && $a != *.cpio ]] && echo "file $(realpath "$a")"; done
    exit 0 ;;
  console)
    echo "$$" >"$STUB_LOG.console"
    [[ ${STUB_CONSOLE:-} == hang ]] && exec sleep 600
    exit 1 ;;
  serve)
    echo "kernel log of shard $GTEST_SHARD_INDEX" >"$log"
    failed=0
    [[ $GTEST_SHARD_INDEX == "${STUB_FAILING_SHARD:-none}" ]] && failed=1
    if [[ -n ${STUB_SKIPS:-} && $GTEST_SHARD_INDEX == 0 ]]; then
      # Two cases skipped for one reason, reported as the test program does.
      for c in A B; do printf '/src/t.cpp:82: Skipped\nthe card&s own\n[  SKIPPED ] Stub.%s\n' "$c"; done
      { printf '<testsuites tests="3" failures="0" disabled="0" errors="0">\n'
        for c in A B; do
          printf '<testcase name="%s" file="/src/t.cpp" line="86" status="run" result="skipped" classname="Stub">\n' "$c"
          printf '<skipped message="/src/t.cpp:82&#x0A;the card&amp;s own"><![CDATA[x]]></skipped>\n</testcase>\n'
        done
        printf '</testsuites>\n'; } >"$xml"
      exit 0
    fi
    printf '<testsuites tests="3" failures="%d" disabled="0" errors="0">\n</testsuites>\n' "$failed" >"$xml"
    (( failed == 0 )) || { echo "[  FAILED  ] Stub.Case"; exit 1; }
    exit 0 ;;
esac
exit 2
STUB
stub "$repo/build/host/shelfsim/shelfsim" <<'STUB'
#!/usr/bin/env bash
[[ " $* " == *" run "* ]] && echo "the console started"
exit 0
STUB
# card/check-update: the field update's checks in cards of their own.
stub "$repo/card/check-update" <<'STUB'
#!/usr/bin/env bash
echo "update $*" >>"$STUB_LOG"
echo "card update: checked"
STUB
# card/check-boot: the boot loader's checks in cards of their own.
stub "$repo/card/check-boot" <<'STUB'
#!/usr/bin/env bash
echo "boot $*" >>"$STUB_LOG"
echo "card boot: checked"
STUB
stub "$repo/build/mips/card/kernel/out/usr/gen_init_cpio" <<'STUB'
#!/usr/bin/env bash
echo cpio
STUB
export PATH="$fix/bin:$PATH" TMPDIR="$fix/tmp"

# Programs by their ELF header: class, byte order, type, machine.
elf() {  # FILE CLASS DATA TYPE-BYTES MACHINE-BYTES
  printf "\\x7fELF\\x$2\\x$3\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00$4$5" >"$1"
}
elf "$fix/caller/mips" 01 02 '\x00\x02' '\x00\x08'
elf "$fix/caller/mips-pie" 01 02 '\x00\x03' '\x00\x08'
elf "$fix/caller/mipsel" 01 01 '\x02\x00' '\x08\x00'
elf "$fix/caller/mips64" 02 02 '\x00\x02' '\x00\x08'
elf "$fix/caller/mips.o" 01 02 '\x00\x01' '\x00\x08'
elf "$fix/caller/x86-64" 02 01 '\x02\x00' '\x3e\x00'
echo 'int main(void) { return 0; }' >"$fix/caller/hello.c"
printf '#!/bin/sh\necho hi\n' >"$fix/caller/hello.sh"
echo "the caller's data" >"$fix/caller/data.txt"

out="$fix/out" err="$fix/err"
# run STATUS-WANTED COMMAND...: runs it from the caller's directory with no
# input; the status, standard output and standard error are kept.
run() {
  local want="$1"; shift
  : >"$STUB_LOG"
  (cd "$fix/caller" && "$@") </dev/null >"$out" 2>"$err"
  got=$?
  if [[ "$want" == nonzero ]]; then
    (( got != 0 )) || fail "$* -> status 0, want a failure"
  elif [[ "$got" != "$want" ]]; then
    fail "$* -> status $got, want $want; stderr: $(cat "$err")"
  fi
}
has() {  # FILE TEXT WHAT
  grep -qF -- "$2" "$1" || fail "$3: $(basename "$1") lacks '$2'; it has: $(cat "$1")"
}
no_bridge() { ! grep -q '^bridge' "$STUB_LOG" || fail "$1: the card was started: $(grep '^bridge' "$STUB_LOG")"; }
no_cmake() { ! grep -q '^cmake' "$STUB_LOG" || fail "$1: something was built: $(grep '^cmake' "$STUB_LOG")"; }

# ---- A failed build stops every script before the card starts.
export FAIL_BUILD=1
run 1 "$repo/scripts/system" build
has "$err" "the build failed" "scripts/system build"
run 1 "$repo/scripts/system" run ./mips
no_bridge "scripts/system run after a failed build"
run 1 "$repo/scripts/console"
has "$err" "the build failed" "scripts/console"
! grep -q "the console started" "$out" || fail "scripts/console started the console after a failed build"
run nonzero "$repo/card/run-suite" --jobs 2
no_bridge "card/run-suite after a failed build"
run nonzero "$repo/bench/card" --no-kernel
no_bridge "bench/card after a failed build"
unset FAIL_BUILD

# ---- scripts/console says what it builds before the console starts: the
# configuration when there is none, then the build.
rm "$repo/build/host/CMakeCache.txt"
run 0 "$repo/scripts/console"
has "$err" "scripts/console: configuring build/host ..." "scripts/console on a fresh tree"
has "$err" "scripts/console: building morvin_test and the simulated shelf (build/host) ..." "scripts/console"
has "$out" "the console started" "scripts/console"
touch "$repo/build/host/CMakeCache.txt"
run 0 "$repo/scripts/console" --early
has "$err" "scripts/console: building morvin_test_early and the simulated shelf (build/host) ..." "scripts/console --early"
! grep -q "configuring" "$err" || fail "scripts/console configured an already configured tree"

# ---- scripts/system run: what the card cannot run is named before anything
# is built or booted; status 127 for no program, 126 for one it cannot run.
while IFS='|' read -r program status text; do
  run "$status" "$repo/scripts/system" run "$program"
  has "$err" "$text" "scripts/system run $program"
  no_cmake "scripts/system run $program"
  no_bridge "scripts/system run $program"
done <<'CASES'
./missing|127|missing: no such program
hello.c|126|hello.c: not a MIPS program (not an ELF file)
hello.sh|126|hello.sh: not a MIPS program (a script: the card has no shell)
x86-64|126|x86-64: not a MIPS program (an ELF file for x86-64)
mipsel|126|mipsel: not a program for the card's processor (little-endian MIPS
mips64|126|mips64: not a program for the card's processor (64-bit MIPS
mips.o|126|mips.o: not a MIPS program (an ELF object file
.|126|: not a file
CASES

# ---- A program the card runs; relative arguments are the caller's.
for program in mips mips-pie; do
  run 0 "$repo/scripts/system" run "$program" data.txt --state
  has "$out" "file $fix/caller/$program" "scripts/system run $program data.txt"
  has "$out" "file $fix/caller/data.txt" "scripts/system run $program data.txt"
done
run 0 "$repo/scripts/system" run --state shelf ./mips
grep -q "^bridge run .*--state $fix/caller/shelf " "$STUB_LOG" ||
  fail "scripts/system run --state shelf: the bridge got $(grep '^bridge' "$STUB_LOG")"

# ---- bench/card: the wait for the card's prompt has a deadline, and ends
# when the card's console ends first.
STUB_CONSOLE=hang BENCH_CARD_DEADLINE=2 run 1 "$repo/bench/card" --no-kernel
has "$err" "no prompt from the card within 2 s" "bench/card, a card that never prompts"
if [[ -f "$STUB_LOG.console" ]] && kill -0 "$(cat "$STUB_LOG.console")" 2>/dev/null; then
  fail "bench/card left the card's console running"
  kill "$(cat "$STUB_LOG.console")"
fi
STUB_CONSOLE="exit" run 1 "$repo/bench/card" --no-kernel
has "$err" "the card's console ended before its prompt" "bench/card, a console that ends"

# ---- card/run-suite: a line per shard; a failed shard's logs are kept
# and named, a passing shard's go.
STUB_FAILING_SHARD=1 run 1 "$repo/card/run-suite" --jobs 2
has "$err" "booting 2 cards" "card/run-suite"
has "$err" "shard 0 done" "card/run-suite"
has "$err" "shard 1 FAILED" "card/run-suite"
has "$out" "8 passed, 1 failed, 0 skipped" "card/run-suite"
kept="$(sed -n 's/^  \(.*\) (shard 1: the card.s kernel log)$/\1/p' "$out")"
if [[ -z "$kept" ]]; then
  fail "card/run-suite names no kernel log of the failed shard: $(cat "$out")"
else
  has "$kept" "kernel log of shard 1" "the kept kernel log"
  has "$out" "$(dirname "$kept")/shard1.log (shard 1: the tests' output)" "card/run-suite"
  [[ ! -e "$(dirname "$kept")/console0.log" ]] || fail "card/run-suite kept the passing shard's log"
fi
rm -rf "$fix"/tmp/*
run 0 "$repo/card/run-suite" --jobs 2
has "$out" "9 passed, 0 failed, 0 skipped" "card/run-suite, all passing"
has "$out" "card update: checked" "card/run-suite, all passing"
has "$out" "card boot: checked" "card/run-suite, all passing"
[[ -z "$(ls "$fix/tmp")" ]] || fail "card/run-suite, all passing, left $(ls "$fix/tmp")"
# A reason for skipping is given once, with the cases it skipped.
rm -rf "$fix"/tmp/*
STUB_SKIPS=1 run 0 "$repo/card/run-suite" --jobs 2
has "$out" "7 passed, 0 failed, 2 skipped" "card/run-suite, with skips"
has "$out" "skipped (the card&s own): Stub.A, Stub.B" "card/run-suite, with skips"
(( $(grep -c "the card&s own" "$out") == 1 )) || fail "card/run-suite repeats a skip's reason: $(cat "$out")"

exit $((failures > 0))
