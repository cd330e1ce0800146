# Empties a set's connection log ($1: the set's folder); the daemon goes on appending to the same file.
[ -f "$1/3proxy.log" ] && : >"$1/3proxy.log"
echo QJ_ACT_OK
