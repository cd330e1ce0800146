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
# cron in the server would run a set's scheduled rotation whenever the clock passes its minute, changing the
# exits in the middle of checks that compare them. The tests run each rotation and boot line themselves, so
# cron is held (stopped, not ended) while a test runs; at the end the crontab is emptied before cron goes
# on, so that nothing it missed runs late.
CRON_HELD=
hold_cron() { ssh_server "pkill -STOP -x cron" && CRON_HELD=1; }
# A rotation of a large set leaves its old addresses to a background removal ("rotat.sh drop"), and how far
# that gets between two runs depends on the machine's speed. A case whose checks need the removal still
# waiting holds it: a stand-in "tac" on the server's PATH (/usr/local is the server's own), which only the
# removal uses, stands still while the hold file exists and says so by creating the held file. It dies with
# the removal when the set's lock holder stops it, and goes on as the real one once the hold is released.
DROP_HOLD=/root/.qj-test-hold-drop
DROP_HELD=/root/.qj-test-held-drop
DROP_HOLDING=
hold_drop() {
  ssh_server "mkdir -p /usr/local/bin && cat >/usr/local/bin/tac && chmod 755 /usr/local/bin/tac && \
    rm -f $DROP_HELD && touch $DROP_HOLD" <<EOF && DROP_HOLDING=1
#!/bin/bash
if [ -e $DROP_HOLD ] && tr '\\0' ' ' </proc/\$PPID/cmdline 2>/dev/null | grep -q 'rotat\\.sh drop'; then
  touch $DROP_HELD
  while [ -e $DROP_HOLD ]; do sleep 0.05; done
fi
exec /usr/bin/tac "\$@"
EOF
}
# Waits (at most 60 s) until a background removal stands in the hold, and takes the sign away for the next.
drop_held() {
  for _ in $(seq 300); do
    ssh_server "rm $DROP_HELD 2>/dev/null" && return 0
    sleep 0.2
  done
  return 1
}
# Lets the held removal go on; nothing of the hold stays on the server.
release_drop() { ssh_server "rm -f $DROP_HOLD $DROP_HELD /usr/local/bin/tac" && DROP_HOLDING=; }
at_exit() {
  [ -n "$DROP_HOLDING" ] && release_drop
  [ -n "$CRON_HELD" ] && ssh_server "crontab -r 2>/dev/null; pkill -CONT -x cron"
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

# The program's server commands as the build packed them (payload/scripts/commands, joined and without
# comments), sent as the program sends them: a "set --" line with the arguments before the command.
COMMANDS_DIR="$SCRIPTS_DIR/commands"
program_cmd() { # name args...
  local name=$1 a line="set --"
  shift
  for a in "$@"; do line+=" '${a//\'/\'\\\'\'}'"; done
  printf '%s\n%s' "$line" "$(cat "$COMMANDS_DIR/$name.sh")"
}

# The wrapping command line of the program's script runner.
run_script_line() { # script-file limit
  program_cmd run-script "$QJ_SB_SERVER_IPV4" "$2" "$(sed 's/\r$//' "$1" | base64 -w0)"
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

# The program's remote commands for a set folder. pids_fn defines qj_pids FOLDER (and qj_stop FOLDER), the
# process rule that the program and the installers share.
pids_fn() { cat "$REPO/payload/scripts/shared/proc.sh"; }
# The deployment's clean-up of addresses that no installation owns; the removal runs the same without the
# guard.
v6_cleanup_cmd() { program_cmd deploy-old-ipv6; }
removal_cmd() { # folder
  if [ "$1" = /root/3proxy ]; then
    program_cmd service-uninstall ipv6 "$1" /root/3proxy-ipv4
  else
    program_cmd service-uninstall ipv4 "$1" /root/3proxy
  fi
}
service_cmd() { # folder start|stop|state
  case "$2" in
    state) program_cmd service refresh "$1" ;;
    *) program_cmd service "$2" "$1" ;;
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
