# Counts the calls a program made on the device nodes, from the trace of the
# simulated shelf, and checks that every access has the shape that the
# hardware contract asks for: open, one absolute seek, one transfer, close,
# all on the one node the command is about.
#
#   awk -v node=NODE -f node_calls.awk TRACE
#
# Prints: accesses opens seeks transfers closes other broken restarted
#   other      calls on another node, and calls the shelf refused
#   broken     calls out of the open-seek-transfer-close order, failed calls,
#              and accesses left open at the end
#   restarted  accesses ended by a controller reset inside their transfer
BEGIN {
  split("hostbus mainbus gpio i2c flash", list, " ")
  for (i in list) nodes[list[i]] = 1
}
$1 == "refused" { other++; next }
($1 == "open" || $1 == "lseek" || $1 == "read" || $1 == "write" || $1 == "close") && ($2 in nodes) {
  if ($2 != node) { other++; next }
  if ($0 ~ / -> -1 /) broken++
  if ($1 == "open") {
    if (state != 0) broken++
    opens++; state = 1
  } else if ($1 == "lseek") {
    if (state != 1) broken++
    seeks++; state = 2
  } else if ($1 == "close") {
    if (state != 3) broken++
    closes++; state = 0
  } else {
    if (state != 2) broken++
    transfers++; state = 3
  }
  next
}
# The processor restarts as the transfer that reset it completes; the node
# goes down with the program.
$1 == "reset" && $2 == "controller" {
  if (state == 3) { restarted++; state = 0 }
  next
}
END {
  if (state != 0) broken++
  print opens + 0, opens + 0, seeks + 0, transfers + 0, closes + 0, other + 0, broken + 0, restarted + 0
}
