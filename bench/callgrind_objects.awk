# Splits a callgrind profile by object: the instructions each object executed
# itself, and the instructions spent in calls that one object's functions
# made into another object (everything below the call). The program entry
# that calls all the rest ("(below main)", _start) is left out.
#
#   awk -f callgrind_objects.awk callgrind.out
#
# Prints lines "self OBJECT IR" and "calls CALLER CALLEE IR".
function resolve(field, table,   id, name) {
  if (match(field, /^\([0-9]+\)/)) {
    id = substr(field, 2, RLENGTH - 2)
    name = substr(field, RLENGTH + 1)
    sub(/^ /, "", name)
    if (name != "") table[id] = name
    return table[id]
  }
  return field
}
/^ob=/ { ob = resolve(substr($0, 4), objects); next }
/^cob=/ { cob = resolve(substr($0, 5), objects); next }
/^fn=/ { fn = resolve(substr($0, 4), functions); next }
/^cfn=/ { resolve(substr($0, 5), functions); next }
/^calls=/ { in_call = 1; next }
/^[0-9+*-]/ {
  if (in_call) {
    callee = cob == "" ? ob : cob
    if (callee != ob && fn != "(below main)" && fn != "_start") calls[ob SUBSEP callee] += $2
    in_call = 0
    cob = ""
  } else {
    self[ob] += $2
  }
  next
}
END {
  for (o in self) printf "self\t%s\t%.0f\n", o, self[o]
  for (k in calls) {
    split(k, pair, SUBSEP)
    printf "calls\t%s\t%s\t%.0f\n", pair[1], pair[2], calls[k]
  }
}
