# The processes of the program's earlier command on this connection. Every command of one connection is a
# child of the same sshd process, each in a session of its own, and the job runs one command at a time:
# the earlier command's session is that of our sibling. Built-ins in the loops over /proc. The text between
# the parentheses of /proc/PID/stat is the command name, which may hold blanks: the fields are counted
# after the last closing parenthesis (state, parent, group, session).
# shellcheck disable=SC2086 # the fields of /proc/PID/stat are split on purpose

# The session ids of this shell's siblings.
qj_sibling_sessions() {
  local me l p pp
  me=$$; l=; { read -r l < /proc/$me/stat; } 2>/dev/null
  set -- ${l##*") "}; pp=$2
  for p in /proc/[0-9]*; do
    p=${p#/proc/}; [ "$p" = "$me" ] && continue
    l=; { read -r l < /proc/$p/stat; } 2>/dev/null; [ -n "$l" ] || continue
    set -- ${l##*") "}; [ "$2" = "$pp" ] && echo "$4"
  done
}

# The live processes (zombies left out) of the sessions named in the arguments.
qj_session_members() {
  local ids p l s
  ids=$*
  for p in /proc/[0-9]*; do
    l=; { read -r l < $p/stat; } 2>/dev/null; [ -n "$l" ] || continue
    set -- ${l##*") "}; [ "$1" = Z ] && continue
    for s in $ids; do [ "$4" = "$s" ] && echo ${p#/proc/}; done
  done
}
