# Writes the ranges of printable code points as C++ initialisers, one
# "{0xLO, 0xHI}," per line, from a UnicodeData.txt file.
# Printable: letters, marks, numbers, punctuation, symbols and the blank;
# controls, format characters, surrogates, private use, unassigned code
# points and every space but the blank are not.
# Usage: awk -v out=FILE -f printable_table.awk UnicodeData.txt
BEGIN { FS = ";"; lo = -1; hi = -2 }

function hex(s) {
  n = 0
  s = toupper(s)
  for (i = 1; i <= length(s); i++) {
    n = n * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1
  }
  return n
}

function add(a, b) {
  if (a == hi + 1) {
    hi = b
    return
  }
  flush()
  lo = a
  hi = b
}

function flush() {
  if (lo >= 0) {
    printf "{0x%X, 0x%X},\n", lo, hi > out
  }
}

{
  cp = hex($1)
  printable = $3 ~ /^[LMNPS]/ || cp == 32
  if ($2 ~ /, First>$/) {
    first = cp
    next
  }
  start = ($2 ~ /, Last>$/) ? first : cp
  if (printable) {
    add(start, cp)
  }
}

END {
  flush()
  if (lo < 0) {
    print "printable_table.awk: no printable code points read" > "/dev/stderr"
    exit 1
  }
}
