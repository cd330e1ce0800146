# The processes of the program's earlier command on this connection. Every command of one connection is a
# child of the same sshd process, each in a session of its own, and the job runs one command at a time:
# the earlier command's session is that of our sibling. Built-ins in the loops over /proc. The text between
# the parentheses of /proc/PID/stat is the command name, which may hold blanks: the fields are counted
# after the last closing parenthesis (state, parent, group, session). Both are meant to run in a command
# substitution: they change the shell's variables _l, _p, _q and _s.

# The session ids of this shell's siblings.
# shellcheck disable=SC2086 # the fields of /proc/PID/stat are split on purpose
qj_sibling_sessions() {
  _l=; { read -r _l < /proc/$$/stat; } 2>/dev/null
  set -- ${_l##*") "}; _q=$2
  for _p in /proc/[0-9]*; do
    [ "${_p#/proc/}" = "$$" ] && continue
    _l=; { read -r _l < $_p/stat; } 2>/dev/null; [ -n "$_l" ] || continue
    set -- ${_l##*") "}; [ "$2" = "$_q" ] && echo "$4"
  done
}

# The live processes (zombies left out) of the sessions named in the arguments.
# shellcheck disable=SC2086 # the fields of /proc/PID/stat and the list of sessions are split on purpose
qj_session_members() {
  _q=$*
  for _p in /proc/[0-9]*; do
    _l=; { read -r _l < $_p/stat; } 2>/dev/null; [ -n "$_l" ] || continue
    set -- ${_l##*") "}; [ "$1" = Z ] && continue
    for _s in $_q; do [ "$4" = "$_s" ] && echo "${_p#/proc/}"; done
  done
}
