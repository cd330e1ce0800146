# After a cancel inside the installer ($1: the set's folder): ends the installer's session, waits for a
# switch that had already begun, then prints the folder's set identity and QJ_SETTLED.
#
# Every command of one connection is a child of the same sshd process, each in a session of its own: the
# installer's session is that of our sibling (the job runs one command at a time). Its processes get
# SIGTERM (and SIGCONT, in case one is stopped), then SIGKILL after 10 s; zombies, which nobody may reap
# here, are not waited for. The switch runs in a session of its own and is left alone: it is waited for,
# found by its script's path, also in the moment between its setsid and its exec. Built-ins in the loops
# over /proc. The text between the parentheses of /proc/PID/stat is the command name, which may hold
# blanks: the fields are counted after the last closing parenthesis (state, parent, group, session).
# @include parts/set-id.sh
# shellcheck disable=SC2086 # the fields of /proc/PID/stat and the lists of process ids are split on purpose
{
  f=$1
  me=$$; l=; { read -r l < /proc/$me/stat; } 2>/dev/null
  set -- ${l##*") "}; pp=$2; ss=
  for p in /proc/[0-9]*; do
    p=${p#/proc/}; [ "$p" = "$me" ] && continue
    l=; { read -r l < /proc/$p/stat; } 2>/dev/null; [ -n "$l" ] || continue
    set -- ${l##*") "}; [ "$2" = "$pp" ] && ss="$ss $4"
  done
  mem() {
    for p in /proc/[0-9]*; do
      l=; { read -r l < $p/stat; } 2>/dev/null; [ -n "$l" ] || continue
      set -- ${l##*") "}; [ "$1" = Z ] && continue
      for x in $ss; do [ "$4" = "$x" ] && echo ${p#/proc/}; done
    done
  }
  if [ -n "$ss" ]; then
    m=$(mem); [ -n "$m" ] && kill -TERM $m 2>/dev/null; [ -n "$m" ] && kill -CONT $m 2>/dev/null
    i=0; while [ $i -lt 50 ] && [ -n "$(mem)" ]; do sleep 0.2; i=$((i + 1)); done
    m=$(mem); [ -n "$m" ] && kill -KILL $m 2>/dev/null
  fi
  sw() {
    for p in /proc/[0-9]*; do
      c=; { read -r c < $p/comm; } 2>/dev/null
      case "$c" in rotat.sh|setsid) tr '\000' '\n' < $p/cmdline 2>/dev/null | grep -qxF "$f/.new/rotat.sh" && return 0 ;; esac
    done
    return 1
  }
  i=0; while [ $i -lt 800 ] && sw; do sleep 0.2; i=$((i + 1)); done
  qj_set_id "$f"
  echo QJ_SETTLED
}
