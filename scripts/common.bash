# Helpers shared by the scripts that build quietly (scripts/console,
# scripts/system, card/run-suite, bench/card). Sourced, not run; the script
# sets `me` to its own name first.

# One line of progress on standard error, for the steps that take a while.
step() { echo "$me: $*" >&2; }

# quiet_build ARGS...: `cmake --build ARGS...` with its progress lines left
# out (the compiler's and the kernel build's own words pass). The status is
# the build's: the filter never turns a failed build into a passing one.
quiet_build() {
  if ! cmake --build "$@" 2>&1 |
      { grep -v -e '^\[ *[0-9]*%\]' -e '^-- ' -e 'jobserver' -e 'changes choice state' || true; }; then
    echo "$me: the build failed (cmake --build $*)" >&2
    return 1
  fi
}

# wait_for PID SECONDS: waits for the child PID to end, at most SECONDS;
# kills it (and what it started) when the deadline passes. Returns the
# child's status, or 124 as timeout(1) does.
wait_for() {
  local pid=$1 deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    if (( SECONDS >= deadline )); then
      kill -TERM "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      return 124
    fi
    sleep 0.05
  done
  local status=0
  wait "$pid" || status=$?
  return "$status"
}
