#!/usr/bin/env bash
# NERKO IPv4 proxy set: installer and management menu.
#
# One proxy per chosen IPv4 address of the server (its main address when none is given), on consecutive
# ports from the chosen first port. The program runs this text through "bash -c" with every answer already
# waiting on standard input, so nothing here may wait for a terminal: each menu reads one line, ignores blank
# lines and ends at the end of input. Every answer is checked against a strict pattern before it is used
# anywhere; an answer that fails prints a refusal and changes nothing.
#
# The engine's functions (the first part of this file) are also written to /root/3proxy-ipv4/rotat.sh, which
# cron runs after a reboot to start the set again (the name is the one the removal's crontab clean-up looks
# for).

# ---------------------------------------------------------------------------------------------------------
# Engine: every function from here to the list below is also written to rotat.sh.

# The engine's settings and scratch folder; the first thing the installer and rotat.sh do.
qj_engine_init() {
  D=/root/3proxy-ipv4
  OTHER=/root/3proxy
  STAGE=/root/.qj-bin/3proxy
  export LC_ALL=C
  # Scratch files live outside the installation folder and vanish with the process, so a refused answer
  # leaves no trace and a removal has nothing of ours to miss.
  T=$(mktemp -d /tmp/qj.XXXXXX) || exit 1
  trap 'rm -rf "$T"' EXIT
  declare -gA M=()
}

qj_ok() { printf '✓ %s\n' "$*"; }
qj_warn() { printf '⚠ %s\n' "$*"; }
qj_err() { printf '✗ HATA: %s\n' "$*"; }

# Our own 3proxy processes: the same test as the program's status and service commands, so that what we
# start is exactly what they recognise.
# Written with shell built-ins only: starting a process costs more than this whole walk on small machines.
qj_pids() {
  local p c a
  for p in /proc/[0-9]*; do
    read -r c 2>/dev/null <"$p/comm" || continue
    [ "$c" = 3proxy ] || continue
    if [ "$p/exe" -ef "$D/bin/3proxy" ]; then
      echo "${p#/proc/}"
      continue
    fi
    a=()
    mapfile -d '' -t a 2>/dev/null <"$p/cmdline"
    case " ${a[*]} " in *"$D/3proxy.cfg"*) echo "${p#/proc/}" ;; esac
  done
}

# The supervising process is the one whose parent is not one of ours; SIGUSR1 goes to it alone.
qj_master() {
  local all p pp
  all=" $(qj_pids | tr '\n' ' ') "
  for p in $all; do
    read -r _ _ _ pp _ 2>/dev/null <"/proc/$p/stat"
    case "$all" in *" $pp "*) ;; *) echo "$p"; return 0 ;; esac
  done
  return 1
}

qj_start() {
  cd "$D" 2>/dev/null || return 1
  ulimit -n 600000 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null
  ulimit -u 600000 2>/dev/null
  if [ -z "$(qj_pids)" ] && [ -x "$D/bin/3proxy" ] && [ -f "$D/3proxy.cfg" ]; then
    # fd 9 is our lock; the daemon must not inherit it or the next rotation would wait for it forever.
    "$D/bin/3proxy" "$D/3proxy.cfg" </dev/null >"$T/start.err" 2>&1 9>&-
  fi
  local i=0
  while [ $i -lt 100 ] && [ -z "$(qj_pids)" ]; do sleep 0.2; i=$((i + 1)); done
  local p
  p=$(qj_master)
  [ -n "$p" ] && echo "$p" >"$D/3proxy.pid"
  [ -n "$p" ]
}

qj_stop() {
  local p i=0
  for p in $(qj_pids); do kill "$p" 2>/dev/null; done
  while [ $i -lt 25 ] && [ -n "$(qj_pids)" ]; do sleep 0.2; i=$((i + 1)); done
  for p in $(qj_pids); do kill -9 "$p" 2>/dev/null; done
  rm -f "$D/3proxy.pid"
}

# Worker processes of the running daemon: the master's children, or 1 when it serves alone.
qj_workers_running() {
  local m=$1 p pp n=0
  for p in $(qj_pids); do
    read -r _ _ _ pp _ 2>/dev/null <"/proc/$p/stat"
    [ "$pp" = "$m" ] && n=$((n + 1))
  done
  echo $((n > 0 ? n : 1))
}

# Apply a new configuration: a graceful reload keeps open connections; a stopped set is started. A running
# daemon cannot add worker processes on a reload, so when the new configuration needs more of them than
# run (a set grown past one process's open files), it is restarted instead; otherwise the new proxies would
# stay down until the next restart.
qj_apply() {
  local m need
  m=$(qj_master)
  if [ -n "$m" ]; then
    # Counted under the same open-file limit as a start (the daemon raises its soft limit to the hard one).
    # Only our own daemon is asked: another build given the option would take it for a file and start.
    need=
    grep -qaF -- '--workers' "$D/bin/3proxy" 2>/dev/null &&
      need=$("$D/bin/3proxy" --workers "$D/3proxy.cfg" 2>/dev/null 9>&- | head -n1)
    if [[ $need =~ ^[0-9]+$ ]] && [ "$need" -gt "$(qj_workers_running "$m")" ]; then
      qj_stop
      qj_start
      return
    fi
    kill -USR1 "$m" 2>/dev/null && return 0
  fi
  qj_start
}

# The settings of .meta, read once into M; meta_set writes the file and M together.
qj_meta_load() {
  local l
  M=()
  [ -f "$D/.meta" ] || return 0
  while IFS= read -r l; do
    [[ $l == *=* ]] && [ -z "${M[${l%%=*}]+x}" ] && M[${l%%=*}]=${l#*=}
  done <"$D/.meta"
}
meta_set() {
  local k l
  M[$1]=$2
  {
    [ -f "$D/.meta" ] && while IFS= read -r l; do [ "${l%%=*}" = "$1" ] || printf '%s\n' "$l"; done <"$D/.meta"
    printf '%s=%s\n' "$1" "$2"
  } >"$T/meta" && cat "$T/meta" >"$D/.meta"
}
meta_del() {
  local l
  unset "M[$1]"
  [ -f "$D/.meta" ] || return 0
  while IFS= read -r l; do [ "${l%%=*}" = "$1" ] || printf '%s\n' "$l"; done <"$D/.meta" >"$T/meta"
  cat "$T/meta" >"$D/.meta"
}

# The ports that the proxies may not take: every listener and the other set's ports, except our own
# proxies' ports (this set is about to be replaced or renumbered).
qj_busy_ports() {
  {
    ss -Htln 2>/dev/null | awk '{ n = split($4, a, ":"); print a[n] }'
    [ -f "$OTHER/proxies" ] && awk '{ print $1 }' "$OTHER/proxies"
  } | sort -un >"$T/busy"
  if [ -f "$D/proxies" ]; then
    awk 'FILENAME == ARGV[1] { own[$1] = 1; next } !($1 in own)' "$D/proxies" "$T/busy" >"$T/busy2"
    mv -f "$T/busy2" "$T/busy"
  fi
}

# How many proxy ports are free from a first port up to 65535.
qj_free_from() {
  qj_busy_ports
  awk -v s="$1" 'FILENAME == ARGV[1] { b[$1] = 1; next } END { for (p = s; p <= 65535; p++) if (!(p in b)) c++; print c + 0 }' \
    "$T/busy" /dev/null
}

# Prints n free ports, the first at least "from", in increasing order.
qj_pick_ports() {
  qj_busy_ports
  awk -v s="$1" -v n="$2" 'FILENAME == ARGV[1] { b[$1] = 1; next }
    END { for (p = s; p <= 65535 && c < n; p++) if (!(p in b)) { print p; c++ } }' "$T/busy" /dev/null
}

# Port lists as the kernel prints them ("a-b,c"): the list without the ports lo to hi (none when lo is
# empty), followed by the extra ranges given. The kernel joins neighbouring ranges, so a set's own range
# cannot be found again as text; it is cut out by number.
qj_ports_minus() { # list lo hi [extra...]
  local list=$1 lo=$2 hi=$3
  shift 3
  printf '%s\n' "$list" | awk -v lo="$lo" -v hi="$hi" -v add="$*" '
    function put(t) { out = out (out == "" ? "" : ",") t }
    { n = split($0, a, ",")
      for (i = 1; i <= n; i++) {
        if (a[i] == "") continue
        split(a[i], b, "-"); s = b[1] + 0; e = (b[2] == "") ? s : b[2] + 0
        if (lo == "" || e < lo + 0 || s > hi + 0) { put(s == e ? s : s "-" e); continue }
        if (s < lo + 0) put(s == lo - 1 ? s : s "-" (lo - 1))
        if (e > hi + 0) put(e == hi + 1 ? e : (hi + 1) "-" e)
      } }
    END { m = split(add, x, " "); for (i = 1; i <= m; i++) put(x[i]); print out }'
}

# The other set's reservation: it stays whatever this set does with its own.
qj_other_resv() { grep -m1 '^RESV=' "$OTHER/.meta" 2>/dev/null | cut -d= -f2; }

# Gives back to the kernel what this set took from it: its reserved ports (except the other set's) and
# the ephemeral range as it was before this set narrowed it.
qj_release_ports() {
  local r=${M[RESV]:-} cur o
  if [ -n "$r" ]; then
    cur=$(cat /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null)
    o=$(qj_other_resv)
    qj_ports_minus "$cur" "${r%-*}" "${r#*-}" ${o:+"$o"} >/proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null
    meta_del RESV
  fi
  if [ -n "${M[EPH]:-}" ]; then
    echo "${M[EPH]}" >/proc/sys/net/ipv4/ip_local_port_range 2>/dev/null
    meta_del EPH
  fi
}

# Keeps the proxies' ports out of the kernel's choice for outgoing connections, so that no outgoing
# connection ever holds a port that a proxy has to listen on (after a reload or a reboot). The set's earlier
# reservation is replaced, other reservations stay. When the proxies cover nearly all of the ephemeral range,
# the range moves below the first proxy port so outgoing connections still find ports.
qj_reserve_ports() {
  local lo=$1 hi=$2 old=${M[RESV]:-} cur o
  cur=$(cat /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null)
  o=$(qj_other_resv)
  [ -n "$old" ] && cur=$(qj_ports_minus "$cur" "${old%-*}" "${old#*-}" ${o:+"$o"})
  qj_ports_minus "$cur" "" "" "$lo-$hi" >/proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null
  meta_set RESV "$lo-$hi"
  local el eh left
  read -r el eh </proc/sys/net/ipv4/ip_local_port_range
  left=$(awk -v el="$el" -v eh="$eh" -v lo="$lo" -v hi="$hi" 'BEGIN {
    a = (lo > el) ? lo : el; b = (hi < eh) ? hi : eh; o = (b >= a) ? b - a + 1 : 0; print eh - el + 1 - o }')
  if [ "$left" -lt 2000 ] && [ "$lo" -gt 3048 ]; then
    [ -z "${M[EPH]:-}" ] && meta_set EPH "$el $eh"
    echo "1024 $((lo - 1))" >/proc/sys/net/ipv4/ip_local_port_range 2>/dev/null
  fi
}

qj_is_local4() { ip -4 -o addr show 2>/dev/null | awk '{ split($4, x, "/"); print x[1] }' | grep -qxF "$1"; }

qj_locals() {
  local l="127.0.0.0/8,0.0.0.0/8,169.254.0.0/16,::1/128,::/128,fe80::/10"
  local a
  for a in $(ip -4 -o addr show scope global 2>/dev/null | awk '{ split($4, x, "/"); print x[1] }'); do
    l="$l,$a/32"
  done
  printf '%s' "$l"
}

# Writes 3proxy.cfg and proxyler.txt from .meta and the proxy table (port user pass address). A proxy
# listens on and leaves through its own address; an address that is not on an interface (a 1:1 NAT address)
# is served on every address and leaves through the kernel's choice. Into another folder for a set that is
# built aside and switched to later; the files always name the installation folder.
qj_write_config() {
  local w=${1:-$D}
  local auth ptype log svc
  auth=${M[AUTH]:-}
  ptype=${M[PTYPE]:-}
  log=${M[LOG]:-}
  svc=proxy
  [ "$ptype" = socks ] && svc=socks
  ip -4 -o addr show 2>/dev/null | awk '{ split($4, x, "/"); print x[1] }' >"$T/local4"
  awk -v d="$D" -v auth="$auth" -v svc="$svc" -v lg="$log" -v locals="$(qj_locals)" \
    -v wl="${M[WHITELIST]:-}" -v cfg="$w/3proxy.cfg.tmp" -v lst="$w/proxyler.txt.tmp" '
    FILENAME == ARGV[1] { loc[$1] = 1; next }
    { n++; port[n] = $1; user[n] = $2; pass[n] = $3; host[n] = $4 }
    END {
      print "# Generated by the NERKO installer; rewritten on every change." > cfg
      print "daemon" > cfg
      print "pidfile " d "/3proxy.pid" > cfg
      print "nscache 65536" > cfg
      print "maxconn 2000" > cfg
      print "timeouts 1 5 30 60 180 1800 15 60" > cfg
      if (lg == "on") {
        print "log " d "/3proxy.log" > cfg
        print "logformat \"L%Y-%m-%d %H:%M:%S %N:%p %U %C:%c %R:%r %O %I %T\"" > cfg
      }
      if (auth == "proxy1" || auth == "proxy2") {
        print "auth strong" > cfg
        line = ""
        for (i = 1; i <= n; i++) {
          if (auth == "proxy2" && i > 1) break
          line = line " " user[i] ":CL:" pass[i]
          if (i % 200 == 0) { print "users" line > cfg; line = "" }
        }
        if (line != "") print "users" line > cfg
      } else print "auth iponly" > cfg
      for (i = 1; i <= n; i++) {
        if (i == 1 || auth == "proxy1") {
          print "flush" > cfg
          print "deny * * " locals > cfg
          if (auth == "proxy1" || auth == "proxy2") print "allow " user[i] > cfg
          else if (auth == "proxy3") print "allow *" > cfg
          else if (wl != "") print "allow * " wl > cfg
          else print "deny *" > cfg
        }
        if (host[i] in loc) print svc " -4 -p" port[i] " -i" host[i] " -e" host[i] > cfg
        else print svc " -4 -p" port[i] " -i0.0.0.0" > cfg
        if (auth == "proxy1" || auth == "proxy2") print host[i] ":" port[i] ":" user[i] ":" pass[i] > lst
        else print host[i] ":" port[i] > lst
      }
      if (n == 0) { printf "" > lst }
    }' "$T/local4" "$w/proxies"
  mv -f "$w/3proxy.cfg.tmp" "$w/3proxy.cfg"
  mv -f "$w/proxyler.txt.tmp" "$w/proxyler.txt"
  chmod 600 "$w/3proxy.cfg" "$w/proxyler.txt" "$w/proxies" 2>/dev/null
  [ "$w" = "$D" ] && meta_set COUNT "$(wc -l <"$D/proxies")"
  return 0
}

qj_has_crontab() { command -v crontab >/dev/null 2>&1; }

# The start after a boot. The program's removal of this set deletes its folder but leaves root's crontab
# alone, so the line looks after itself: when the set is gone it takes itself out of the schedule instead
# of failing at every boot. (No "%" in it: cron would turn that into a line break.)
qj_boot_line() {
  printf '%s' "@reboot if [ -x $D/rotat.sh ]; then $D/rotat.sh boot; else crontab -l | grep -vF '$D/rotat.sh' | crontab -; fi >/dev/null 2>&1"
}

# Root's schedule: other lines stay as they are (the IPv6 set's rotation line first among those naming
# rotat.sh, which is what the status reader takes); ours, the start after a boot, goes last. A line of the
# IPv6 set whose folder is gone is dropped on the way.
qj_cron_write() {
  qj_has_crontab || return 1
  local cur stale=/nonexistent/rotat.sh
  [ -d "$OTHER" ] || stale="$OTHER/rotat.sh"
  cur=$(crontab -u root -l 2>/dev/null | grep -vF "$stale")
  {
    printf '%s\n' "$cur" | grep -v 'rotat.sh' | grep -v '^$'
    printf '%s\n' "$cur" | grep 'rotat.sh' | grep '^\*/' | grep -vF "$D/rotat.sh"
    printf '%s\n' "$cur" | grep 'rotat.sh' | grep -v '^\*/' | grep -vF "$D/rotat.sh"
    [ -d "$D" ] && qj_boot_line && echo
  } | crontab -u root - 2>/dev/null
}

# After a reboot: the port reservation and the daemon come back as they were.
qj_boot() {
  [ -f "$D/.meta" ] || return 0
  local resv cur
  resv=${M[RESV]:-}
  if [ -n "$resv" ]; then
    cur=$(cat /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null)
    case ",$cur," in *",$resv,"*) ;; *) echo "${cur:+$cur,}$resv" >/proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null ;; esac
  fi
  local i=0
  while [ $i -lt 30 ] && ! ip -4 -o addr show scope global 2>/dev/null | grep -q .; do sleep 1; i=$((i + 1)); done
  qj_start
  return 0
}

# The last step of a deployment: the set built aside in .new replaces the running one. It runs in a
# session of its own, started by the installer once everything new is in place, so that a connection
# that drops or a user who cancels meanwhile cannot stop it half-way: the server holds either the old set
# or the new one, never a mix.
qj_switch() {
  local n=$D/.new
  if ! { [ -f "$n/.meta" ] && [ -f "$n/3proxy.cfg" ] && [ -x "$n/bin/3proxy" ]; }; then
    qj_err "Yeni kurulum eksik"
    return 1
  fi
  qj_stop
  qj_release_ports
  find "$D" -mindepth 1 -maxdepth 1 ! -name bin ! -name .new -exec rm -rf {} + 2>/dev/null
  mkdir -p "$D/bin"
  mv -f "$n/bin/3proxy" "$D/bin/3proxy"
  mv -f "$n/proxies" "$n/3proxy.cfg" "$n/proxyler.txt" "$n/rotat.sh" "$n/.meta" "$D/"
  rm -rf "$n"
  qj_meta_load
  qj_reserve_ports "$(head -n1 "$D/proxies" | awk '{ print $1 }')" "$(tail -n1 "$D/proxies" | awk '{ print $1 }')"
  qj_ok "Portlar ayrıldı: ${M[RESV]}"
  if ! qj_start; then
    qj_err "3proxy başlatılamadı: $(head -c 300 "$T/start.err" 2>/dev/null | tr '\n' ' ')"
    return 1
  fi
  qj_ok "3proxy çalışıyor"
  if qj_cron_write; then qj_ok "Sunucu yeniden başlayınca proxyler açılır"
  else qj_warn "cron yok: yeniden başlatmadan sonra proxyler kendiliğinden açılmaz"; fi
  return 0
}

qj_engine_main() {
  qj_meta_load
  case "${1:-}" in
    boot) qj_boot ;;
    switch) qj_switch ;;
    *) echo "kullanım: rotat.sh boot" >&2; return 2 ;;
  esac
}

# The engine's functions: every one defined so far.
QJ_ENGINE_FUNCS=$(compgen -A function qj_; compgen -A function meta_)
qj_engine_init

# ---------------------------------------------------------------------------------------------------------
# Answers. Each reader takes one line, drops a trailing CR and surrounding blanks, and fails at end of input.

qj_read() {
  IFS= read -r REPLY || return 1
  REPLY=${REPLY%$'\r'}
  REPLY=${REPLY#"${REPLY%%[![:space:]]*}"}
  REPLY=${REPLY%"${REPLY##*[![:space:]]}"}
  return 0
}

qj_prompt() { printf '%s\n' "$1"; }

qj_is_uint() { [[ $1 =~ ^\+?[0-9]{1,9}$ ]]; }
qj_num() { local v=${1#+}; echo $((10#$v)); }
qj_in_range() { qj_is_uint "$1" && [ "$(qj_num "$1")" -ge "$2" ] && [ "$(qj_num "$1")" -le "$3" ]; }

qj_is_ipv4() {
  [[ $1 =~ ^(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})$ ]] || return 1
  local i
  for i in 1 2 3 4; do [ "${BASH_REMATCH[$i]}" -le 255 ] || return 1; done
}

qj_is_ipv6() {
  local a=$1 tail groups n i g
  [ ${#a} -le 45 ] || return 1
  [[ $a =~ ^[0-9A-Fa-f:.]+$ ]] || return 1
  if [[ $a =~ ^(.*):([0-9.]+)$ ]] && [[ ${BASH_REMATCH[2]} == *.* ]]; then
    local head=${BASH_REMATCH[1]} v4=${BASH_REMATCH[2]}
    qj_is_ipv4 "$v4" || return 1
    a="$head:0:0"
    [[ $head == *: ]] && a="${head}0:0"
  fi
  [[ $a == *.* ]] && return 1
  case "$a" in *:::*) return 1 ;; esac
  tail=${a//::/}
  n=$(((${#a} - ${#tail}) / 2))
  [ "$n" -le 1 ] || return 1
  [[ $a == :* && $a != ::* ]] && return 1
  [[ $a == *: && $a != *:: ]] && return 1
  IFS=: read -r -a groups <<<"$a"
  local cnt=0
  for g in "${groups[@]}"; do
    [ -z "$g" ] && continue
    [[ $g =~ ^[0-9A-Fa-f]{1,4}$ ]] || return 1
    cnt=$((cnt + 1))
  done
  if [ "$n" -eq 1 ]; then [ $cnt -le 7 ]; else [ $cnt -eq 8 ] && [ ${#groups[@]} -eq 8 ]; fi
}

qj_valid_user() { [[ $1 =~ ^[A-Za-z0-9_.-]{2,32}$ ]]; }
qj_valid_pass() { [[ $1 =~ ^[A-Za-z0-9_.\!@#%*-]{3,48}$ ]]; }

# A list of client addresses joined with ","; prints it back normalised (no blanks, no empty pieces).
qj_valid_list() {
  local IFS=, item out="" c=0
  for item in $1; do
    item=$(printf '%s' "$item" | tr -d '[:space:]')
    [ -z "$item" ] && continue
    qj_is_ipv4 "$item" || qj_is_ipv6 "$item" || return 1
    out="${out:+$out,}$item"
    c=$((c + 1))
  done
  [ $c -ge 1 ] && [ $c -le 50 ] || return 1
  printf '%s' "$out"
}

qj_rand() { tr -dc "$1" </dev/urandom 2>/dev/null | head -c "$2"; }

# "port user pass address" lines for the given "port address" lines: random per proxy, one shared pair, or
# none.
qj_make_creds() {
  local auth=$1 src=$2 user=${3:-} pass=${4:-}
  local n
  n=$(wc -l <"$src")
  case "$auth" in
    proxy1)
      paste -d' ' "$src" \
        <(qj_rand 'a-z0-9' $((n * 7)) | fold -w 7 | sed 's/^/u/') \
        <(qj_rand 'A-Za-z0-9' $((n * 12)) | fold -w 12) |
        awk '{ u = $3; if (u in seen) u = u NR; seen[u] = 1; print $1, u, $4, $2 }' ;;
    proxy2) awk -v u="$user" -v p="$pass" '{ print $1, u, p, $2 }' "$src" ;;
    *) awk '{ print $1, "-", "-", $2 }' "$src" ;;
  esac
}

qj_summary() {
  local n st
  n=$(wc -l <"$D/proxies" 2>/dev/null || echo 0)
  if [ -n "$(qj_pids)" ]; then st="✅ Çalışıyor"; else st="✗ Durduruldu"; fi
  printf 'Durum: %s | Proxy: %s | Port: %s | Kimlik: %s\n' "$st" "$n" "${M[PORT]:-}" "${M[AUTH]:-}"
}

qj_need_install() {
  if [ ! -f "$D/.meta" ] || [ ! -f "$D/proxies" ]; then
    qj_err "IPv4 kurulumu bulunamadı; önce kurulum yapın"
    return 1
  fi
}

# Main address: the one the program reached us at when it is public, else the main address of the default
# IPv4 route.
qj_entry() {
  local a="${QJ_PUBLIC_IPV4:-}" dev
  if ! qj_is_ipv4 "$a"; then
    a=""
    dev=$(ip -4 route show default 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == "dev") { print $(i + 1); exit }}')
    [ -n "$dev" ] && a=$(ip -4 -o addr show dev "$dev" scope global 2>/dev/null | awk '{ split($4, x, "/"); print x[1]; exit }')
    [ -n "$a" ] || a=$(ip -4 -o addr show scope global 2>/dev/null | awk '{ split($4, x, "/"); print x[1]; exit }')
  fi
  ENTRY=$a
}

# Checks a comma list of IPv4 addresses of this server; writes them one a line, without repeats, to a file.
qj_addr_list() {
  local out=$2
  : >"$out"
  local locals
  locals=" $(ip -4 -o addr show 2>/dev/null | awk '{ split($4, x, "/"); printf "%s ", x[1] }') "
  local IFS=, item c=0 seen=" "
  for item in $1; do
    item=$(printf '%s' "$item" | tr -d '[:space:]')
    [ -z "$item" ] && continue
    if ! qj_is_ipv4 "$item"; then qj_err "Geçersiz IPv4: $item"; return 1; fi
    if [[ $locals != *" $item "* ]] && [ "$item" != "${QJ_PUBLIC_IPV4:-}" ]; then
      qj_err "$item bu sunucunun bir adresi değil"; return 1
    fi
    case "$seen" in *" $item "*) continue ;; esac
    seen="$seen$item "
    c=$((c + 1))
    echo "$item" >>"$out"
  done
  if [ $c -gt 256 ]; then qj_err "En fazla 256 IPv4 adresi"; return 1; fi
  return 0
}

qj_install_engine() {
  local w=${1:-$D}
  { printf '#!/bin/bash\n# NERKO IPv4 proxy set: start after boot (written by the installer).\n'
    # shellcheck disable=SC2086 # one name a word
    declare -f $QJ_ENGINE_FUNCS
    printf 'qj_engine_init\n'
    printf 'qj_engine_main "$@"\n'; } >"$w/rotat.sh"
  chmod 700 "$w/rotat.sh"
}

# ---------------------------------------------------------------------------------------------------------
# Installation: addresses, protocol, authentication, first port, log.

qj_install() {
  local list proto auth user="" pass="" wl="" log start
  qj_prompt "IPv4 adresleri (virgülle; boş = sunucunun ana adresi):"
  qj_read || { qj_err "Yanıt eksik"; return 1; }
  list=$REPLY
  [[ $list =~ ^[0-9.,[:space:]]*$ ]] || { qj_err "Geçersiz IPv4 listesi"; return 1; }
  qj_addr_list "$list" "$T/addrs" || return 1
  qj_prompt "Protokol: 1) HTTP  2) SOCKS5"
  qj_read || { qj_err "Yanıt eksik"; return 1; }
  case "$REPLY" in 1) proto=http ;; 2) proto=socks ;; *) echo "Gecersiz secim"; qj_err "Protokol 1 veya 2 olmalı"; return 1 ;; esac
  qj_prompt "Kimlik doğrulama: 1) Rastgele  2) Tek kullanıcı/şifre  3) Şifresiz  4) IP beyaz listesi"
  qj_read || { qj_err "Yanıt eksik"; return 1; }
  case "$REPLY" in
    1) auth=proxy1 ;;
    2) auth=proxy2
       qj_prompt "Kullanıcı adı:"; qj_read || { qj_err "Yanıt eksik"; return 1; }; user=$REPLY
       qj_valid_user "$user" || { qj_err "Kullanıcı adı 2-32 karakter olmalı (harf, rakam, _ . -)"; return 1; }
       qj_prompt "Şifre:"; qj_read || { qj_err "Yanıt eksik"; return 1; }; pass=$REPLY
       qj_valid_pass "$pass" || { qj_err "Şifre 3-48 karakter olmalı (harf, rakam ve _ . ! @ # % * -)"; return 1; } ;;
    3) auth=proxy3 ;;
    4) auth=proxy4
       qj_prompt "İzinli IP adresleri (virgülle):"; qj_read || { qj_err "Yanıt eksik"; return 1; }
       wl=$(qj_valid_list "$REPLY") || { qj_err "Geçersiz IP listesi (en az 1, en fazla 50 adres)"; return 1; } ;;
    *) echo "Gecersiz secim"; qj_err "Kimlik doğrulama 1-4 olmalı"; return 1 ;;
  esac
  qj_prompt "Başlangıç portu (1025-65000):"
  qj_read || { qj_err "Yanıt eksik"; return 1; }
  qj_in_range "$REPLY" 1025 65000 || { qj_err "Port 1025-65000 arası olmalı"; return 1; }
  start=$(qj_num "$REPLY")
  qj_prompt "Bağlantı logu (e/h):"
  qj_read || { qj_err "Yanıt eksik"; return 1; }
  case "$REPLY" in e | E) log=on ;; h | H) log=off ;; *) echo "Gecersiz secim"; qj_err "e veya h girin"; return 1 ;; esac

  local steps=4
  echo "[1/$steps] Sunucu denetleniyor"
  qj_entry
  if [ ! -s "$T/addrs" ]; then
    [ -n "$ENTRY" ] || { qj_err "Sunucunun IPv4 adresi bulunamadı"; return 1; }
    echo "$ENTRY" >"$T/addrs"
  fi
  local count bin="" max
  count=$(wc -l <"$T/addrs")
  if [ -x "$STAGE" ]; then bin=$STAGE; elif [ -x "$D/bin/3proxy" ]; then bin=keep; fi
  [ -n "$bin" ] || { qj_err "3proxy programı bulunamadı ($STAGE)"; return 1; }
  command -v ss >/dev/null 2>&1 || { qj_err "ss komutu bulunamadı (iproute2)"; return 1; }
  max=$(qj_free_from "$start")
  if [ "$count" -gt "$max" ]; then
    qj_err "En fazla $max proxy kurulabilir ($start-65535 arası boş port sayısı); istenen: $count"
    return 1
  fi
  qj_ok "$count IPv4 adresi, başlangıç portu $start"

  # The new set is built aside in .new while the old one goes on serving; only the last step switches,
  # so a run that stops before it leaves the old set as it was.
  echo "[2/$steps] Yeni kurulum hazırlanıyor"
  local n=$D/.new
  mkdir -p "$D"
  rm -rf "$n"
  mkdir -p "$n/bin"
  local src=$D/bin/3proxy
  [ "$bin" = "$STAGE" ] && src=$STAGE
  if ! { cp -f "$src" "$n/bin/3proxy" && chmod 755 "$n/bin/3proxy"; }; then
    qj_err "3proxy kopyalanamadı"
    return 1
  fi
  {
    echo "AUTH=$auth"; echo "PTYPE=$proto"; echo "PORT=$start"; echo "COUNT=$count"; echo "LOG=$log"
    echo "IPV4=$(paste -sd, "$T/addrs")"
    [ -n "$user" ] && echo "USER=$user"
    [ -n "$wl" ] && echo "WHITELIST=$wl"
  } >"$n/.meta"
  chmod 600 "$n/.meta"
  qj_ok "Ayarlar yazıldı"

  echo "[3/$steps] Proxy yapılandırması yazılıyor"
  qj_pick_ports "$start" "$count" >"$T/ports"
  if [ "$(wc -l <"$T/ports")" -ne "$count" ]; then
    qj_err "Yeterli boş port yok"
    return 1
  fi
  paste -d' ' "$T/ports" "$T/addrs" >"$T/pa"
  qj_make_creds "$auth" "$T/pa" "$user" "$pass" >"$n/proxies"
  local -A keep=()
  local k l
  for k in "${!M[@]}"; do keep[$k]=${M[$k]}; done
  M=()
  while IFS= read -r l; do M[${l%%=*}]=${l#*=}; done <"$n/.meta"
  qj_write_config "$n"
  M=()
  for k in "${!keep[@]}"; do M[$k]=${keep[$k]}; done
  qj_install_engine "$n"
  qj_ok "3proxy.cfg ve proxyler.txt hazır (portlar $(head -n1 "$T/ports")-$(tail -n1 "$T/ports"))"

  # This line is also the last check that someone still listens: when the connection is gone, writing it
  # ends this run here, before the switch (by SIGPIPE, or by the failed write where SIGPIPE is ignored).
  echo "[4/$steps] Yeni kurulum devreye alınıyor" || return 1
  setsid "$n/rotat.sh" switch </dev/null >"$T/switch.out" 2>&1 &
  local sw=$! rc=0
  wait "$sw" || rc=$?
  cat "$T/switch.out"
  [ "$rc" -eq 0 ] || return 1

  qj_meta_load
  echo "✅ KURULUM BAŞARILI"
  qj_summary
  return 0
}

# ---------------------------------------------------------------------------------------------------------
# Management entries. Each one checks its answers first and changes only what it names.

qj_refresh() {
  qj_write_config
  if qj_apply; then qj_ok "Yapılandırma uygulandı"; else qj_warn "3proxy çalışmıyor"; fi
  # A removal of the IPv6 set also drops our start-after-boot line; every change puts it back.
  qj_cron_write >/dev/null 2>&1
}

qj_add_ip() {
  local a=$1 last start
  if ! qj_is_local4 "$a" && [ "$a" != "${QJ_PUBLIC_IPV4:-}" ]; then qj_err "$a bu sunucunun bir adresi değil"; return 1; fi
  if awk -v a="$a" '$4 == a { f = 1 } END { exit !f }' "$D/proxies"; then qj_err "$a zaten kurulu"; return 1; fi
  if [ "$(wc -l <"$D/proxies")" -ge 256 ]; then qj_err "En fazla 256 IPv4 adresi"; return 1; fi
  last=$(tail -n1 "$D/proxies" | awk '{ print $1 }')
  start=$((last + 1))
  qj_pick_ports "$start" 1 >"$T/ports"
  if [ ! -s "$T/ports" ]; then qj_err "Boş port kalmadı"; return 1; fi
  paste -d' ' "$T/ports" <(echo "$a") >"$T/pa"
  local pw
  pw=$(awk 'NR == 1 { print $3 }' "$D/proxies")
  qj_make_creds "${M[AUTH]:-}" "$T/pa" "${M[USER]:-}" "$pw" >>"$D/proxies"
  meta_set IPV4 "$(awk '{ print $4 }' "$D/proxies" | paste -sd, -)"
  qj_reserve_ports "${M[PORT]:-}" "$(cat "$T/ports")"
  qj_refresh
  qj_ok "IP eklendi: $a (port $(cat "$T/ports"))"
}

qj_delete_last() {
  local n=$1 total keep
  total=$(wc -l <"$D/proxies")
  if [ "$n" -ge "$total" ]; then
    qj_err "En fazla $((total - 1)) proxy silinebilir (en az bir proxy kalmalı)"
    return 1
  fi
  keep=$((total - n))
  head -n "$keep" "$D/proxies" >"$T/p" && cat "$T/p" >"$D/proxies"
  meta_set IPV4 "$(awk '{ print $4 }' "$D/proxies" | paste -sd, -)"
  qj_refresh
  qj_reserve_ports "${M[PORT]:-}" "$(tail -n1 "$D/proxies" | awk '{ print $1 }')"
  qj_ok "Son $n proxy silindi"
}

qj_set_port() {
  local s=$1 n max
  n=$(wc -l <"$D/proxies")
  max=$(qj_free_from "$s")
  if [ "$n" -gt "$max" ]; then
    qj_err "Bu başlangıç portuyla en fazla $max proxy sığar; kurulu: $n"
    return 1
  fi
  qj_pick_ports "$s" "$n" >"$T/ports"
  paste -d' ' "$T/ports" <(awk '{ print $2, $3, $4 }' "$D/proxies") >"$T/p" && cat "$T/p" >"$D/proxies"
  meta_set PORT "$s"
  qj_reserve_ports "$s" "$(tail -n1 "$T/ports")"
  qj_refresh
  qj_ok "Başlangıç portu: $s"
}

qj_set_auth() {
  local mode=$1 user=${2:-} pass=${3:-}
  awk '{ print $1, $4 }' "$D/proxies" >"$T/pa"
  qj_make_creds "$mode" "$T/pa" "$user" "$pass" >"$T/p" && cat "$T/p" >"$D/proxies"
  meta_set AUTH "$mode"
  if [ "$mode" = proxy2 ]; then meta_set USER "$user"; else meta_del USER; fi
  qj_refresh
  qj_ok "Kimlik doğrulama değişti ($mode)"
}

qj_renew() {
  local auth
  auth=${M[AUTH]:-}
  case "$auth" in
    proxy1)
      paste -d' ' <(awk '{ print $1, $2 }' "$D/proxies") <(qj_rand 'A-Za-z0-9' $(($(wc -l <"$D/proxies") * 12)) | fold -w 12) \
        <(awk '{ print $4 }' "$D/proxies") >"$T/p" && cat "$T/p" >"$D/proxies" ;;
    proxy2)
      local np
      np=$(qj_rand 'A-Za-z0-9' 12)
      awk -v p="$np" '{ print $1, $2, p, $4 }' "$D/proxies" >"$T/p" && cat "$T/p" >"$D/proxies" ;;
    *) qj_warn "Bu kimlik doğrulama modunda şifre yok; değişiklik yapılmadı"; return 0 ;;
  esac
  qj_refresh
  qj_ok "Şifreler yenilendi"
}

# The list is only read in whitelist mode. Adding to it in another mode would change nothing that the
# proxies do, so it is refused; clearing it in whitelist mode would let nobody in, so the set becomes open
# (no credentials), which is what the program tells the user before the button is pressed.
qj_auth_label() {
  case "$1" in
    proxy1) echo "Rastgele kullanıcı/şifre" ;;
    proxy2) echo "Tek kullanıcı/şifre" ;;
    proxy3) echo "Şifresiz" ;;
    proxy4) echo "IP beyaz listesi" ;;
    *) echo "bilinmiyor" ;;
  esac
}

qj_whitelist_add() {
  local add cur all
  if ! add=$(qj_valid_list "$1"); then qj_err "Geçersiz IP listesi"; return 1; fi
  if [ "${M[AUTH]:-}" != proxy4 ]; then
    qj_err "Beyaz liste yalnızca IP beyaz listesi ile kurulan sette kullanılır; bu set $(qj_auth_label "${M[AUTH]:-}") ile çalışıyor. Değişiklik yapılmadı."
    return 1
  fi
  cur=${M[WHITELIST]:-}
  all=$(printf '%s,%s' "$cur" "$add" | tr ',' '\n' | awk 'NF && !s[$0]++' | paste -sd, -)
  if [ "$(printf '%s\n' "$all" | tr ',' '\n' | wc -l)" -gt 50 ]; then
    qj_err "En fazla 50 IP"
    return 1
  fi
  meta_set WHITELIST "$all"
  qj_refresh
  qj_ok "Beyaz liste: $all"
}

qj_whitelist_clear() {
  if [ "${M[AUTH]:-}" = proxy4 ]; then
    meta_del WHITELIST
    qj_set_auth proxy3
    qj_ok "Beyaz liste temizlendi; kimlik doğrulama artık Şifresiz"
  else
    meta_del WHITELIST
    qj_ok "Beyaz liste temizlendi"
  fi
}

# A refused choice ends the run. The answers after it were meant for an entry this set does not have; read
# as choices of this menu they could start something else entirely (a "1" in the main menu is the
# installer).
qj_refuse() {
  echo "Gecersiz secim"
  qj_err "Bu menüde \"$1\" seçeneği yok; işlem durduruldu"
  exit 1
}

# ---------------------------------------------------------------------------------------------------------
# Menus. A submenu stays until "0" or the end of input; blank lines only show it again; a choice a menu
# does not have ends the run (qj_refuse).

qj_menu_proxies() {
  while true; do
    qj_prompt "-- Proxy yönetimi: 1) Başlangıç portu  3) IP ekle  4) Son N proxy sil  0) Geri"
    qj_read || return 1
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) qj_prompt "Yeni başlangıç portu (1025-65000):"; qj_read || return 1
         if qj_in_range "$REPLY" 1025 65000; then qj_set_port "$(qj_num "$REPLY")"; else qj_err "Port 1025-65000 arası olmalı"; fi ;;
      3) qj_prompt "Eklenecek IPv4 adresi:"; qj_read || return 1
         if qj_is_ipv4 "$REPLY"; then qj_add_ip "$REPLY"; else qj_err "Geçersiz IPv4: $REPLY"; fi ;;
      4) qj_prompt "Silinecek proxy adedi:"; qj_read || return 1
         if qj_in_range "$REPLY" 1 256; then qj_delete_last "$(qj_num "$REPLY")"; else qj_err "Adet 1-256 arası olmalı"; fi ;;
      *) qj_refuse "$REPLY" ;;
    esac
    qj_summary
  done
}

qj_menu_log() {
  while true; do
    qj_prompt "-- Log: 1) Aç/kapat  0) Geri"
    qj_read || return 1
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) if [ "${M[LOG]:-}" = on ]; then meta_set LOG off; qj_refresh; qj_ok "Log kaydı kapatıldı"
         else meta_set LOG on; qj_refresh; qj_ok "Log kaydı açıldı"; fi ;;
      *) qj_refuse "$REPLY" ;;
    esac
  done
}

qj_menu_auth() {
  while true; do
    qj_prompt "-- Kimlik doğrulama: 1) Modu değiştir  3) Şifreleri yenile  0) Geri"
    qj_read || return 1
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) qj_prompt "1) Rastgele  2) Tek kullanıcı/şifre  3) Şifresiz"; qj_read || return 1
         case "$REPLY" in
           1) qj_set_auth proxy1 ;;
           2) local u p
              qj_prompt "Kullanıcı adı:"; qj_read || return 1; u=$REPLY
              qj_prompt "Şifre:"; qj_read || return 1; p=$REPLY
              if ! qj_valid_user "$u"; then qj_err "Kullanıcı adı 2-32 karakter olmalı (harf, rakam, _ . -)"
              elif ! qj_valid_pass "$p"; then qj_err "Şifre 3-48 karakter olmalı (harf, rakam ve _ . ! @ # % * -)"
              else qj_set_auth proxy2 "$u" "$p"; fi ;;
           3) qj_set_auth proxy3 ;;
           *) qj_refuse "$REPLY" ;;
         esac ;;
      3) qj_renew ;;
      *) qj_refuse "$REPLY" ;;
    esac
  done
}

qj_menu_whitelist() {
  while true; do
    qj_prompt "-- Beyaz liste: 1) IP ekle  3) Temizle  0) Geri"
    qj_read || return 1
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) qj_prompt "Eklenecek IP adresleri (virgülle):"; qj_read || return 1
         qj_whitelist_add "$REPLY" ;;
      3) qj_prompt "Beyaz liste temizlensin mi? (e/h)"; qj_read || return 1
         case "$REPLY" in
           e | E) qj_whitelist_clear ;;
           h | H) qj_ok "Beyaz liste değişmedi" ;;
           *) qj_refuse "$REPLY" ;;
         esac ;;
      *) qj_refuse "$REPLY" ;;
    esac
  done
}

qj_main() {
  while true; do
    qj_prompt "===== NERKO IPv4 Proxy ====="
    qj_prompt "1) Kurulum  4) Proxy yönetimi  5) Log  6) Kimlik doğrulama  7) Beyaz liste  9) Durum  0) Çıkış"
    qj_read || return 0
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) qj_install || return 1 ;;
      4) qj_need_install || exit 1; qj_menu_proxies || return 0 ;;
      5) qj_need_install || exit 1; qj_menu_log || return 0; qj_summary ;;
      6) qj_need_install || exit 1; qj_menu_auth || return 0; qj_summary ;;
      7) qj_need_install || exit 1; qj_menu_whitelist || return 0; qj_summary ;;
      8) echo "Gecersiz secim"; qj_err "IPv4 setinde adres rotasyonu yok; işlem durduruldu"; exit 1 ;;
      9) qj_need_install || exit 1; qj_summary ;;
      *) qj_refuse "$REPLY" ;;
    esac
  done
}

if [ "$(id -u)" -ne 0 ]; then
  qj_err "Bu betik root olarak çalışmalı"
  exit 1
fi
qj_meta_load
qj_main
