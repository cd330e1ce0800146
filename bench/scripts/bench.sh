#!/usr/bin/env bash
# Benchmark of the IPv6 installer in the sandbox (not a test): for each proxy count, the wall time of the
# whole installation run, the time until every proxy answers through the echo host with its own exit
# address, the daemon's memory, the time of a rotation with a tunnel kept open across it and of the
# background removal of the old addresses that follows it, and the time of the program's removal.
#
#   tests/sandbox/sandbox.sh run bench/scripts/bench.sh DAEMON COUNT...     (COUNT "max" = the most the
#                                                                           server's free ports allow)
#
# With QJ_BENCH_NERKO set to the program's executable, the installation is the program's own
# "nerko --cli install" from the client (connection, IPv6 check, upload, old-address clean-up, installer,
# list, self-test, status) and its wall time is what is reported. QJ_BENCH_NO_ROTATION=1 stops after the
# memory figure.
#
# QJ_BENCH_PROFILE=onlink runs on the sandbox's on-link profile (the server's prefix found by neighbour
# discovery, so every exit is an address of the interface) instead of the default, where the prefix is
# routed to the server and one local route serves the set. QJ_BENCH_SCRIPT6 names another installer to
# measure (an earlier version of payload/scripts/ipv6.sh, for a before-and-after figure).
# A rotation that the installer hands to a background process (large sets on the link) is timed until that
# process ends.
set -uo pipefail
DAEMON=${1:?daemon executable}
shift
BENCH=$(cd "$(dirname "$0")" && pwd)
. "$BENCH/../../tests/scripts/lib.sh"
D6=/root/3proxy
PFX=2001:db8:100:9
SCRIPT6=${QJ_BENCH_SCRIPT6:-$SCRIPT6}
if [ "${QJ_BENCH_PROFILE:-default}" != default ]; then
  RESTORE_PROFILE=default
  "$QJ_SB_SCRIPT" profile "$QJ_BENCH_PROFILE" >/dev/null || exit 1
fi
echo "profile ${QJ_BENCH_PROFILE:-default}, installer $(basename "$SCRIPT6"), load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"

reset_server() {
  ssh_server "{ $(removal_cmd /root/3proxy-ipv4); $(removal_cmd $D6); } >/dev/null; crontab -r 2>/dev/null; true"
  stage_daemon
}
now() { date +%s.%N; }

# The program's installation from its command line, as a user would start it (output in $WORK/out).
cli_install() { # count
  local form
  # The program checks that the server's own address lies in the prefix: the sandbox server's is in the /48.
  form='{"kind":"Ipv6","prefix":"'${PFX%:*}'","subnet":"48","count":"'$1'","protocol":"Http","auth":"Random",'
  form+='"auth_user":"","auth_pass":"","auth_ips":"","log":false,"rotation":false,"rotation_min":"10",'
  form+='"ipv4":"","port":"20000","disable_firewall":false,"selftest":true}'
  "$QJ_BENCH_NERKO" --cli install --host "$QJ_SB_HOST" --port "$QJ_SB_PORT" --keyfile "$QJ_SB_KEY_ED25519" \
    --json "$form" >"$WORK/out" 2>&1
}

# Seconds until the rotation's background removal of old addresses has finished (at most 3600).
drop_done() {
  for _ in $(seq 7200); do
    ssh_server "test -e $D6/ip.drop || test -e $D6/.drop.pid" || return 0
    sleep 0.5
  done
  return 1
}
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# Waits (at most an hour) until no rotation started in the background runs any more.
rotation_done() {
  for _ in $(seq 7200); do
    ssh_server "for p in /proc/[0-9]*; do tr '\\0' ' ' <\$p/cmdline 2>/dev/null | grep -q '[r]otat.sh rotate' && exit 1; done; exit 0" && return 0
    sleep 0.5
  done
  return 1
}

# Each figure is printed as soon as it is measured: large sets take long, and a run cut short still tells.
for count in "$@"; do
  reset_server
  if [ "$count" = max ]; then
    run_script "$SCRIPT6" "$(deploy6 $PFX 64 100000 1 1 h h)"
    count=$(grep -o 'En fazla [0-9]*' "$WORK/out" | grep -o '[0-9]*$')
    [ -n "$count" ] || { echo "maximum not reported" >&2; cat "$WORK/out" >&2; exit 1; }
  fi
  t0=$(now)
  if [ -n "${QJ_BENCH_NERKO:-}" ]; then
    cli_install "$count"
    t1=$(now)
    grep -q 'Kurulum tamamlandı' "$WORK/out" || { echo "install of $count failed" >&2; tail -20 "$WORK/out" >&2; exit 1; }
    echo "$count proxies: nerko --cli install $(secs "$t0" "$t1") s"
  else
    run_script "$SCRIPT6" "$(deploy6 $PFX 64 "$count" 1 1 h h)"
    t1=$(now)
    grep -q 'KURULUM BAŞARILI' "$WORK/out" || { echo "install of $count failed" >&2; tail -20 "$WORK/out" >&2; exit 1; }
    echo "$count proxies: install $(secs "$t0" "$t1") s"
  fi
  server_file $D6/proxyler.txt >"$WORK/list"
  server_file /root/ip.list >"$WORK/exits"
  ans=$(python3 "$BENCH/probe.py" "$WORK/list" "$WORK/exits" 300 400)
  t2=$(now)
  echo "$count proxies: all answering $(secs "$t1" "$t2") s after the install ($ans)"
  mem=$(ssh_server "$(pids_fn); k=0; n=0; for p in \$(qj_pids $D6); do n=\$((n + 1)); k=\$((k + \$(awk '/^VmRSS/ {print \$2}' /proc/\$p/status))); done; echo \"\$((k / 1024)) MB/\$n proc\"")
  echo "$count proxies: daemon memory $mem"
  if [ "${QJ_BENCH_NO_ROTATION:-}" = 1 ]; then
    echo "$count proxies: rotation left out"
    continue
  fi
  IFS=: read -r h p u w <"$WORK/list"
  rm -f "$WORK/tunnel" "$WORK/tunnel.go"
  python3 "$BENCH/../../tests/scripts/tunnel.py" "$h" "$p" "$u" "$w" 2001:db8:ec0::80 80 "$WORK/tunnel" &
  tp=$!
  for _ in $(seq 100); do [ -s "$WORK/tunnel" ] && break; sleep 0.1; done
  t3=$(now)
  run_script "$SCRIPT6" "$(manage 8 3)" 300
  # The tunnel is asked again at once: the echo host closes a connection that stays idle for 30 s.
  touch "$WORK/tunnel.go"
  if grep -q 'Rotasyon başlatıldı' "$WORK/out"; then
    rotation_done
    t4=$(now)
    echo "$count proxies: rotation (in the background) $(secs "$t3" "$t4") s"
  else
    t4=$(now)
    grep -q 'Rotasyon tamamlandı' "$WORK/out" || { echo "rotation of $count failed" >&2; tail -20 "$WORK/out" >&2; }
    echo "$count proxies: rotation $(secs "$t3" "$t4") s"
  fi
  wait "$tp"
  tunnel=broken
  grep -q '^second' "$WORK/tunnel" && tunnel=kept
  echo "$count proxies: open tunnel across the rotation $tunnel"
  drop_done
  t5=$(now)
  echo "$count proxies: old addresses removed $(secs "$t4" "$t5") s after the rotation returned"
  server_file /root/ip.list >"$WORK/exits"
  ans2=$(python3 "$BENCH/probe.py" "$WORK/list" "$WORK/exits" 300 400)
  echo "$count proxies: after the rotation $ans2"
  t5=$(now)
  ssh_server "$(removal_cmd $D6)" >/dev/null
  t6=$(now)
  echo "$count proxies: removal $(secs "$t5" "$t6") s"
done
