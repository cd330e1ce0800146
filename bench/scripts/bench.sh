#!/usr/bin/env bash
# Benchmark of the IPv6 installer in the sandbox (not a test): for each proxy count, the wall time of the
# whole installation run, the time until every proxy answers through the echo host with its own exit
# address, the daemon's memory, and the time of a rotation with a tunnel kept open across it.
#
#   tests/sandbox/sandbox.sh run bench/scripts/bench.sh DAEMON COUNT...     (COUNT "max" = the most the
#                                                                           server's free ports allow)
set -uo pipefail
DAEMON=${1:?daemon executable}
shift
BENCH=$(cd "$(dirname "$0")" && pwd)
. "$BENCH/../../tests/scripts/lib.sh"
D6=/root/3proxy
PFX=2001:db8:100:9

reset_server() {
  ssh_server "{ $(removal_cmd /root/3proxy-ipv4); $(removal_cmd $D6); } >/dev/null; crontab -r 2>/dev/null; true"
  stage_daemon
}
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# Each figure is printed as soon as it is measured: large sets take long, and a run cut short still tells.
for count in "$@"; do
  reset_server
  if [ "$count" = max ]; then
    run_script "$SCRIPT6" "$(deploy6 $PFX 64 100000 1 1 h h)"
    count=$(grep -o 'En fazla [0-9]*' "$WORK/out" | grep -o '[0-9]*$')
    [ -n "$count" ] || { echo "maximum not reported" >&2; cat "$WORK/out" >&2; exit 1; }
  fi
  t0=$(now)
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 "$count" 1 1 h h)"
  t1=$(now)
  grep -q 'KURULUM BAŞARILI' "$WORK/out" || { echo "install of $count failed" >&2; tail -20 "$WORK/out" >&2; exit 1; }
  echo "$count proxies: install $(secs "$t0" "$t1") s"
  server_file $D6/proxyler.txt >"$WORK/list"
  server_file /root/ip.list >"$WORK/exits"
  ans=$(python3 "$BENCH/probe.py" "$WORK/list" "$WORK/exits" 300 400)
  t2=$(now)
  echo "$count proxies: all answering $(secs "$t1" "$t2") s after the install ($ans)"
  mem=$(ssh_server "$(pids_fn $D6); k=0; n=0; for p in \$(qj_pids); do n=\$((n + 1)); k=\$((k + \$(awk '/^VmRSS/ {print \$2}' /proc/\$p/status))); done; echo \"\$((k / 1024)) MB/\$n proc\"")
  echo "$count proxies: daemon memory $mem"
  IFS=: read -r h p u w <"$WORK/list"
  rm -f "$WORK/tunnel" "$WORK/tunnel.go"
  python3 "$BENCH/../../tests/scripts/tunnel.py" "$h" "$p" "$u" "$w" 2001:db8:ec0::80 80 "$WORK/tunnel" &
  tp=$!
  for _ in $(seq 100); do [ -s "$WORK/tunnel" ] && break; sleep 0.1; done
  t3=$(now)
  run_script "$SCRIPT6" "$(manage 8 3)" 300
  t4=$(now)
  echo "$count proxies: rotation $(secs "$t3" "$t4") s"
  touch "$WORK/tunnel.go"
  wait "$tp"
  tunnel=broken
  grep -q '^second' "$WORK/tunnel" && tunnel=kept
  server_file /root/ip.list >"$WORK/exits"
  echo "$count proxies: open tunnel across the rotation $tunnel"
  ans2=$(python3 "$BENCH/probe.py" "$WORK/list" "$WORK/exits" 300 400)
  t5=$(now)
  echo "$count proxies: after the rotation $ans2"
  ssh_server "$(removal_cmd $D6)" >/dev/null
  t6=$(now)
  echo "$count proxies: removal $(secs "$t5" "$t6") s"
done
