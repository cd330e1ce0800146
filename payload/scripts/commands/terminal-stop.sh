# Ends a terminal command that was cancelled or ran out of time. Closing a channel ends nothing on the
# server: without a terminal, sshd leaves the command running. So this runs on a second channel of the same
# connection: every channel of one connection carries the same SSH_CONNECTION, and every process that the
# command started carries its marker (QJ_CMD_GROUP of terminal.sh) in the environment it inherited, also
# one that left the command's process group and session (setsid) or was left to init (a daemon's double
# fork); nothing of another connection carries both. Those processes and the command's process group get
# TERM first; a short KILL round in the background looks again (a child forked meanwhile included) and
# catches what ignores it, so the job does not wait for it.
[ -n "$SSH_CONNECTION" ] || exit 0
ours() {
  grep -lzxF "SSH_CONNECTION=$SSH_CONNECTION" /proc/[0-9]*/environ 2>/dev/null | while read -r e; do
    p=${e#/proc/}
    p=${p%/environ}
    [ "$p" != "$$" ] && grep -qzx 'QJ_CMD_GROUP=[0-9][0-9]*' "$e" 2>/dev/null && echo "$p"
  done
}
l=$(ours)
[ -n "$l" ] || exit 0
g=$(for p in $l; do tr '\000' '\n' <"/proc/$p/environ" 2>/dev/null; done | sed -n 's/^QJ_CMD_GROUP=\([0-9][0-9]*\)$/\1/p' | sort -u)
for n in $g; do [ "$n" -gt 1 ] && [ "$n" != "$$" ] && kill -TERM -- "-$n" 2>/dev/null; done
for p in $l; do kill -TERM "$p" 2>/dev/null; done
(
  sleep 2
  for n in $g; do [ "$n" -gt 1 ] && kill -KILL -- "-$n" 2>/dev/null; done
  for p in $(ours); do kill -KILL "$p" 2>/dev/null; done
) </dev/null >/dev/null 2>&1 &
exit 0
