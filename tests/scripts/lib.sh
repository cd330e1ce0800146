# Shared helpers of the installer-script tests. Sourced by scripts_test.sh, which runs in the sandbox's
# client namespace: the scripts reach the server the way the program sends them (one SSH command line that
# carries the script as Base64, the answers on standard input), and the proxies are tried from the client
# through the echo host.

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
# The installers as the payload carries them: joined with their shared code by the build (QJ_SCRIPTS_DIR
# names where; CTest sets it).
SCRIPTS_DIR=${QJ_SCRIPTS_DIR:-$REPO/build/payload/scripts}
# shellcheck disable=SC2034  # used by the scripts that source this file
SCRIPT6="$SCRIPTS_DIR/ipv6.sh"
# shellcheck disable=SC2034  # used by the scripts that source this file
SCRIPT4="$SCRIPTS_DIR/ipv4.sh"
# shellcheck disable=SC2034  # used by the scripts that source this file
ECHO4=198.51.100.80
# shellcheck disable=SC2034  # used by the scripts that source this file
ECHO6=2001:db8:ec0::80
# The client's address as the server sees it (the sandbox routes without address translation): what a
# whitelist has to name for the client's requests to get through.
# shellcheck disable=SC2034  # used by the scripts that source this file
CLIENT4=${QJ_SB_CLIENT_IPV4:-198.51.100.2}
WORK=$(mktemp -d /tmp/qj-scripts-test.XXXXXX)
# One SSH connection carries every command of a test (the first call opens it); it ends with the test.
# A test that switched the sandbox's network profile (RESTORE_PROFILE names the one to go back to) leaves
# it as it found it.
RESTORE_PROFILE=
at_exit() {
  [ -n "$RESTORE_PROFILE" ] && "$QJ_SB_SCRIPT" profile "$RESTORE_PROFILE" >/dev/null
  ssh -o ControlPath="$WORK/ssh-%C" -O exit -p "$QJ_SB_PORT" "root@$QJ_SB_HOST" 2>/dev/null
  rm -rf "$WORK"
}
trap at_exit EXIT

FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
pass() { echo "ok: $*"; }
not() { ! "$@"; }
check() { # check "what" command...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
finish() {
  if [ "$FAILS" -gt 0 ]; then
    echo "$FAILS check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

ssh_server() {
  ssh -i "$QJ_SB_KEY_ED25519" -o UserKnownHostsFile="$QJ_SB_KNOWN_HOSTS" -o StrictHostKeyChecking=yes \
    -o BatchMode=yes -o ConnectTimeout=10 -o ControlMaster=auto -o ControlPath="$WORK/ssh-%C" \
    -o ControlPersist=120 -p "$QJ_SB_PORT" "root@$QJ_SB_HOST" "$@"
}

# The wrapping command line of the program's script runner, byte for byte.
run_script_line() { # script-file limit
  local b64
  b64=$(sed 's/\r$//' "$1" | base64 -w0)
  printf "export TERM=dumb LANG=C.UTF-8 QJ_PUBLIC_IPV4='%s'; timeout %s bash -c \"\$(printf %%s '%s' | base64 -d)\" 2>&1; echo QJ_RUN_DONE_\$?" \
    "$QJ_SB_SERVER_IPV4" "$2" "$b64"
}

# Runs a script with an answer text; the output goes to $WORK/out (and is shown on failure).
run_script() { # script-file answers-text limit
  printf '%s' "$2" | ssh_server "$(run_script_line "$1" "${3:-1500}")" >"$WORK/out" 2>&1
}

# The same under a lower open-file limit (soft and hard), so that a few dozen proxies already need more
# than one daemon process.
run_script_nofile() { # open-files script-file answers-text limit
  printf '%s' "$3" | ssh_server "ulimit -n $1 && $(run_script_line "$2" "${4:-1500}")" >"$WORK/out" 2>&1
}

out_has() { grep -qF -- "$1" "$WORK/out"; }
refusals() { grep -o 'Gecersiz secim' "$WORK/out" | wc -l; }
show_out() { sed 's/^/    | /' "$WORK/out" >&2; }

# Answer texts: the installer's (one line each, then the tail "", "0", "") and the management menu's
# (the entry's lines, then "", "0", "0").
answers() { printf '%s\n' "$@"; }
deploy6() { # prefix subnet count proto auth-lines... log rotation [minutes]
  answers 1 "$@" "" 0 ""
}
manage() { answers "$@" "" 0 0; }

# The program's remote commands for a set folder.
pids_fn() {
  printf '%s' "qj_pids() { for p in /proc/[0-9]*; do [ \"\$(cat \$p/comm 2>/dev/null)\" = 3proxy ] || continue; e=\$(readlink \$p/exe 2>/dev/null); if [ \"\$e\" = \"$1/bin/3proxy\" ] || tr '\\0' ' ' < \$p/cmdline 2>/dev/null | grep -qF \"$1/3proxy.cfg\"; then echo \${p#/proc/}; fi; done; }"
}
stop_cmd() { printf '%s' "for p in \$(qj_pids); do kill \$p 2>/dev/null; done; sleep 1; for p in \$(qj_pids); do kill -9 \$p 2>/dev/null; done; rm -f $1/3proxy.pid; true"; }
start_cmd() { printf '%s' "cd $1 2>/dev/null; ulimit -n 600000 2>/dev/null; ulimit -u 600000 2>/dev/null; if [ -z \"\$(qj_pids)\" ] && [ -x $1/bin/3proxy ] && [ -f $1/3proxy.cfg ]; then $1/bin/3proxy $1/3proxy.cfg >/dev/null 2>&1; sleep 2; fi; p=\$(qj_pids | head -n1); [ -n \"\$p\" ] && echo \$p > $1/3proxy.pid"; }
# shellcheck disable=SC2016  # remote shell text, expanded on the server
state_cmd() { printf '%s' 'if [ -n "$(qj_pids)" ]; then echo QJ_STATE:running; else echo QJ_STATE:stopped; fi'; }
# The deployment's clean-up of addresses that no installation owns; the removal runs the same without the
# guard.
v6_cleanup_cmd() { printf '%s' "[ -f /root/3proxy/.meta ] || { $(v6_addr_cleanup_cmd); }"; }
v6_addr_cleanup_cmd() {
  # shellcheck disable=SC2016  # remote shell text, expanded on the server
  printf '%s' 'n0=$(ip -6 -o addr show scope global 2>/dev/null | wc -l); [ -f /root/ip.list3.sh ] && bash /root/ip.list3.sh >/dev/null 2>&1; if [ -f /root/ip.list ]; then while IFS= read -r a; do [ -z "$a" ] && continue; ip -6 -o addr show to "$a/128" 2>/dev/null | awk '"'"'{print $2, $4}'"'"' | while read -r dev cidr; do ip -6 addr del "$cidr" dev "$dev" 2>/dev/null; done; done < /root/ip.list; fi; echo "QJ_V6DEL:$(( n0 - $(ip -6 -o addr show scope global 2>/dev/null | wc -l) ))"'
}
ports_release_cmd() { # folder other-folder
  printf '%s' "r=\$(grep -m1 '^RESV=' $1/.meta 2>/dev/null | cut -d= -f2); e=\$(grep -m1 '^EPH=' $1/.meta 2>/dev/null | cut -d= -f2); o=\$(grep -m1 '^RESV=' $2/.meta 2>/dev/null | cut -d= -f2); "
  # shellcheck disable=SC2016  # remote shell text, expanded on the server
  printf '%s' 'if [ -n "$r" ]; then v=$(awk -v lo="${r%-*}" -v hi="${r#*-}" -v add="$o" '"'"'function put(t) { out = out (out == "" ? "" : ",") t } { n = split($0, a, ","); for (i = 1; i <= n; i++) { if (a[i] == "") continue; split(a[i], b, "-"); s = b[1] + 0; e = (b[2] == "") ? s : b[2] + 0; if (e < lo + 0 || s > hi + 0) { put(s == e ? s : s "-" e); continue } if (s < lo + 0) put(s == lo - 1 ? s : s "-" (lo - 1)); if (e > hi + 0) put(e == hi + 1 ? e : (hi + 1) "-" e) } } END { if (add != "") put(add); print out }'"'"' /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null); echo "$v" > /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null; fi; if [ -n "$e" ]; then echo "$e" > /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null; fi; '
}
removal_cmd() { # folder
  local d=$1 extra="" zips="/root/ipv4_proxyler_sifre_*.zip" other=/root/3proxy
  if [ "$d" = /root/3proxy ]; then
    other=/root/3proxy-ipv4
    zips="/root/proxyler_sifre_*.zip"
    extra="$(v6_addr_cleanup_cmd); if command -v crontab >/dev/null 2>&1; then crontab -l 2>/dev/null | grep -v rotat.sh | crontab - 2>/dev/null; fi; rm -f /root/.qj-crontab; if [ -f /etc/systemd/system/qj-rotat.timer ]; then systemctl disable --now qj-rotat.timer >/dev/null 2>&1; rm -f /etc/systemd/system/qj-rotat.service /etc/systemd/system/qj-rotat.timer; systemctl daemon-reload >/dev/null 2>&1; fi; rm -f /root/ip.list /root/ip.list2.sh /root/ip.list3.sh /root/data1.txt /root/data4.txt /root/random3.sh /root/proxyekle.sh /root/linkal.sh; "
  fi
  printf '%s' "$(pids_fn "$d"); $(stop_cmd "$d"); $(ports_release_cmd "$d" "$other")$extra rm -rf $d; rm -f $zips 2>/dev/null; [ -d /root/3proxy ] || [ -d /root/3proxy-ipv4 ] || rm -rf /root/.qj-bin; echo QJ_REMOVED; echo QJ_ACT_OK"
}
service_cmd() { # folder start|stop|state
  local d=$1
  case "$2" in
    start) printf '%s' "$(pids_fn "$d"); rm -f $d/.stopped; $(start_cmd "$d"); $(state_cmd); echo QJ_ACT_OK" ;;
    stop) printf '%s' "$(pids_fn "$d"); [ -d $d ] && { cat /proc/sys/kernel/random/boot_id 2>/dev/null || true; } > $d/.stopped; $(stop_cmd "$d"); $(state_cmd); echo QJ_ACT_OK" ;;
    state) printf '%s' "$(pids_fn "$d"); $(state_cmd); echo QJ_ACT_OK" ;;
  esac
}

# Stages the daemon where the program's upload puts it.
stage_daemon() {
  ssh_server 'umask 077; mkdir -p /root/.qj-bin && base64 -d > /root/.qj-bin/3proxy.tmp && chmod 755 /root/.qj-bin/3proxy.tmp && mv -f /root/.qj-bin/3proxy.tmp /root/.qj-bin/3proxy' <<<"$(base64 -w76 "$DAEMON")"
}

# Server facts.
server_file() { ssh_server "cat $1 2>/dev/null"; }
meta() { ssh_server "grep -m1 '^$2=' $1/.meta 2>/dev/null | cut -d= -f2-"; }
server_sum() { ssh_server "cd $1 && cat .meta proxyler.txt 3proxy.cfg proxies 2>/dev/null | sha256sum; crontab -l 2>/dev/null | sha256sum; cat /root/ip.list 2>/dev/null | sha256sum"; }

# Proxy checks from the client. Each prints the echo's answer (the exit address) or nothing.
via() { # scheme host port user pass target-url
  local auth=()
  [ -n "$4" ] && auth=(-U "$4:$5")
  curl -s -m 10 -x "$1://$2:$3" "${auth[@]}" "$6" 2>/dev/null
}
code_via() { # scheme host port user pass target-url  → HTTP status seen by curl (or 000)
  local auth=()
  [ -n "$4" ] && auth=(-U "$4:$5")
  curl -s -o /dev/null -w '%{http_code}' -m 10 -x "$1://$2:$3" "${auth[@]}" "$6" 2>/dev/null
}

# A request that the proxy must not carry: anything but a 200 answer (an error page, 407, or no answer).
refused() { [ "$(code_via "$@")" != 200 ]; }

# Tries every line of a list file (host:port[:user:pass]) and writes "port exit" lines; lines are tried
# 16 at a time, each with its own limit, so the whole run is bounded.
probe_list() { # list-file scheme target-url out-file [without-credentials]
  local scheme=$2 url=$3 bare=${5:-}
  export -f via
  # "-" stands for no credentials: xargs would join a line that ends in a blank with the next one.
  # shellcheck disable=SC2016  # the script expands its own arguments
  awk -F: -v b="$bare" '{ u = $3; w = $4; if (b != "" || u == "") { u = "-"; w = "-" } print $1, $2, u, w }' "$1" |
    xargs -P 16 -L 1 bash -c 'u=$2; w=$3; [ "$u" = - ] && u= && w=; r=$(via "'"$scheme"'" "$0" "$1" "$u" "$w" "'"$url"'"); echo "$1 ${r:-NONE}"' |
    sort -n >"$4"
}
