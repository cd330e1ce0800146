# After a cancel inside the installer ($1: the set's folder): ends the installer's session, waits for a
# switch that had already begun, takes away what a run stopped before its switch was building, then prints
# the folder's set identity and QJ_SETTLED.
#
# Every command of one connection is a child of the same sshd process, each in a session of its own: the
# installer's session is that of our sibling (the job runs one command at a time). Its processes get
# SIGTERM (and SIGCONT, in case one is stopped), then SIGKILL after 10 s; zombies, which nobody may reap
# here, are not waited for. A process that SIGKILL ended ran no clean-up of its own: the scratch folder
# that the installer names after its process id (/tmp/qj.PID.*) goes here, once its processes are gone
# (a process in an uninterruptible wait dies only when the wait ends, so that is waited for a while).
# The switch runs in a session of its own and is left alone: it is waited for, found by its script's path,
# also in the moment between its setsid and its exec.
#
# Without a switch, what the stopped run built aside in .new goes too, with what it put into the kernel
# for it (its probe's address on the loopback interface; the addresses of .new/ip.list on the interface
# that .new/.meta names, unless the new set was to be served by a local route), under the set's lock where
# the set has one: a rotation that holds it takes .new away itself. A long address list goes on in a
# process of its own, from a file that is already deleted, within the time the program gives this step.
# @include parts/set-id.sh
# @include parts/siblings.sh
# shellcheck disable=SC2086 # the fields of /proc/PID/stat and the lists of process ids are split on purpose
{
  f=$1
  ss=$(qj_sibling_sessions)
  mem() { qj_session_members $ss; }
  if [ -n "$ss" ]; then
    m=$(mem); all=$m; [ -n "$m" ] && kill -TERM $m 2>/dev/null; [ -n "$m" ] && kill -CONT $m 2>/dev/null
    i=0; while [ $i -lt 50 ] && m=$(mem) && [ -n "$m" ]; do all="$all $m"; sleep 0.2; i=$((i + 1)); done
    m=$(mem); [ -n "$m" ] && kill -KILL $m 2>/dev/null
    i=0; while [ $i -lt 25 ] && [ -n "$(mem)" ]; do sleep 0.2; i=$((i + 1)); done
    for p in $all; do rm -rf /tmp/qj.$p.*; done
  fi
  sw() {
    for p in /proc/[0-9]*; do
      c=; { read -r c < $p/comm; } 2>/dev/null
      case "$c" in rotat.sh|setsid) tr '\000' '\n' < $p/cmdline 2>/dev/null | grep -qxF "$f/.new/rotat.sh" && return 0 ;; esac
    done
    return 1
  }
  i=0; while [ $i -lt 750 ] && sw; do sleep 0.2; i=$((i + 1)); done
  n=$f/.new
  if [ -d "$n" ] && ! sw && { [ ! -f "$f/.lock" ] || { exec 9>>"$f/.lock" && flock -w 10 9 2>/dev/null; }; }; then
    [ -s "$n/probe" ] && while read -r a; do
      [ -n "$a" ] && ip -6 addr del "$a/128" dev lo 2>/dev/null
    done <"$n/probe"
    d=$(grep -m1 '^IFACE=' "$n/.meta" 2>/dev/null | cut -d= -f2)
    if [ -n "$d" ] && [ -s "$n/ip.list" ] && ! grep -q '^ROUTE=' "$n/.meta" 2>/dev/null; then
      t=$(mktemp) && tac "$n/ip.list" | awk -v dev="$d" 'NF { print "addr del " $1 "/128 dev " dev }' >"$t"
      if [ "$(wc -l <"$t")" -gt 1000 ]; then
        setsid ip -6 -force -batch - <"$t" >/dev/null 2>&1 9>&- &
      else
        ip -6 -force -batch "$t" >/dev/null 2>&1
      fi
      rm -f "$t"
    fi
    rm -rf "$n"
  fi
  exec 9>&-
  qj_set_id "$f"
  echo QJ_SETTLED
}
