# Ends a terminal command that was cancelled or ran out of time. Closing a channel ends nothing on the
# server: without a terminal, sshd leaves the command running. So this runs on a second channel of the same
# connection: every channel of one connection carries the same SSH_CONNECTION, which finds our command's
# processes and through them its group (QJ_CMD_GROUP of terminal.sh), and nothing of another connection's.
# TERM first; a short KILL round in the background catches what ignores it, so the job does not wait for it.
[ -n "$SSH_CONNECTION" ] || exit 0
l=$(grep -lzxF "SSH_CONNECTION=$SSH_CONNECTION" /proc/[0-9]*/environ 2>/dev/null)
[ -n "$l" ] || exit 0
g=$(printf '%s\n' "$l" | xargs grep -zh '^QJ_CMD_GROUP=[0-9][0-9]*$' 2>/dev/null | tr '\000' '\n' | cut -d= -f2 | sort -u)
for n in $g; do [ "$n" -gt 1 ] && [ "$n" != "$$" ] && kill -TERM -- "-$n" 2>/dev/null; done
if [ -n "$g" ]; then ( sleep 2; for n in $g; do [ "$n" -gt 1 ] && kill -KILL -- "-$n" 2>/dev/null; done ) </dev/null >/dev/null 2>&1 & fi
exit 0
