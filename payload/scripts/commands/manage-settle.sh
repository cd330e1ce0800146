# After a cancel inside a management run ($1: the set's folder, $2: its file outside the folder, or empty):
# ends the menu script unless its change has begun, waits for a change that has begun, then prints
# QJ_MG_CUT when a change was cut off half-way or still runs, the set's fingerprint (parts/fingerprint.sh)
# and QJ_MG_SETTLED.
#
# Every command of one connection is a child of the same sshd process, each in a session of its own: the
# menu script's session is that of our sibling (the job runs one command at a time). The script and this
# command meet at one directory, "$1/.qj-change.SESSION" (qj_change of the installers): whichever side
# creates it first decides. Created here, the change never begins, and the session's processes get SIGTERM
# (and SIGCONT, in case one is stopped), then SIGKILL after 10 s; zombies, which nobody may reap here, are
# not waited for. Found there, the change runs to its end and is waited for, up to the script's own limit;
# nothing is signalled. The script removes the directory when its change is over, so one whose session has
# ended marks a change cut off half-way (it goes once reported).
# @include parts/fingerprint.sh
# @include parts/siblings.sh
# shellcheck disable=SC2086 # the fields of /proc/PID/stat and the lists of ids are split on purpose
{
  f=$1 x=$2
  ss=$(qj_sibling_sessions)
  # The live processes of the sessions in S.
  mem() { qj_session_members $S; }
  end=; wait=; mine=
  for s in $ss; do
    t=$f/.qj-change.$s
    if mkdir "$t" 2>/dev/null; then end="$end $s"; mine="$mine $t"
    elif [ -d "$t" ]; then wait="$wait $s"
    else end="$end $s"; fi
  done
  S=$end
  if [ -n "$S" ]; then
    m=$(mem); [ -n "$m" ] && kill -TERM $m 2>/dev/null; [ -n "$m" ] && kill -CONT $m 2>/dev/null
    i=0; while [ $i -lt 50 ] && [ -n "$(mem)" ]; do sleep 0.2; i=$((i + 1)); done
    m=$(mem); [ -n "$m" ] && kill -KILL $m 2>/dev/null
  fi
  [ -z "$mine" ] || rmdir $mine 2>/dev/null
  S=$wait
  i=0; while [ -n "$S" ] && [ $i -lt 1500 ] && [ -n "$(mem)" ]; do sleep 0.2; i=$((i + 1)); done
  for t in "$f"/.qj-change.*; do
    [ -d "$t" ] || continue
    S=${t##*.}
    if [ -z "$(mem)" ]; then
      rmdir "$t" 2>/dev/null
      echo QJ_MG_CUT
    else
      case " $wait " in *" $S "*) echo QJ_MG_CUT ;; esac
    fi
  done
  qj_fingerprint "$f" "$x"
  echo QJ_MG_SETTLED
}
