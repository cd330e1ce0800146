# Port lists as the kernel prints them ("a-b,c"), shared by the installers' engine and the program's
# removal. Plain POSIX sh (see proc.sh).

# The list $1 without the ports $2 to $3 (none when $2 is empty), followed by the extra range $4 when one
# is given. The kernel joins neighbouring ranges, so a set's own range cannot be found again as text; it is
# cut out by number.
qj_ports_minus() { # list lo hi [extra]
  printf '%s\n' "$1" | awk -v lo="$2" -v hi="$3" -v add="${4:-}" '
    function put(t) { out = out (out == "" ? "" : ",") t }
    { n = split($0, a, ",")
      for (i = 1; i <= n; i++) {
        if (a[i] == "") continue
        split(a[i], b, "-"); s = b[1] + 0; e = (b[2] == "") ? s : b[2] + 0
        if (lo == "" || e < lo + 0 || s > hi + 0) { put(s == e ? s : s "-" e); continue }
        if (s < lo + 0) put(s == lo - 1 ? s : s "-" (lo - 1))
        if (e > hi + 0) put(e == hi + 1 ? e : (hi + 1) "-" e)
      } }
    END { if (add != "") put(add); print out }'
}
