# Shared by the IPv6 and IPv4 installers: the part of the engine that both sets run alike. The build puts
# this file into each installer where its include line stands (payload/scripts/join.cmake), so these
# functions are also written to each set's rotat.sh.

qj_ok() { printf '✓ %s\n' "$*"; }

qj_warn() { printf '⚠ %s\n' "$*"; }

qj_err() { printf '✗ HATA: %s\n' "$*"; }

# Our own 3proxy processes and the stop: the same rule as the program's status and service commands.
# @include shared/proc.sh

# The supervising process is the one whose parent is not one of ours; SIGUSR1 goes to it alone.
qj_master() {
  local all p pp
  all=" $(qj_pids "$D" | tr '\n' ' ') "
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
  if [ -z "$(qj_pids "$D")" ] && [ -x "$D/bin/3proxy" ] && [ -f "$D/3proxy.cfg" ]; then
    # fd 9 is our lock; the daemon must not inherit it or the next rotation would wait for it forever.
    "$D/bin/3proxy" "$D/3proxy.cfg" </dev/null >"$T/start.err" 2>&1 9>&-
  fi
  local i=0
  while [ $i -lt 100 ] && [ -z "$(qj_pids "$D")" ]; do sleep 0.2; i=$((i + 1)); done
  local p
  p=$(qj_master)
  [ -n "$p" ] && echo "$p" >"$D/3proxy.pid"
  [ -n "$p" ]
}

# What the daemon said on its last start, its first 300 bytes on one line.
qj_start_why() { head -c 300 "$T/start.err" 2>/dev/null | tr '\n' ' '; }

# The switch's last step: starts the new set, or, when it does not start, puts back the old set kept in
# OLD (each set's own qj_switch_back) and says why; fails then. Without an old set there is nothing to go
# back to: the new set stays, stopped.
qj_start_or_go_back() {
  local o=$1 why
  qj_start && return 0
  why=$(qj_start_why)
  if [ -f "$o/.meta" ]; then
    qj_err "Yeni kurulum başlatılamadı: $why"
    qj_switch_back
  else
    rm -rf "$o"
    qj_err "3proxy başlatılamadı: $why"
  fi
  return 1
}

# The old set is back in its folder (qj_switch_back): it is started again, and the log says how that went.
qj_start_old() {
  if qj_start; then
    qj_ok "Önceki kurulum geri yüklendi ve çalışıyor"
  else
    qj_err "Önceki kurulum geri yüklendi ama başlatılamadı: $(qj_start_why)"
  fi
}

# Worker processes of the running daemon: the master's children, or 1 when it serves alone.
qj_workers_running() {
  local m=$1 p pp n=0
  for p in $(qj_pids "$D"); do
    read -r _ _ _ pp _ 2>/dev/null <"/proc/$p/stat"
    [ "$pp" = "$m" ] && n=$((n + 1))
  done
  echo $((n > 0 ? n : 1))
}

# A set the user stopped ("Durdur") stays stopped until "Başlat" or "Yeniden başlat": the program's stop
# leaves this file in the folder before it ends the daemon, and those two remove it once a daemon of the
# set runs (a start that fails leaves it, so the set stays stopped rather than half-started). What runs by
# itself (a rotation, the timer, the start after a boot) and a management change read it and start
# nothing; a deployment's switch empties the folder, so a new set starts. The file holds the kernel's boot
# id of the moment the stop was made or last carried over a boot, which tells the start after a boot from
# the timer's tick. A container's restart keeps the boot id, so "Başlat" does not rely on it: it puts back
# whatever the set has lost (qj_restore) before it starts the daemon.
qj_stopped() { [ -f "$D/.stopped" ]; }

qj_boot_id() { cat /proc/sys/kernel/random/boot_id 2>/dev/null; }

# Apply a new configuration: a graceful reload keeps open connections; a set that is not running is
# started, unless the user stopped it (status 2: the new configuration waits for "Başlat"). A running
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
      qj_stop "$D"
      qj_start
      return
    fi
    kill -USR1 "$m" 2>/dev/null && return 0
  fi
  qj_stopped && return 2
  qj_start
}

# What a management change says about the configuration it wrote.
qj_applied() {
  local rc=0
  qj_apply || rc=$?
  case $rc in
    0) qj_ok "Yapılandırma uygulandı" ;;
    2) qj_warn "Proxy servisi durdurulmuş; değişiklik \"Başlat\" ile devreye girer" ;;
    *) qj_warn "3proxy çalışmıyor" ;;
  esac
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

# @include shared/ports.sh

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

# The set's port reservation, and the ephemeral range it narrowed, written again into the kernel: a
# reboot, also one that keeps the boot id, starts a network namespace with neither. The kernel keeps the
# reservation as a set of ports, so writing ports that it already holds changes nothing.
qj_ports_back() {
  local resv=${M[RESV]:-} cur
  [ -n "$resv" ] || return 0
  cur=$(cat /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null)
  echo "${cur:+$cur,}$resv" >/proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null
  [ -n "${M[EPH]:-}" ] && echo "1024 $((${resv%%-*} - 1))" >/proc/sys/net/ipv4/ip_local_port_range 2>/dev/null
  return 0
}

qj_has_crontab() { command -v crontab >/dev/null 2>&1; }
