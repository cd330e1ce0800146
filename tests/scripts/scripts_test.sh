#!/usr/bin/env bash
# End-to-end tests of the two installer and management scripts against the sandbox server.
#
#   scripts_test.sh CASE DAEMON
#
# Runs in the sandbox's client namespace (sandbox.sh run). DAEMON is the proxy executable that the
# program's upload would place on the server. Cases: ipv6-random, ipv6-manual-socks, ipv6-open,
# ipv6-replace-reboot, ipv6-rotate-open, ipv6-refuse-cut, ipv4, stopped-reboot, ports-taken. In the
# sandbox's default profile the server's prefix is routed to it, and the set serves it with one local
# route; a case name ending in "-onlink" runs the case with the prefix on the link instead (the echo host
# finds each address by neighbour discovery), where the set puts every address on the interface. Without
# the daemon (a tree built without it) the case is skipped (77).
# QJ_SCRIPTS_NO_TRAFFIC=1 leaves out every check that needs a working proxy (for a stand-in daemon).
set -uo pipefail
CASE=${1:?case}
DAEMON=${2:?daemon}
. "$(dirname "$0")/lib.sh"

[ -n "${QJ_SB_HOST:-}" ] || { echo "SKIP: not inside the sandbox" >&2; exit 77; }
[ -x "$DAEMON" ] || { echo "SKIP: no daemon executable at $DAEMON" >&2; exit 77; }
TRAFFIC=1
[ "${QJ_SCRIPTS_NO_TRAFFIC:-}" = 1 ] && TRAFFIC=0

D6=/root/3proxy
D4=/root/3proxy-ipv4
PFX=2001:db8:100:7
PFX48=2001:db8:100

MODE=routed
if [[ $CASE == *-onlink ]]; then
  MODE=onlink
  CASE=${CASE%-onlink}
  RESTORE_PROFILE=default
  "$QJ_SB_SCRIPT" profile onlink >/dev/null || { echo "the sandbox did not switch to the onlink profile" >&2; exit 1; }
fi

# A clean server: neither set, no schedule, no left-over addresses or local routes, the daemon staged.
reset_server() {
  ssh_server "{ $(removal_cmd $D4); $(removal_cmd $D6); } >/dev/null; crontab -r 2>/dev/null; \
    ip -6 -o addr show scope global | awk '{print \$4, \$2}' | grep -v '^$QJ_SB_SERVER_IPV6/' | \
    sed 's/^/addr del /; s/ \([^ ]*\)\$/ dev \1/' | ip -6 -force -batch - 2>/dev/null; \
    $(lo_routes_cmd) | sed 's/^/route del /' | ip -6 -force -batch - 2>/dev/null; \
    echo 0 >/proc/sys/net/ipv6/ip_nonlocal_bind; true"
  stage_daemon
}

# The server's local routes over whole prefixes (the kind a routed set adds), one a line.
lo_routes_cmd() { printf '%s' "ip -6 route show table local type local dev lo | awk '\$2 ~ /\\// { print \$1, \$2, \"dev lo table local\" }'"; }

# What the kernel holds for a set of N proxies of the /64 prefix: on the link, N addresses on the interface
# and no local route; routed, no address and the one local route that .meta names, with non-local binding.
held6() { # count
  local got want
  got=$(ssh_server "echo \"\$(ip -6 -o addr show dev $QJ_SB_SERVER_IF | grep -c ' $PFX:')|\$($(lo_routes_cmd) | awk '{ print \$2 }' | paste -sd,)|\$(cat /proc/sys/net/ipv6/ip_nonlocal_bind)|\$(grep -m1 '^ROUTE=' $D6/.meta | cut -d= -f2)\"")
  if [ "$MODE" = onlink ]; then want="$1||0|"; else want="0|$PFX::/64|1|$PFX::/64"; fi
  [ "$got" = "$want" ] || { echo "kernel holds: $got; expected: $want" >&2; return 1; }
}

# Nothing of a removed set may stay: files, addresses, schedule lines, processes.
check_removed6() {
  local left
  left=$(ssh_server "ls -d $D6 /root/ip.list /root/ip.list2.sh /root/ip.list3.sh /root/.qj-crontab 2>/dev/null; \
    ip -6 -o addr show scope global | awk '{print \$4}' | grep -v '^$QJ_SB_SERVER_IPV6/'; \
    $(lo_routes_cmd); grep -v '^0\$' /proc/sys/net/ipv6/ip_nonlocal_bind | sed 's/^/ip_nonlocal_bind=/'; \
    crontab -l 2>/dev/null | grep rotat.sh; \
    for p in /proc/[0-9]*; do [ \"\$(cat \$p/comm 2>/dev/null)\" = 3proxy ] && echo proc \${p#/proc/}; done; \
    ps -eo args | grep -F '$D6/rotat.sh' | grep -v grep; true")
  [ -z "$left" ] || { echo "left behind: $left" >&2; return 1; }
}

# Every listed proxy answers with its credentials and leaves through its own address of the prefix.
check_exits6() { # list-file scheme expected-count
  probe_list "$1" "$2" "http://[$ECHO6]/" "$WORK/probe"
  ssh_server "cat /root/ip.list" >"$WORK/iplist"
  local n bad
  n=$(wc -l <"$WORK/probe")
  bad=$(paste -d' ' "$WORK/probe" "$WORK/iplist" | awk '$2 != $3' | head -n3)
  [ "$n" -eq "$3" ] || { echo "probed $n of $3" >&2; return 1; }
  [ -z "$bad" ] || { echo "wrong exits (port seen expected): $bad" >&2; return 1; }
  [ "$(awk '{print $2}' "$WORK/probe" | sort -u | wc -l)" -eq "$3" ]
}

list6() { server_file $D6/proxyler.txt >"$WORK/list"; }

# The same for every step-th proxy of a large set (the probe tries 16 proxies a second or so).
check_exits6_every() { # list-file scheme step
  awk -v s="$3" 'NR % s == 1' "$1" >"$WORK/sample"
  probe_list "$WORK/sample" "$2" "http://[$ECHO6]/" "$WORK/probe"
  ssh_server "cat /root/ip.list" | awk -v s="$3" 'NR % s == 1' >"$WORK/iplist"
  local n bad
  n=$(wc -l <"$WORK/sample")
  bad=$(paste -d' ' "$WORK/probe" "$WORK/iplist" | awk '$2 != $3' | head -n3)
  # shellcheck disable=SC2015  # the middle part is only a test
  [ "$n" -gt 0 ] && [ "$(wc -l <"$WORK/probe")" -eq "$n" ] ||
    { echo "probed $(wc -l <"$WORK/probe") of $n" >&2; return 1; }
  [ -z "$bad" ] || { echo "wrong exits (port seen expected): $bad" >&2; return 1; }
}

case_ipv6_random() {
  reset_server
  # Refused before any change: a count larger than the free ports names the maximum.
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 70000 1 1 h h)"
  check "count above the maximum is refused with the maximum named" \
    grep -qE '✗ HATA: En fazla [0-9]+ proxy' "$WORK/out"
  check "refused count changed nothing" test -z "$(ssh_server "ls -d $D6 /root/ip.list 2>/dev/null")"
  # Invalid answers: each refused, nothing installed.
  # shellcheck disable=SC2016  # a literal $( in a password answer
  for bad in "$(deploy6 '2001:db8:1:2;reboot' 64 5 1 1 h h)" "$(deploy6 $PFX 65 5 1 1 h h)" \
    "$(deploy6 $PFX 64 0 1 1 h h)" "$(deploy6 $PFX 64 5 3 1 h h)" "$(deploy6 $PFX 64 5 1 2 'a b' pass h h)" \
    "$(deploy6 $PFX 64 5 1 2 user 'pa$(id)' h h)" "$(deploy6 $PFX 64 5 1 4 '1.2.3.0/24' h h)" \
    "$(deploy6 $PFX 64 5 1 1 x h)" "$(deploy6 $PFX 64 5 1 1 h e 61)" "$(deploy6 fe80:0:0:1 64 5 1 1 h h)"; do
    run_script "$SCRIPT6" "$bad"
    # shellcheck disable=SC2015  # the middle part is only a test
    out_has '✗ HATA' && ! out_has 'KURULUM BAŞARILI' || { fail "answer accepted: $(echo "$bad" | tr '\n' ' ')"; show_out; }
  done
  check "refused answers left nothing" test -z "$(ssh_server "ls -d $D6 /root/ip.list 2>/dev/null")"

  run_script "$SCRIPT6" "$(deploy6 $PFX 64 60 1 1 h e 10)"
  out_has 'KURULUM BAŞARILI' || show_out
  check "install prints KURULUM BAŞARILI" out_has 'KURULUM BAŞARILI'
  check "summary line names the count" grep -qE 'Durum:.*Proxy: 60\b' "$WORK/out"
  check "script ends at the end of input" out_has 'QJ_RUN_DONE_0'
  check "no refusal during install" test "$(refusals)" -eq 0
  check ".meta keys" test "$(meta $D6 AUTH) $(meta $D6 PTYPE) $(meta $D6 LOG) $(meta $D6 SUBNET) $(meta $D6 IPV6)" = \
    "proxy1 http off 64 $PFX"
  local port
  port=$(meta $D6 PORT)
  list6
  # shellcheck disable=SC2016  # an awk program
  check "proxyler.txt: 60 host:port:user:pass lines from PORT" \
    awk -F: -v p="$port" -v h="$QJ_SB_SERVER_IPV4" 'NF != 4 || $1 != h || $2 != p + NR - 1 || $3 == "" || $4 == "" { bad = 1 } END { exit bad || NR != 60 }' "$WORK/list"
  check "ip.list holds 60 distinct addresses of the prefix" \
    test "$(ssh_server "grep -c '^$PFX:' /root/ip.list; sort -u /root/ip.list | wc -l" | paste -sd' ')" = "60 60"
  check "the kernel holds the exits as the network wants ($MODE)" held6 60
  # The kernel merges neighbouring ranges, so the check is for cover, not for the text.
  check "proxy ports reserved from the ephemeral range" \
    ssh_server "tr ',' '\n' < /proc/sys/net/ipv4/ip_local_reserved_ports | awk -F- -v a=$port -v b=$((port + 59)) '{ if (\$2 == \"\") \$2 = \$1; if (\$1 <= a && \$2 >= b) f = 1 } END { exit !f }'"
  check "crontab: rotation line first, restart after boot" \
    test "$(ssh_server "crontab -l | grep rotat.sh | head -n1 | cut -c1-12")" = "*/10 * * * *"
  check "status sees the process" ssh_server "{ $(service_cmd $D6 state); } | grep -q QJ_STATE:running"

  local u1 p1
  u1=$(awk -F: 'NR == 1 {print $3}' "$WORK/list")
  p1=$(awk -F: 'NR == 1 {print $4}' "$WORK/list")
  if [ $TRAFFIC = 1 ]; then
    check "every proxy exits through its own IPv6 address" check_exits6 "$WORK/list" http 60
    check "no credentials: 407" test "$(code_via http "$QJ_SB_SERVER_IPV4" "$port" "" "" "http://[$ECHO6]/")" = 407
    check "wrong password refused" test "$(code_via http "$QJ_SB_SERVER_IPV4" "$port" "$u1" "x$p1" "http://[$ECHO6]/")" = 407
    check "another proxy's credentials refused" \
      refused http "$QJ_SB_SERVER_IPV4" $((port + 1)) "$u1" "$p1" "http://[$ECHO6]/"
    check "loopback target denied" refused http "$QJ_SB_SERVER_IPV4" "$port" "$u1" "$p1" "http://127.0.0.1:22/"
    check "loopback by name denied" refused http "$QJ_SB_SERVER_IPV4" "$port" "$u1" "$p1" "http://localhost:22/"
    check "IPv6 loopback denied" refused http "$QJ_SB_SERVER_IPV4" "$port" "$u1" "$p1" "http://[::1]:22/"
    check "the server's own address denied" refused http "$QJ_SB_SERVER_IPV4" "$port" "$u1" "$p1" "http://$QJ_SB_SERVER_IPV4:22/"
    check "IPv4 target leaves through the entry address" \
      test "$(via http "$QJ_SB_SERVER_IPV4" "$port" "$u1" "$p1" "http://$ECHO4/")" = "$QJ_SB_SERVER_IPV4"
  fi

  # Management: each request changes what it names and only that.
  local before
  before=$(server_sum $D6)
  run_script "$SCRIPT6" "$(manage 4 3 abc)" 300
  check "bad count refused" out_has '✗ HATA'
  run_script "$SCRIPT6" "$(manage 9x)" 300
  check "bad menu answer gives Gecersiz secim" test "$(refusals)" -eq 1
  run_script "$SCRIPT6" "$(manage 6 1 2 'bad user' secret)" 300
  run_script "$SCRIPT6" "$(manage 7 1 '10.0.0.1;id')" 300
  run_script "$SCRIPT6" "$(manage 8 1 0)" 300
  check "refused requests changed nothing" test "$(server_sum $D6)" = "$before"

  run_script "$SCRIPT6" "$(manage 5 1)" 300
  check "log on" test "$(meta $D6 LOG)" = on
  check "log line in config" ssh_server "grep -q '^log $D6/3proxy.log' $D6/3proxy.cfg"
  check "list unchanged by log switch" test "$(server_file $D6/proxyler.txt)" = "$(cat "$WORK/list")"
  if [ $TRAFFIC = 1 ]; then
    via http "$QJ_SB_SERVER_IPV4" "$port" "$u1" "$p1" "http://[$ECHO6]/" >/dev/null
    check "connection logged" wait_server "test -s $D6/3proxy.log"
  fi
  run_script "$SCRIPT6" "$(manage 5 1)" 300
  check "log off" test "$(meta $D6 LOG)" = off

  run_script "$SCRIPT6" "$(manage 6 3)" 300
  server_file $D6/proxyler.txt >"$WORK/list2"
  check "renewed passwords: same hosts, ports and users" \
    test "$(cut -d: -f1-3 "$WORK/list2")" = "$(cut -d: -f1-3 "$WORK/list")"
  check "renewed passwords differ" test -z "$(paste -d: "$WORK/list" "$WORK/list2" | awk -F: '$4 == $8')"
  if [ $TRAFFIC = 1 ]; then
    check "old password refused" test "$(code_via http "$QJ_SB_SERVER_IPV4" "$port" "$u1" "$p1" "http://[$ECHO6]/")" = 407
    check "new password works" test -n "$(via http "$QJ_SB_SERVER_IPV4" "$port" "$u1" "$(awk -F: 'NR == 1 {print $4}' "$WORK/list2")" "http://[$ECHO6]/")"
  fi

  run_script "$SCRIPT6" "$(manage 4 3 5)" 300
  list6
  # shellcheck disable=SC2016  # an awk program
  check "add 5 proxies: 65 lines, consecutive ports" \
    awk -F: -v p="$port" '$2 != p + NR - 1 { bad = 1 } END { exit bad || NR != 65 }' "$WORK/list"
  check "add 5 proxies: 65 addresses" test "$(ssh_server 'wc -l < /root/ip.list')" -eq 65
  [ $TRAFFIC = 1 ] && check "added proxies exit through their own addresses" check_exits6 "$WORK/list" http 65
  run_script "$SCRIPT6" "$(manage 4 4 5)" 300
  list6
  check "delete last 5: 60 lines" test "$(wc -l <"$WORK/list")" -eq 60
  check "deleted proxies' exits left the kernel" held6 60

  run_script "$SCRIPT6" "$(manage 4 1 20000)" 300
  list6
  check "new start port" test "$(meta $D6 PORT) $(head -n1 "$WORK/list" | cut -d: -f2)" = "20000 20000"
  if [ $TRAFFIC = 1 ]; then
    check "proxies answer on the new ports" check_exits6 "$WORK/list" http 60
    check "old port closed" test "$(code_via http "$QJ_SB_SERVER_IPV4" "$port" "" "" "http://[$ECHO6]/")" = 000
  fi
  port=20000

  run_script "$SCRIPT6" "$(manage 8 1 5)" 300
  check "rotation every 5 minutes" test "$(ssh_server "crontab -l | grep rotat.sh | head -n1 | cut -c1-3")" = "*/5"
  run_script "$SCRIPT6" "$(manage 8 2)" 300
  check "rotation off: no interval line" test -z "$(ssh_server "crontab -l | grep rotat.sh | grep '^\*/'")"
  check "rotation off: restart after boot stays" ssh_server "crontab -l | grep -q '^@reboot.*rotat.sh'"

  # Rotation with a tunnel open through the first proxy: every exit changes, the tunnel keeps working.
  ssh_server "cat /root/ip.list" >"$WORK/ip.before"
  local u p
  u=$(awk -F: 'NR == 1 {print $3}' "$WORK/list")
  p=$(awk -F: 'NR == 1 {print $4}' "$WORK/list")
  local tun_pid=""
  if [ $TRAFFIC = 1 ]; then
    python3 "$HERE/tunnel.py" "$QJ_SB_SERVER_IPV4" "$port" "$u" "$p" "$ECHO6" 80 "$WORK/tunnel" &
    tun_pid=$!
    for _ in $(seq 50); do [ -s "$WORK/tunnel" ] && break; sleep 0.2; done
  fi
  local t0 t1
  t0=$(date +%s%N)
  run_script "$SCRIPT6" "$(manage 8 3)" 300
  t1=$(date +%s%N)
  echo "rotation of 60 proxies: $(((t1 - t0) / 1000000)) ms"
  ssh_server "cat /root/ip.list" >"$WORK/ip.after"
  check "rotation: 60 new addresses" test "$(wc -l <"$WORK/ip.after")" -eq 60
  check "rotation: no address kept" test -z "$(sort "$WORK/ip.before" "$WORK/ip.after" | uniq -d)"
  check "rotation: credentials and ports stay" test "$(server_file $D6/proxyler.txt)" = "$(cat "$WORK/list")"
  if [ $TRAFFIC = 1 ]; then
    check "rotation: exits follow the new list" check_exits6 "$WORK/list" http 60
    touch "$WORK/tunnel.go"
    wait "$tun_pid"
    check "rotation: the open tunnel stayed up" grep -q '^second ' "$WORK/tunnel"
    check "rotation: tunnel kept its old exit" \
      test "$(awk '/^first /{print $2}' "$WORK/tunnel")" = "$(awk '/^second /{print $2}' "$WORK/tunnel")"
    check "the closed tunnel's exit is in use no more" wait_unused "$(awk '/^first /{print $2}' "$WORK/tunnel")"
  fi
  run_script "$SCRIPT6" "$(manage 8 3)" 300
  check "old addresses gone after the tunnel closed" held6 60
  check "scheduled rotation script runs alone" ssh_server "$D6/rotat.sh rotate >/dev/null 2>&1 && test \$(wc -l < /root/ip.list) -eq 60"

  # Removal with the program's own command.
  ssh_server "$(removal_cmd $D6)" >"$WORK/rm"
  check "removal reports" grep -q QJ_REMOVED "$WORK/rm"
  check "removal leaves nothing behind" check_removed6
  check "staged daemon folder removed with the last set" test -z "$(ssh_server 'ls -d /root/.qj-bin 2>/dev/null')"
}

case_ipv6_manual_socks() {
  reset_server
  run_script "$SCRIPT6" "$(deploy6 $PFX48 48 40 2 2 alice 'S3cret_.!@#%*-' e h)"
  out_has 'KURULUM BAŞARILI' || show_out
  check "socks install" out_has 'KURULUM BAŞARILI'
  check ".meta socks, manual user, log on" test "$(meta $D6 PTYPE) $(meta $D6 AUTH) $(meta $D6 USER) $(meta $D6 LOG) $(meta $D6 SUBNET)" = \
    "socks proxy2 alice on 48"
  list6
  check "list carries the one user and password" test "$(cut -d: -f3,4 "$WORK/list" | sort -u)" = 'alice:S3cret_.!@#%*-'
  check "no rotation line" test -z "$(ssh_server "crontab -l 2>/dev/null | grep '^\*/.*rotat.sh'")"
  check "/48 addresses inside the prefix" test "$(ssh_server "grep -c '^$PFX48:' /root/ip.list")" -eq 40
  local port
  port=$(meta $D6 PORT)
  if [ $TRAFFIC = 1 ]; then
    check "socks proxies exit through their own addresses" check_exits6 "$WORK/list" socks5h 40
    check "socks without credentials refused" refused socks5h "$QJ_SB_SERVER_IPV4" "$port" "" "" "http://[$ECHO6]/"
  fi
  run_script "$SCRIPT6" "$(manage 6 1 3)" 300
  check "auth none" test "$(meta $D6 AUTH)" = proxy3
  list6
  check "list without credentials" test "$(awk -F: 'NF != 2' "$WORK/list" | wc -l)" -eq 0
  [ $TRAFFIC = 1 ] && check "works without credentials" check_exits6 "$WORK/list" socks5h 40
  run_script "$SCRIPT6" "$(manage 6 1 2 bob pw1)" 300
  check "auth manual again" test "$(meta $D6 AUTH) $(meta $D6 USER)" = "proxy2 bob"
  if [ $TRAFFIC = 1 ]; then
    check "new user works" test -n "$(via socks5h "$QJ_SB_SERVER_IPV4" "$port" bob pw1 "http://[$ECHO6]/")"
    check "old user refused" refused socks5h "$QJ_SB_SERVER_IPV4" "$port" alice 'S3cret_.!@#%*-' "http://[$ECHO6]/"
  fi
  run_script "$SCRIPT6" "$(manage 6 3)" 300
  list6
  check "renew gives bob a new password" test "$(cut -d: -f3 "$WORK/list" | sort -u) $(cut -d: -f4 "$WORK/list" | sort -u | wc -l)" = "bob 1"
  check "renew changed the password" test "$(cut -d: -f4 "$WORK/list" | sort -u)" != pw1
  run_script "$SCRIPT6" "$(manage 6 1 1)" 300
  list6
  check "random credentials: distinct users" test "$(cut -d: -f3 "$WORK/list" | sort -u | wc -l)" -eq 40
  [ $TRAFFIC = 1 ] && check "random credentials work" check_exits6 "$WORK/list" socks5h 40
  ssh_server "$(removal_cmd $D6)" >/dev/null
  check "removal leaves nothing behind" check_removed6
}

case_ipv6_open() {
  reset_server
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 30 1 4 "$CLIENT4,2001:db8:1::1" h h)"
  out_has 'KURULUM BAŞARILI' || show_out
  check "whitelist install" test "$(meta $D6 AUTH) $(meta $D6 WHITELIST)" = "proxy4 $CLIENT4,2001:db8:1::1"
  list6
  check "list without credentials" test "$(awk -F: 'NF != 2' "$WORK/list" | wc -l)" -eq 0
  local port
  port=$(meta $D6 PORT)
  [ $TRAFFIC = 1 ] && check "listed client gets through" check_exits6 "$WORK/list" http 30
  run_script "$SCRIPT6" "$(manage 7 3 h)" 300
  check "clear answered h keeps the list" test "$(meta $D6 WHITELIST)" = "$CLIENT4,2001:db8:1::1"
  run_script "$SCRIPT6" "$(manage 7 1 "198.51.100.7,$CLIENT4")" 300
  check "whitelist add keeps no repeats" test "$(meta $D6 WHITELIST)" = "$CLIENT4,2001:db8:1::1,198.51.100.7"
  [ $TRAFFIC = 1 ] && check "listed client still gets through" test -n "$(via http "$QJ_SB_SERVER_IPV4" "$port" "" "" "http://[$ECHO6]/")"
  # Clearing the list in whitelist mode opens the set (no credentials) rather than locking everyone out.
  run_script "$SCRIPT6" "$(manage 7 3 e)" 300
  check "whitelist cleared" test -z "$(meta $D6 WHITELIST)"
  check "cleared whitelist makes the set open" test "$(meta $D6 AUTH)" = proxy3
  [ $TRAFFIC = 1 ] && check "open set lets the client in" test -n "$(via http "$QJ_SB_SERVER_IPV4" "$port" "" "" "http://[$ECHO6]/")"
  # The list means nothing to an open set: adding to it is refused and changes nothing.
  run_script "$SCRIPT6" "$(manage 7 1 "198.51.100.7")" 300
  check "whitelist add on an open set refused" out_has '✗ HATA: Beyaz liste yalnızca IP beyaz listesi'
  check "refused add left the set open" test "$(meta $D6 AUTH) $(meta $D6 WHITELIST)" = "proxy3 "

  # Replaced by an open set (no credentials) that is not whitelisted. It runs under 1,264 open files, where
  # the daemon shares 20 proxies out over four worker processes (each proxy counted with room for 2 x
  # maxconn 2000 connections) and 50 over five. A reload cannot add workers: adding proxies has to restart
  # the daemon, or the new proxies stay down.
  run_script_nofile 1264 "$SCRIPT6" "$(deploy6 $PFX 64 20 1 3 h h)"
  check "open install" test "$(meta $D6 AUTH)" = proxy3
  list6
  [ $TRAFFIC = 1 ] && check "open proxies work without credentials" check_exits6 "$WORK/list" http 20
  local procs
  procs=$(ssh_server "$(pids_fn); qj_pids $D6 | wc -l")
  check "20 proxies: master and workers" test "$procs" -ge 3
  run_script_nofile 1264 "$SCRIPT6" "$(manage 4 3 30)" 300
  check "30 proxies added" test "$(server_file $D6/proxyler.txt | wc -l)" -eq 50
  check "grown set runs with more workers" test "$(ssh_server "$(pids_fn); qj_pids $D6 | wc -l")" -gt "$procs"
  list6
  [ $TRAFFIC = 1 ] && check "added proxies beyond the started workers work" check_exits6 "$WORK/list" http 50
  ssh_server "$(removal_cmd $D6)" >/dev/null
  check "removal leaves nothing behind" check_removed6
}

case_ipv6_replace_reboot() {
  reset_server
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 40 1 1 h e 15)"
  check "first install" out_has 'KURULUM BAŞARILI'
  ssh_server "cat /root/ip.list" >"$WORK/first"
  # The deployment's own clean-up of earlier addresses leaves an installed set alone: those addresses
  # serve the running set until the installer switches to the new one.
  ssh_server "$(v6_cleanup_cmd)" >"$WORK/cleanup"
  check "clean-up says nothing while the set is installed" test ! -s "$WORK/cleanup"
  check "clean-up keeps the installed set's 40 exits" held6 40
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 25 2 1 h h)"
  out_has 'KURULUM BAŞARILI' || show_out
  check "second install" out_has 'KURULUM BAŞARILI'
  list6
  check "second set replaces the first: 25 proxies" test "$(wc -l <"$WORK/list")" -eq 25
  check "first set's addresses are gone" held6 25
  check "only one daemon" test "$(ssh_server "$(pids_fn); qj_pids $D6 | wc -l")" -ge 1
  check "rotation switched off by the new set" test -z "$(ssh_server "crontab -l | grep '^\*/.*rotat.sh'")"
  check "socks now" test "$(meta $D6 PTYPE)" = socks

  # A reboot: the daemon dies, the addresses, local routes, port reservation and non-local binding
  # vanish; cron's @reboot line runs.
  ssh_server "$(pids_fn); for p in \$(qj_pids $D6); do kill -9 \$p; done; \
    awk '{print \"addr del \" \$1 \"/128 dev $QJ_SB_SERVER_IF\"}' /root/ip.list | ip -6 -force -batch - 2>/dev/null; \
    $(lo_routes_cmd) | sed 's/^/route del /' | ip -6 -force -batch - 2>/dev/null; \
    echo 0 >/proc/sys/net/ipv6/ip_nonlocal_bind; echo > /proc/sys/net/ipv4/ip_local_reserved_ports"
  check "daemon gone" ssh_server "{ $(service_cmd $D6 state); } | grep -q QJ_STATE:stopped"
  local boot
  boot=$(ssh_server "crontab -l | sed -n 's/^@reboot //p' | grep -F '$D6/'")
  check "a restart-after-boot line exists" test -n "$boot"
  ssh_server "$boot"
  check "daemon back after boot" ssh_server "{ $(service_cmd $D6 state); } | grep -q QJ_STATE:running"
  check "exits back after boot" held6 25
  check "port reservation back after boot" ssh_server "grep -q '[0-9]' /proc/sys/net/ipv4/ip_local_reserved_ports"
  [ $TRAFFIC = 1 ] && check "proxies answer after boot" check_exits6 "$WORK/list" socks5h 25

  # The program's stop and start actions recognise what the scripts started.
  check "stop action" ssh_server "{ $(service_cmd $D6 stop); } | grep -q QJ_STATE:stopped"
  # A stopped set stays stopped through what runs by itself: a rotation, the timer's tick, and a reboot
  # (here the kernel forgets the set's exits and ports, and the stop's boot id no longer matches), whose
  # start puts the exits and ports back but no daemon.
  ssh_server "cat /root/ip.list" >"$WORK/stopped-exits"
  ssh_server "$D6/rotat.sh rotate; $D6/rotat.sh timer" >/dev/null 2>&1
  check "stopped: a rotation and the timer start nothing" \
    ssh_server "{ $(service_cmd $D6 state); } | grep -q QJ_STATE:stopped"
  check "stopped: the rotation left the exits alone" test "$(ssh_server "cat /root/ip.list")" = "$(cat "$WORK/stopped-exits")"
  ssh_server "echo 00000000-0000-0000-0000-000000000000 >$D6/.stopped; \
    awk '{print \"addr del \" \$1 \"/128 dev $QJ_SB_SERVER_IF\"}' /root/ip.list | ip -6 -force -batch - 2>/dev/null; \
    $(lo_routes_cmd) | sed 's/^/route del /' | ip -6 -force -batch - 2>/dev/null; \
    echo 0 >/proc/sys/net/ipv6/ip_nonlocal_bind; echo > /proc/sys/net/ipv4/ip_local_reserved_ports; $boot"
  check "stopped: still stopped after a reboot" ssh_server "{ $(service_cmd $D6 state); } | grep -q QJ_STATE:stopped"
  check "stopped: exits back after the reboot" held6 25
  check "stopped: port reservation back after the reboot" ssh_server "grep -q '[0-9]' /proc/sys/net/ipv4/ip_local_reserved_ports"
  check "stopped: the stop now holds this boot's id" \
    ssh_server "test \"\$(cat $D6/.stopped)\" = \"\$(cat /proc/sys/kernel/random/boot_id)\""
  check "start action" ssh_server "{ $(service_cmd $D6 start); } | grep -q QJ_STATE:running"
  check "start action takes the stop away" test -z "$(ssh_server "ls $D6/.stopped 2>/dev/null")"
  [ $TRAFFIC = 1 ] && check "proxies answer after start" check_exits6 "$WORK/list" socks5h 25
  ssh_server "$(removal_cmd $D6)" >/dev/null
  check "removal leaves nothing behind" check_removed6
}

# Waits (at most 60 s) until a server command succeeds.
wait_server() { # command
  for _ in $(seq 300); do
    ssh_server "$1" && return 0
    sleep 0.2
  done
  return 1
}

# Waits (at most 60 s) until no connection on the server uses the address, but for those in TIME-WAIT:
# what a rotation counts as an exit still in use.
wait_unused() { # address
  wait_server "! ss -Htan -6 2>/dev/null | awk '\$1 != \"LISTEN\" && \$1 != \"TIME-WAIT\" { print \$4 }' | grep -qF '[$1]:'"
}

# The number of the prefix's addresses on the server's interface.
addrs6() { ssh_server "ip -6 -o addr show dev $QJ_SB_SERVER_IF | grep -c ' $PFX:'"; }

# Waits (at most 120 s) until a rotation's background removal of old addresses has finished.
wait_drop() {
  for _ in $(seq 240); do
    ssh_server "test -e $D6/ip.drop || test -e $D6/.drop.pid" || return 0
    sleep 0.5
  done
  return 1
}

# A set large enough that a rotation leaves its old addresses to a background removal: the open tunnel
# keeps its exit, everything else moves, and whatever needs the set's lock (the next rotation, the
# program's removal) takes over an unfinished removal list.
# Keeps the server's address list as ip.before and opens a tunnel through the set's first proxy to the
# echo host; its reader (tun_pid) asks once more when $WORK/tunnel.go appears.
open_tunnel_first() {
  local port u p
  port=$(meta $D6 PORT)
  IFS=: read -r _ _ u p <"$WORK/list"
  ssh_server "cat /root/ip.list" >"$WORK/ip.before"
  rm -f "$WORK/tunnel" "$WORK/tunnel.go"
  python3 "$HERE/tunnel.py" "$QJ_SB_SERVER_IPV4" "$port" "$u" "$p" "$ECHO6" 80 "$WORK/tunnel" &
  tun_pid=$!
  for _ in $(seq 50); do [ -s "$WORK/tunnel" ] && break; sleep 0.2; done
  check "tunnel open before the rotation" grep -q '^first ' "$WORK/tunnel"
}

case_ipv6_rotate_open() {
  [ $TRAFFIC = 1 ] || { echo "SKIP: this case needs working proxies" >&2; exit 77; }
  reset_server
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 2000 1 1 h h)"
  out_has 'KURULUM BAŞARILI' || show_out
  check "2000 proxies installed" test "$(addrs6)" -eq 2000
  # The last 24 bits of an address pick its solicited-node group; the set shares at most 64 of them.
  check "the addresses share few solicited-node groups" test "$(ssh_server \
    "awk -F: '{ g = \"000\" \$(NF - 1); print substr(g, length(g) - 1), \$NF }' /root/ip.list | sort -u | wc -l")" -le 64
  list6
  local tun_pid
  open_tunnel_first

  run_script "$SCRIPT6" "$(manage 8 3)" 300
  # Asked again at once: the echo host closes a connection that stays idle for 30 s.
  touch "$WORK/tunnel.go"
  wait "$tun_pid"
  out_has 'Rotasyon tamamlandı' || show_out
  check "rotation: the open tunnel stayed up on its old exit" \
    test "$(awk '/^first /{print $2}' "$WORK/tunnel")" = "$(awk '/^second /{print $2}' "$WORK/tunnel")"
  check "rotation leaves the old addresses to a background removal" out_has 'arka planda'
  ssh_server "cat /root/ip.list" >"$WORK/ip.after"
  check "rotation: 2000 new addresses, none kept" \
    test "$(wc -l <"$WORK/ip.after") $(sort "$WORK/ip.before" "$WORK/ip.after" | uniq -d | wc -l)" = "2000 0"
  check "the tunnel's exit is kept for the next rotation" \
    test "$(server_file $D6/ip.prev)" = "$(awk '/^first /{print $2}' "$WORK/tunnel")"
  check "rotation: exits follow the new list" check_exits6_every "$WORK/list" http 40
  check "background removal finishes" wait_drop
  check "old addresses gone except the tunnel's exit" test "$(addrs6)" -eq 2001
  check "the closed tunnel's exit is in use no more" wait_unused "$(awk '/^first /{print $2}' "$WORK/tunnel")"

  # The next rotation starts while the earlier one's removal list is still being worked off. The removals
  # are held while the two waiting sets build up, so that the checks see the rule, not the kernel's pace.
  hold_drop
  run_script "$SCRIPT6" "$(manage 8 3)" 300
  check "the rotation's old addresses wait for the background removal" drop_held
  run_script "$SCRIPT6" "$(manage 8 3)" 300
  check "a rotation during a background removal takes it over" out_has 'Rotasyon tamamlandı'
  check "both sets of old addresses wait for one background removal" drop_held
  # Two sets of old addresses still waiting: a third rotation in a row is held back and changes nothing.
  ssh_server "cat /root/ip.list" >"$WORK/ip.before"
  run_script "$SCRIPT6" "$(manage 8 3)" 300
  check "a third rotation while two sets of old addresses wait is held back" out_has 'hâlâ kaldırılıyor'
  check "the held-back rotation leaves the exits as they were" \
    test "$(ssh_server "cat /root/ip.list" | sha256sum)" = "$(sha256sum <"$WORK/ip.before")"
  release_drop
  check "after both removals only the current addresses stay" wait_drop
  check "current addresses only" test "$(addrs6)" -eq 2000

  # A rotation cut short after adding its new addresses (listed only in ip.next): the next rotation
  # takes them away with the old ones.
  ssh_server "echo $PFX::dead:1 >$D6/ip.next; ip -6 addr add $PFX::dead:1/128 dev $QJ_SB_SERVER_IF nodad"
  run_script "$SCRIPT6" "$(manage 8 3)" 300
  wait_drop
  check "a cut-short rotation's addresses leave with the next one" \
    ssh_server "test -z \"\$(ip -6 -o addr show to $PFX::dead:1/128)\" && test ! -e $D6/ip.next"

  # The program's removal while a background removal runs (held, so that it still runs), and a cut-short
  # rotation's address again.
  hold_drop
  run_script "$SCRIPT6" "$(manage 8 3)" 300
  check "the rotation's old addresses wait for the background removal" drop_held
  ssh_server "echo $PFX::dead:2 >$D6/ip.next; ip -6 addr add $PFX::dead:2/128 dev $QJ_SB_SERVER_IF nodad"
  ssh_server "$(removal_cmd $D6)" >"$WORK/rm"
  release_drop
  check "removal during a background removal reports" grep -q QJ_REMOVED "$WORK/rm"
  check "removal during a background removal leaves nothing behind" check_removed6
}

# Under the prefix's local route a rotation is a reload, whatever the size of the set: a set above the
# size that goes to the background on the link renews every exit within the management run, the open
# tunnel keeps its exit (served by the same route), and no address list is left to work off. Leftovers of
# a deployment cut off before its switch (its probe's address, addresses it put on the link) go with it.
case_ipv6_rotate_routed() {
  [ $TRAFFIC = 1 ] || { echo "SKIP: this case needs working proxies" >&2; exit 77; }
  reset_server
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 21000 1 1 h h)"
  out_has 'KURULUM BAŞARILI' || show_out
  check "21000 proxies installed under one local route" held6 21000
  list6
  local tun_pid
  open_tunnel_first
  ssh_server "mkdir -p $D6/.new && echo $PFX::beef:2 >$D6/.new/probe && ip -6 addr add $PFX::beef:2/128 dev lo nodad && \
    echo $PFX::dead:2 >$D6/.new/ip.list && ip -6 addr add $PFX::dead:2/128 dev $QJ_SB_SERVER_IF nodad"

  run_script "$SCRIPT6" "$(manage 8 3)" 300
  touch "$WORK/tunnel.go"
  wait "$tun_pid"
  out_has 'Rotasyon tamamlandı' || show_out
  check "rotation of 21000 proxies ends within the run" out_has 'Rotasyon tamamlandı'
  check "rotation leaves nothing to a background removal" not out_has 'arka planda'
  check "rotation: the open tunnel stayed up on its old exit" \
    test "$(awk '/^first /{print $2}' "$WORK/tunnel")" = "$(awk '/^second /{print $2}' "$WORK/tunnel")"
  ssh_server "cat /root/ip.list" >"$WORK/ip.after"
  check "rotation: 21000 new addresses, none kept" \
    test "$(wc -l <"$WORK/ip.after") $(sort -u "$WORK/ip.after" | wc -l) $(sort "$WORK/ip.before" "$WORK/ip.after" | uniq -d | wc -l)" = "21000 21000 0"
  check "rotation: no old-address lists" test -z "$(ssh_server "ls $D6/ip.prev $D6/ip.drop $D6/ip.next $D6/.new 2>/dev/null")"
  check "rotation: the kernel holds the exits as before" held6 21000
  check "rotation: a cut-off deployment's addresses are gone" \
    test -z "$(ssh_server "ip -6 -o addr show to $PFX::beef:2/128; ip -6 -o addr show to $PFX::dead:2/128")"
  check "rotation: exits follow the new list" check_exits6_every "$WORK/list" http 500

  ssh_server "$(removal_cmd $D6)" >"$WORK/rm"
  check "removal reports" grep -q QJ_REMOVED "$WORK/rm"
  check "removal leaves nothing behind" check_removed6
}

case_ipv4() {
  reset_server
  local all="$QJ_SB_SERVER_IPV4,${QJ_SB_SERVER_IPV4_EXTRA}"
  for bad in "$(answers 1 '010.0.0.1' 1 1 20000 h "" 0 "")" "$(answers 1 '198.18.0.2:80' 1 1 20000 h "" 0 "")" \
    "$(answers 1 '' 1 1 1024 h "" 0 "")" "$(answers 1 '' 1 1 65001 h "" 0 "")" "$(answers 1 '192.0.2.1' 1 1 20000 h "" 0 "")" \
    "$(answers 1 '' 1 2 'x' 'pw' 20000 h "" 0 "")"; do
    run_script "$SCRIPT4" "$bad"
    # shellcheck disable=SC2015  # the middle part is only a test
    out_has '✗ HATA' && ! out_has 'KURULUM BAŞARILI' || { fail "answer accepted: $(echo "$bad" | tr '\n' ' ')"; show_out; }
  done
  check "refused answers left nothing" test -z "$(ssh_server "ls -d $D4 2>/dev/null")"

  run_script "$SCRIPT4" "$(answers 1 '' 1 1 20000 h "" 0 "")"
  out_has 'KURULUM BAŞARILI' || show_out
  check "install on the main address" out_has 'KURULUM BAŞARILI'
  check "summary count 1" grep -qE 'Durum:.*Proxy: 1\b' "$WORK/out"
  server_file $D4/proxyler.txt >"$WORK/list"
  check "one proxy on the main address, port 20000" test "$(cut -d: -f1,2 "$WORK/list")" = "$QJ_SB_SERVER_IPV4:20000"
  if [ $TRAFFIC = 1 ]; then
    IFS=: read -r h p u w <"$WORK/list"
    check "main-address proxy works" test "$(via http "$h" "$p" "$u" "$w" "http://$ECHO4/")" = "$QJ_SB_SERVER_IPV4"
    check "main-address proxy needs credentials" test "$(code_via http "$h" "$p" "" "" "http://$ECHO4/")" = 407
  fi

  # Replaced by a set on all three addresses, SOCKS5, one user.
  run_script "$SCRIPT4" "$(answers 1 "$all" 2 2 carol 'pw-123' 21000 e "" 0 "")"
  out_has 'KURULUM BAŞARILI' || show_out
  check "three-address install" out_has 'KURULUM BAŞARILI'
  server_file $D4/proxyler.txt >"$WORK/list"
  check "one proxy per address on consecutive ports" \
    test "$(cut -d: -f1,2 "$WORK/list" | paste -sd' ')" = "$(echo "$all" | tr ',' '\n' | awk '{print $0 ":" 21000 + NR - 1}' | paste -sd' ')"
  check ".meta of the IPv4 set" test "$(meta $D4 AUTH) $(meta $D4 PTYPE) $(meta $D4 PORT) $(meta $D4 LOG) $(meta $D4 USER)" = \
    "proxy2 socks 21000 on carol"
  if [ $TRAFFIC = 1 ]; then
    probe_list "$WORK/list" socks5h "http://$ECHO4/" "$WORK/probe"
    check "each proxy leaves through its own IPv4 address" \
      test "$(awk '{print $2}' "$WORK/probe" | paste -sd,)" = "$all"
  fi
  local before
  before=$(server_sum $D4)
  run_script "$SCRIPT4" "$(manage 4 3 '1.2.3.4')" 300
  run_script "$SCRIPT4" "$(manage 4 3 '198.18.1.2')" 300
  run_script "$SCRIPT4" "$(manage 8 3)" 300
  check "IPv4 menu has no rotation" test "$(refusals)" -ge 1
  # After an entry the set does not have, the remaining answers ("1", then "10") must not reach the main
  # menu, where "1" starts the installer: the run ends at the refusal.
  run_script "$SCRIPT4" "$(manage 8 1 10)" 300
  check "missing entry ends the run with its reason" out_has '✗ HATA: IPv4 setinde adres rotasyonu yok'
  check "missing entry never reaches the installer" test -z "$(grep -F '[1/' "$WORK/out")"
  run_script "$SCRIPT4" "$(manage 4 9 1 10)" 300
  check "missing submenu entry ends the run" test "$(refusals)" -eq 1
  check "missing submenu entry never reaches another entry" test -z "$(grep -F 'Yeni başlangıç portu' "$WORK/out")"
  check "refused requests changed nothing" test "$(server_sum $D4)" = "$before"
  run_script "$SCRIPT4" "$(manage 4 4 2)" 300
  check "delete last 2" test "$(server_file $D4/proxyler.txt | wc -l)" -eq 1
  run_script "$SCRIPT4" "$(manage 4 3 198.18.1.3)" 300
  server_file $D4/proxyler.txt >"$WORK/list"
  check "add IP gets the next port" test "$(sed -n 2p "$WORK/list" | cut -d: -f1,2)" = "198.18.1.3:21001"
  [ $TRAFFIC = 1 ] && check "added address proxy works" \
    test "$(via socks5h 198.18.1.3 21001 carol pw-123 "http://$ECHO4/")" = 198.18.1.3
  run_script "$SCRIPT4" "$(manage 4 1 22000)" 300
  check "port change" test "$(server_file $D4/proxyler.txt | cut -d: -f2 | paste -sd' ')" = "22000 22001"
  run_script "$SCRIPT4" "$(manage 5 1)" 300
  check "log switched off" test "$(meta $D4 LOG)" = off
  check "boot line present" ssh_server "crontab -l | grep '^@reboot ' | grep -qF '$D4/rotat.sh boot'"
  ssh_server "$(pids_fn); for p in \$(qj_pids $D4); do kill -9 \$p; done; $D4/rotat.sh boot"
  check "IPv4 set back after boot" ssh_server "{ $(service_cmd $D4 state); } | grep -q QJ_STATE:running"
  [ $TRAFFIC = 1 ] && check "proxy answers after boot" \
    test "$(via socks5h 198.18.1.3 22001 carol pw-123 "http://$ECHO4/")" = 198.18.1.3

  # Both sets at once: the IPv6 set does not take the IPv4 set's ports; removals are independent.
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 10 1 1 h e 7)"
  check "IPv6 set beside the IPv4 set" out_has 'KURULUM BAŞARILI'
  check "rotation line is the first rotat.sh line" \
    test "$(ssh_server "crontab -l | grep rotat.sh | head -n1 | cut -c1-3")" = "*/7"
  ssh_server "$(removal_cmd $D4)" >/dev/null
  check "IPv4 removal: folder and process gone" test -z "$(ssh_server "ls -d $D4 2>/dev/null; $(pids_fn); qj_pids $D4")"
  check "IPv4 removal keeps the IPv6 set running" ssh_server "{ $(service_cmd $D6 state); } | grep -q QJ_STATE:running"
  check "IPv4 removal keeps the staged daemon while a set remains" ssh_server "test -x /root/.qj-bin/3proxy"
  # The removal leaves root's crontab to the scripts: the IPv4 set's boot line goes at the next boot, as
  # cron runs it, and takes nothing else with it.
  ssh_server "crontab -l | sed -n 's/^@reboot //p' | grep -F '$D4/' | sh"
  check "IPv4 boot line gone after the next boot" test -z "$(ssh_server "crontab -l 2>/dev/null | grep -F $D4/")"
  check "IPv6 lines kept by that clean-up" test "$(ssh_server "crontab -l | grep -c '$D6/rotat.sh'")" -eq 2
  check "IPv6 set not restarted by it" ssh_server "{ $(service_cmd $D6 state); } | grep -q QJ_STATE:running"
  ssh_server "$(removal_cmd $D6)" >/dev/null
  check "IPv6 removal leaves nothing behind" check_removed6
  check "no schedule line of either set left" test -z "$(ssh_server "crontab -l 2>/dev/null | grep -F /root/3proxy")"
}

# Runs a script as run_script does, on a connection of its own, and drops that connection as soon as the
# output shows a marker; then waits (at most 60 s) until the server has no installer left running.
cut_script() { # script-file answers-text marker
  local pid
  printf '%s' "$2" | ssh -i "$QJ_SB_KEY_ED25519" -o UserKnownHostsFile="$QJ_SB_KNOWN_HOSTS" \
    -o StrictHostKeyChecking=yes -o BatchMode=yes -o ControlPath=none -p "$QJ_SB_PORT" "root@$QJ_SB_HOST" \
    "$(run_script_line "$1" 1500)" >"$WORK/out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -qF -- "$3" "$WORK/out" && break; sleep 0.05; done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  for _ in $(seq 120); do
    [ -z "$(ssh_server "for p in /proc/[0-9]*; do tr '\\0' ' ' 2>/dev/null <\$p/cmdline | grep -q '^timeout 1500 bash' && echo \${p#/proc/}; done")" ] && return 0
    sleep 0.5
  done
  return 1
}

# The kernel's port settings as one line.
sysctls() { ssh_server "cat /proc/sys/net/ipv4/ip_local_reserved_ports /proc/sys/net/ipv4/ip_local_port_range" | paste -sd'|'; }

# A working set survives a refused deployment and a deployment whose connection drops while the new set
# is built; the next deployment and the removal clean up after the dropped one completely, down to the
# kernel's port settings.
case_ipv6_refuse_cut() {
  reset_server
  local kernel0
  kernel0=$(sysctls)
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 30 1 1 h e 10)"
  check "first install" out_has 'KURULUM BAŞARILI'
  # The rotation line stays for the next deployment to replace, but must not rotate the set under this
  # case's checks: it gets a date that never comes (30 February).
  ssh_server "crontab -l | sed 's|^\*/[0-9]* \* \* \* \* \(.*rotat\.sh rotate\)|0 0 30 2 * \1|' | crontab -"
  check "the rotation line is parked" test -n "$(ssh_server "crontab -l | grep '^0 0 30 2 .*rotat.sh rotate'")"
  list6
  cp "$WORK/list" "$WORK/list1"
  local before
  before=$(server_sum $D6)
  [ $TRAFFIC = 1 ] && check "the set works before" check_exits6 "$WORK/list1" http 30

  run_script "$SCRIPT6" "$(deploy6 $PFX 64 70000 1 1 h h)"
  check "count above the maximum is refused" grep -qE '✗ HATA: En fazla [0-9]+ proxy' "$WORK/out"
  check "refused: the set is unchanged" test "$(server_sum $D6)" = "$before"
  check "refused: the kernel holds the set as before" held6 30
  [ $TRAFFIC = 1 ] && check "refused: every proxy still leaves through its own address" check_exits6 "$WORK/list1" http 30

  # Dropped while 3,000 new addresses go on: the old set serves on, the status still sees it.
  cut_script "$SCRIPT6" "$(deploy6 $PFX 64 3000 1 1 h h)" "[4/7]"
  check "cut: the installer stopped" test $? -eq 0
  check "cut: nothing past the switch" not out_has 'KURULUM BAŞARILI'
  check "cut: the set is unchanged" test "$(server_sum $D6)" = "$before"
  check "cut: the set runs" ssh_server "{ $(service_cmd $D6 state); } | grep -q QJ_STATE:running"
  if [ "$MODE" = onlink ]; then
    check "cut: the new addresses are listed for the clean-up" \
      test "$(ssh_server "wc -l < $D6/.new/ip.list")" -eq "$(($(addrs6) - 30))"
  else
    check "cut: the kernel holds the set as before" held6 30
    check "cut: no probe address left" test -z "$(ssh_server "ip -6 -o addr show dev lo scope global")"
  fi
  # A deployment cut off while it probed the network: its address on the loopback interface is listed.
  ssh_server "mkdir -p $D6/.new && echo $PFX::beef:1 >$D6/.new/probe && ip -6 addr add $PFX::beef:1/128 dev lo nodad"
  [ $TRAFFIC = 1 ] && check "cut: every proxy still leaves through its own address" check_exits6 "$WORK/list1" http 30

  run_script "$SCRIPT6" "$(deploy6 $PFX 64 40 1 1 h h)"
  check "the next deployment succeeds" out_has 'KURULUM BAŞARILI'
  check "the next deployment leaves only its own exits" held6 40
  check "the next deployment removed the cut-off probe's address" \
    test -z "$(ssh_server "ip -6 -o addr show dev lo scope global")"
  check "no staging left" test -z "$(ssh_server "ls -d $D6/.new 2>/dev/null")"
  list6
  [ $TRAFFIC = 1 ] && check "the new set works" check_exits6 "$WORK/list" http 40
  check "the old rotation line is gone" test -z "$(ssh_server "crontab -l | grep 'rotat.sh rotate'")"

  ssh_server "$(removal_cmd $D6)" >/dev/null
  check "removal leaves nothing behind" check_removed6
  check "removal restores the kernel's port settings" test "$(sysctls)" = "$kernel0"
}

# Both sets go; the IPv4 set's boot line takes itself out when cron next runs it, as after a reboot.
remove_both() {
  ssh_server "{ $(removal_cmd $D4); $(removal_cmd $D6); } >/dev/null; \
    crontab -l | sed -n 's/^@reboot //p' | grep -F '$D4/' | sh"
  check "removals leave nothing behind" check_removed6
}

# Whether the kernel keeps a port out of its choice for outgoing connections: "yes" or "no".
reserved() { # port
  ssh_server "tr ',' '\\n' </proc/sys/net/ipv4/ip_local_reserved_ports" |
    awk -F- -v p="$1" '{ if ($2 == "") $2 = $1; if ($1 <= p + 0 && p + 0 <= $2) f = 1 } END { print f ? "yes" : "no" }'
}

# Nothing of the IPv6 set's exits in the kernel: no address of the prefix, no local route over a prefix.
held6_none() {
  local got
  got=$(ssh_server "echo \"\$(ip -6 -o addr show dev $QJ_SB_SERVER_IF | grep -c ' $PFX:')|\$($(lo_routes_cmd) | wc -l)\"")
  [ "$got" = "0|0" ] || { echo "kernel holds (addresses|routes): $got" >&2; return 1; }
}

# "Durdur", then a real restart of the server that keeps the kernel's boot id (the sandbox's reboot, like a
# container's: LXC, OpenVZ): the start after the boot takes it for no reboot and leaves the stopped IPv6 set
# without its exits. "Başlat" puts back what each set lost and its proxies answer through their own exits.
# A start that fails (here the IPv4 set's address is off the interface) leaves the set stopped, so that
# nothing scheduled takes it for a running set.
case_stopped_reboot() {
  reset_server
  local extra=${QJ_SB_SERVER_IPV4_EXTRA%%,*}
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 10 1 1 h h)"
  out_has 'KURULUM BAŞARILI' || show_out
  check "IPv6 set installed" out_has 'KURULUM BAŞARILI'
  run_script "$SCRIPT4" "$(answers 1 "$QJ_SB_SERVER_IPV4,$extra" 1 3 20000 h "" 0 "")"
  out_has 'KURULUM BAŞARILI' || show_out
  check "IPv4 set installed" out_has 'KURULUM BAŞARILI'
  list6
  server_file $D4/proxyler.txt >"$WORK/list4"
  local port6
  port6=$(meta $D6 PORT)
  check "IPv6 stop" ssh_server "{ $(service_cmd $D6 stop); } | grep -q QJ_STATE:stopped"
  check "IPv4 stop" ssh_server "{ $(service_cmd $D4 stop); } | grep -q QJ_STATE:stopped"
  local boot
  boot=$(ssh_server "cat /proc/sys/kernel/random/boot_id")

  "$QJ_SB_SCRIPT" reboot >/dev/null || fail "the sandbox server did not reboot"
  check "the reboot kept the kernel's boot id" test "$(ssh_server "cat /proc/sys/kernel/random/boot_id")" = "$boot"
  check "IPv6 set still stopped after the reboot" ssh_server "{ $(service_cmd $D6 state); } | grep -q QJ_STATE:stopped"
  check "IPv4 set still stopped after the reboot" ssh_server "{ $(service_cmd $D4 state); } | grep -q QJ_STATE:stopped"
  check "the reboot took the IPv6 exits" held6_none

  ssh_server "{ $(service_cmd $D6 start); }" >"$WORK/start6"
  check "IPv6 start after the reboot runs" grep -q QJ_STATE:running "$WORK/start6"
  grep -q QJ_STATE:running "$WORK/start6" || sed 's/^/    | /' "$WORK/start6" >&2
  check "IPv6 start takes the stop away" test -z "$(ssh_server "ls $D6/.stopped 2>/dev/null")"
  check "IPv6 start put the exits back" held6 10
  check "IPv6 start put the port reservation back" test "$(reserved "$port6")" = yes
  [ $TRAFFIC = 1 ] && check "IPv6 proxies answer through their own exits" check_exits6 "$WORK/list" http 10

  # The IPv4 set's second address is off the interface: its daemon cannot start.
  local cidr
  cidr=$(ssh_server "ip -4 -o addr show dev $QJ_SB_SERVER_IF" | awk -v a="$extra" 'index($4, a "/") == 1 { print $4 }')
  check "the second IPv4 address is back after the reboot" test -n "$cidr"
  ssh_server "ip addr del $cidr dev $QJ_SB_SERVER_IF"
  ssh_server "{ $(service_cmd $D4 start); }" >"$WORK/start4"
  check "IPv4 start without its address fails" grep -q QJ_START_FAIL "$WORK/start4"
  check "the failed start reports stopped" grep -q QJ_STATE:stopped "$WORK/start4"
  check "the failed start keeps the stop" ssh_server "test -f $D4/.stopped"
  ssh_server "$D4/rotat.sh boot"
  check "the failed start: the boot line starts nothing" \
    ssh_server "{ $(service_cmd $D4 state); } | grep -q QJ_STATE:stopped"
  ssh_server "ip addr add $cidr dev $QJ_SB_SERVER_IF"
  check "IPv4 restart with its address back runs" ssh_server "{ $(service_cmd $D4 restart); } | grep -q QJ_STATE:running"
  check "IPv4 restart takes the stop away" test -z "$(ssh_server "ls $D4/.stopped 2>/dev/null")"
  check "IPv4 ports reserved" test "$(reserved 20000)$(reserved 20001)" = yesyes
  if [ $TRAFFIC = 1 ]; then
    probe_list "$WORK/list4" http "http://$ECHO4/" "$WORK/probe4"
    check "IPv4 proxies answer through their own addresses" \
      test "$(awk '{print $2}' "$WORK/probe4" | paste -sd,)" = "$QJ_SB_SERVER_IPV4,$extra"
  fi
  remove_both
}

# The IPv4 set's proxies sit on consecutive ports and reserve exactly those: a typed first port (or a range
# from it) that another set or program holds is refused before anything changes, and a proxy added for a
# new address never takes a port beyond a taken one. The IPv6 set skips taken ports and records the first
# port it really serves.
case_ports_taken() {
  reset_server
  local extra=${QJ_SB_SERVER_IPV4_EXTRA%%,*}
  run_script "$SCRIPT6" "$(deploy6 $PFX 64 10 1 1 h h)"
  check "IPv6 set installed" out_has 'KURULUM BAŞARILI'
  run_script "$SCRIPT6" "$(manage 4 1 30000)" 300
  check "IPv6 set on 30000-30009" \
    test "$(server_file $D6/proxyler.txt | cut -d: -f2 | sed -n '1p;$p' | paste -sd-)" = 30000-30009
  run_script "$SCRIPT4" "$(answers 1 '' 1 1 29990 h "" 0 "")"
  check "IPv4 set on 29990" out_has 'KURULUM BAŞARILI'

  local before kernel addrs port want
  before=$(server_sum $D4)
  kernel=$(sysctls)
  # addresses ("-" the main one, "two" the main and a second one), typed first port, the reason
  while read -r addrs port want; do
    case $addrs in -) addrs= ;; two) addrs="$QJ_SB_SERVER_IPV4,$extra" ;; esac
    run_script "$SCRIPT4" "$(answers 1 "$addrs" 1 1 "$port" h "" 0 "")"
    out_has "✗ HATA: $want" || { fail "install on $port: expected the reason: $want"; show_out; }
    check "install on $port: refused before anything changes" not out_has '[2/'
  done <<'CASES'
- 30000 Başlangıç portu 30000 boş değil (IPv6 proxy setinin portu); başka bir başlangıç portu girin
two 29999 Port 30000 boş değil (IPv6 proxy setinin portu); 2 proxy için 29999-30000 arası boş olmalı, başka bir başlangıç portu girin
- 30005 Başlangıç portu 30005 boş değil (IPv6 proxy setinin portu); başka bir başlangıç portu girin
CASES
  check "refused installs left the IPv4 set as it was" test "$(server_sum $D4)" = "$before"
  check "refused installs left the kernel's ports as they were" test "$(sysctls)" = "$kernel"

  # A port change is refused the same way.
  run_script "$SCRIPT4" "$(manage 4 1 30003)" 300
  check "port change onto the IPv6 set refused" \
    out_has '✗ HATA: Başlangıç portu 30003 boş değil (IPv6 proxy setinin portu); başka bir başlangıç portu girin'
  check "refused port change: the set is unchanged" test "$(server_sum $D4)" = "$before"
  # With its last port at 29999, a new address would get 30000, the IPv6 set's.
  run_script "$SCRIPT4" "$(manage 4 1 29999)" 300
  check "IPv4 set moved to 29999" test "$(meta $D4 PORT)" = 29999
  before=$(server_sum $D4)
  kernel=$(sysctls)
  run_script "$SCRIPT4" "$(manage 4 3 "$extra")" 300
  check "address added onto a taken port refused" \
    out_has '✗ HATA: Yeni proxynin portu 30000 boş değil (IPv6 proxy setinin portu); önce başlangıç portunu değiştirin'
  check "refused address: the set is unchanged" test "$(server_sum $D4)" = "$before"
  check "refused address: the kernel's ports are unchanged" test "$(sysctls)" = "$kernel"
  check "the IPv4 reservation is its own port only" test "$(meta $D4 RESV)" = 29999-29999
  run_script "$SCRIPT4" "$(manage 4 1 29000)" 300
  run_script "$SCRIPT4" "$(manage 4 3 "$extra")" 300
  check "address added on the next port" \
    test "$(server_file $D4/proxyler.txt | cut -d: -f1,2 | paste -sd' ')" = "$QJ_SB_SERVER_IPV4:29000 $extra:29001"
  check "the IPv4 reservation is its own ports only" test "$(meta $D4 RESV)" = 29000-29001

  # The IPv6 set moved onto the IPv4 set's ports starts after them, and records and reports that port.
  run_script "$SCRIPT6" "$(manage 4 1 29000)" 300
  check "IPv6 set warns that its first port was taken" out_has '⚠ Port 29000 boş değil; proxyler 29002 portundan başlıyor'
  check "IPv6 set records the first port it serves" \
    test "$(meta $D6 PORT)" = "$(server_file $D6/proxyler.txt | head -n1 | cut -d: -f2)"
  check "IPv6 summary names that port" grep -qE 'Durum:.*Port: 29002 ' "$WORK/out"
  remove_both
}

hold_cron || { echo "cron in the server could not be held" >&2; exit 1; }
case "$CASE" in
  ipv6-refuse-cut) case_ipv6_refuse_cut ;;
  ipv6-random) case_ipv6_random ;;
  ipv6-manual-socks) case_ipv6_manual_socks ;;
  ipv6-open) case_ipv6_open ;;
  ipv6-replace-reboot) case_ipv6_replace_reboot ;;
  ipv6-rotate-open) if [ "$MODE" = onlink ]; then case_ipv6_rotate_open; else case_ipv6_rotate_routed; fi ;;
  ipv4) case_ipv4 ;;
  stopped-reboot) case_stopped_reboot ;;
  ports-taken) case_ports_taken ;;
  *) echo "unknown case $CASE" >&2; exit 2 ;;
esac
finish
