# Checks, from `strace -s 65536 -e trace=read,write`, that a program waiting
# for its terminal has put its question there first: every read of standard
# input follows writes to standard output, since the read before it, whose
# text ends in what the read answers: the shell's prompt or a question (">",
# or the register questions' "tOS"), or a menu (its last line "2 : ...").
# On a terminal the program writes a line at a time, so the text is that of
# all the writes since the read before.
#
# Prints: reads prompted shell_prompts
#   shell_prompts  reads that follow the shell's "\nMorvin>"
/ read\(0, / {
  reads++
  if (pending ~ />$/ || pending ~ /tOS$/ || pending ~ /\\n2 : [^\\]*\\n$/) prompted++
  if (pending ~ /\\nMorvin>$/) shell++
  pending = ""
  next
}
/ write\(1, "/ {
  text = $0
  sub(/^[^"]*"/, "", text)
  # The text ends before the closing quote and the length; a text cut short
  # by strace ("...) counts as no prompt.
  if (text ~ /"\.\.\., [0-9]+\) += [0-9]+$/) { pending = "(cut)"; next }
  sub(/", [0-9]+\) += [0-9]+$/, "", text)
  pending = pending text
  next
}
END { print reads + 0, prompted + 0, shell + 0 }
