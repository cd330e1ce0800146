# The status of both sets and of the server: per set a "QJ_INST:" line (folder, running 1/0, list lines)
# and its settings as "QJ_META:" lines, then QJ_ROT, QJ_UP, QJ_LOAD, QJ_MEM and QJ_STATUS_DONE. Every error
# output is discarded, so that a missing tool only leaves its value empty. A login that may not look into
# /root or a set's folder sees no set at all; QJ_HIDDEN says so.
# @include ../shared/proc.sh
h=
[ -x /root ] || h=1
for d in /root/3proxy /root/3proxy-ipv4; do
  [ -z "$h" ] && [ -e "$d" ] && ! [ -x "$d" ] && h=1
  { [ -f "$d/.meta" ] || [ -x "$d/bin/3proxy" ]; } || continue
  r=0
  [ -n "$(qj_pids "$d")" ] && r=1
  c=0
  [ -f "$d/proxyler.txt" ] && c=$(wc -l <"$d/proxyler.txt" 2>/dev/null)
  echo "QJ_INST:$d:$r:$c"
  grep -E '^(AUTH|PTYPE|PORT|COUNT|LOG|SUBNET|IPV6|IPV4|CRON|USER|WHITELIST)=' "$d/.meta" 2>/dev/null |
    sed "s|^|QJ_META:$d:|"
done
# Root's crontab when it can be read, else the file the installer keeps where there is no crontab.
l=$({ crontab -u root -l 2>/dev/null || cat /root/.qj-crontab 2>/dev/null; } | grep -m1 'rotat.sh')
m=$(printf '%s\n' "$l" | sed -n 's|^\*/\([0-9][0-9]*\)[[:blank:]].*|\1|p')
echo "QJ_ROT:${m:-0}"
echo "QJ_UP:$(cut -d. -f1 /proc/uptime 2>/dev/null)"
echo "QJ_LOAD:$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)"
echo "QJ_MEM:$(free -m 2>/dev/null | awk '/^Mem:/{print $3"/"$2}')"
[ -n "$h" ] && echo QJ_HIDDEN
echo QJ_STATUS_DONE
