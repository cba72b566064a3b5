# Reads CTest's output (run with output on failure) and prints it compactly
# for scripts/test: one progress line (rewritten in place on a terminal, a
# line at every fifth of the run otherwise), the name of each failure as it
# happens, then a summary per test program, the reasons of the skipped tests
# and every failure in full.
#
#   awk -v tty=0|1 -v preset=NAME -v names=FILE [-v tests_log=LOG] -f test-summary.awk
#
# FILE maps test names to the test program they belong to: "name<TAB>label".
# LOG is CTest's own record of the run (Testing/Temporary/LastTest.log),
# which keeps the output of the tests that passed or were skipped: a skip's
# reason is the text after its "FILE:LINE: Skipped" line.
# Plain POSIX awk (Debian's default awk is mawk).

BEGIN {
  FS = "\t"
  nlabels = 0
  while ((getline line < names) > 0) {
    split(line, f, "\t")
    label_of[f[1]] = f[2]
    if (!(f[2] in passed)) {
      order[++nlabels] = f[2]
      passed[f[2]] = 0; failed[f[2]] = 0; skipped[f[2]] = 0
    }
  }
  close(names)
  FS = " "
  done = 0
  total = 0
  capturing = 0
  nfailed = 0
  nskipped = 0
  elapsed = ""
  next_mark = 1
}

function label(name) {
  return (name in label_of) ? label_of[name] : "other"
}

function progress(    pct) {
  if (total == 0)
    return
  if (tty) {
    printf "\r  %s: %d/%d tests, %d failed ", preset, done, total, nfailed
    fflush()
  } else {
    pct = int(done * 5 / total)
    if (pct >= next_mark || done == total) {
      printf "  %s: %d/%d tests, %d failed\n", preset, done, total, nfailed
      fflush()
      next_mark = pct + 1
    }
  }
}

# The reason of each skipped test, from the tests' log: reason_of[name].
function read_skip_reasons(    line, name, in_reason, text) {
  if (tests_log == "")
    return
  name = ""
  in_reason = 0
  while ((getline line < tests_log) > 0) {
    if (line ~ /^[0-9]+\/[0-9]+ Testing: /) {
      name = line
      sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
      in_reason = 0
    } else if (line ~ /: Skipped$/) {
      in_reason = 1
      text = ""
    } else if (in_reason) {
      if (line == "" || line ~ /^\[/ || line == "<end of output>") {
        in_reason = 0
        if (text != "" && !(name in reason_of))
          reason_of[name] = text
      } else {
        text = (text == "") ? line : text " " line
      }
    }
  }
  close(tests_log)
}

function print_skips(    i, r, n, order_r, cases) {
  if (nskipped == 0)
    return
  read_skip_reasons()
  n = 0
  for (i = 1; i <= nskipped; i++) {
    r = (skip_names[i] in reason_of) ? reason_of[skip_names[i]] : "no reason given"
    if (!(r in cases)) {
      order_r[++n] = r
      cases[r] = skip_names[i]
    } else {
      cases[r] = cases[r] ", " skip_names[i]
    }
  }
  for (i = 1; i <= n; i++)
    printf "    skipped (%s): %s\n", order_r[i], cases[order_r[i]]
}

function clear_line() {
  if (tty)
    printf "\r%*s\r", 60, ""
}

# A result line: "  12/5136 Test   #12: Suite.Case ......   Passed    0.01 sec"
/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
  capturing = 0
  rest = $0
  sub(/^ *[0-9]+\//, "", rest)
  total = rest + 0
  sub(/^[0-9]+ Test +#[0-9]+: /, "", rest)
  split(rest, w, " ")
  name = w[1]
  status = rest
  sub(/^[^ ]+ [ .]*/, "", status)
  sub(/ +[0-9.]+ sec$/, "", status)
  sub(/^\*+/, "", status)
  l = label(name)
  if (!(l in passed)) {
    order[++nlabels] = l
    passed[l] = 0; failed[l] = 0; skipped[l] = 0
  }
  done++
  if (status ~ /^Passed/) {
    passed[l]++
  } else if (status ~ /Skipped|Disabled/) {
    skipped[l]++
    skip_names[++nskipped] = name
  } else {
    failed[l]++
    nfailed++
    fail_name[nfailed] = name
    fail_status[nfailed] = status
    fail_text[nfailed] = ""
    capturing = 1
    clear_line()
    printf "  FAILED %s (%s)\n", name, status
  }
  progress()
  next
}

/^ +Start +[0-9]+: / { capturing = 0; next }
/^[0-9]+% tests passed/ { capturing = 0; next }
/^The following tests/ { capturing = 0; next }
/^Total Test time \(real\)/ {
  capturing = 0
  elapsed = $0
  sub(/^.*= */, "", elapsed)
  next
}

capturing { fail_text[nfailed] = fail_text[nfailed] $0 "\n" }

# Anything CTest says outside the tests (no tests found, a bad preset).
!capturing && done == 0 && !/^(Test project|Internal ctest)/ && NF > 0 { early = early $0 "\n" }

END {
  clear_line()
  if (done == 0) {
    printf "%s", early
    printf "  %s: no tests ran\n", preset
    exit 1
  }
  width = 0
  for (i = 1; i <= nlabels; i++)
    if (length(order[i]) > width)
      width = length(order[i])
  printf "  %s: %d tests in %s\n", preset, done, elapsed
  for (i = 1; i <= nlabels; i++) {
    l = order[i]
    line = sprintf("    %-*s %5d passed", width, l, passed[l])
    if (failed[l])
      line = line sprintf(", %d FAILED", failed[l])
    if (skipped[l])
      line = line sprintf(", %d skipped", skipped[l])
    print line
  }
  print_skips()
  for (i = 1; i <= nfailed; i++) {
    sub(/\n+$/, "\n", fail_text[i])
    printf "\n---- FAILED %s (%s, %s)\n%s", fail_name[i], label(fail_name[i]), fail_status[i], fail_text[i]
  }
  if (nfailed)
    printf "\n  %s: %d of %d tests FAILED\n", preset, nfailed, done
  exit nfailed ? 1 : 0
}
