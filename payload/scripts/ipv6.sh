#!/usr/bin/env bash
# NERKO IPv6 proxy set: installer and management menu.
#
# The program runs this text through "bash -c" with every answer already waiting on standard input, so
# nothing here may wait for a terminal: each menu reads one line, ignores blank lines and ends at the end of
# input. Every answer is checked against a strict pattern before it is used anywhere; an answer that fails
# prints a refusal and changes nothing.
#
# The engine's functions (the first part of this file) are also written to /root/3proxy/rotat.sh, the
# program that cron (or the systemd timer) runs for rotation and after a reboot, so the installer and the
# scheduled runs share one implementation.

# ---------------------------------------------------------------------------------------------------------
# Engine: every function from here to the list below is also written to rotat.sh.

# The engine's settings and scratch folder; the first thing the installer and rotat.sh do.
qj_engine_init() {
  D=/root/3proxy
  OTHER=/root/3proxy-ipv4
  IPLIST=/root/ip.list
  CLEANUP=/root/ip.list3.sh
  QJCRON=/root/.qj-crontab
  STAGE=/root/.qj-bin/3proxy
  export LC_ALL=C
  # Scratch files live outside the installation folder and vanish with the process, so a refused answer
  # leaves no trace and a removal has nothing of ours to miss. The folder is named after the process, so
  # that the clean-up after a cancelled deployment can remove it for a process that was killed.
  T=$(mktemp -d "/tmp/qj.$$.XXXXXX") || exit 1
  trap 'rm -rf "$T"' EXIT
  declare -gA M=()
}

# @include shared/engine.sh

# Interface that carries the default IPv6 route: new addresses go there.
qj_v6_iface() {
  ip -6 route show default 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == "dev") { print $(i + 1); exit }}'
}

# Adds (op "add") or removes (op "del") every address listed in a file, one "ip" process for all of them.
# The kernel pays for every address in proportion to all the addresses it already holds, so the details
# count at tens of thousands: "noprefixroute" leaves out a /128 route per address that only doubles the
# routing table that each removal walks, and removals go newest first, the order in which the kernel's own
# list of the interface's addresses holds them (a file is written in the order its addresses were added).
qj_addr_batch() {
  local op=$1 file=$2 dev=$3
  [ -s "$file" ] || return 0
  if [ "$op" = add ]; then
    awk -v dev="$dev" 'NF { print "addr add " $1 "/128 dev " dev " nodad noprefixroute" }' "$file"
  else
    tac "$file" | awk -v dev="$dev" 'NF { print "addr del " $1 "/128 dev " dev }'
  fi >"$T/batch"
  ip -6 -force -batch "$T/batch" >/dev/null 2>&1
}

# Where the provider routes the whole prefix to this server, one local route serves every address of it
# and the daemon binds each outgoing connection to its proxy's address without the kernel holding that
# address (non-local binding): installing, rotating and removing then cost the kernel nothing per proxy.
# ROUTE in .meta names the route; NLB keeps the setting of non-local binding as it was before the set
# turned it on, which is what every removal gives back. Without ROUTE every address is on the interface.
qj_routed() { [ -n "${M[ROUTE]:-}" ]; }

qj_route_on() {
  local r=${M[ROUTE]:-}
  [ -n "$r" ] || return 0
  [ -n "${M[NLB]:-}" ] || meta_set NLB "$(cat /proc/sys/net/ipv6/ip_nonlocal_bind 2>/dev/null || echo 0)"
  echo 1 >/proc/sys/net/ipv6/ip_nonlocal_bind 2>/dev/null
  ip -6 route replace local "$r" dev lo 2>/dev/null
}

qj_route_off() {
  local r=${M[ROUTE]:-}
  [ -n "$r" ] || return 0
  ip -6 route del local "$r" dev lo 2>/dev/null
  [ -n "${M[NLB]:-}" ] && echo "${M[NLB]}" >/proc/sys/net/ipv6/ip_nonlocal_bind 2>/dev/null
  return 0
}

# The prefix as a route ("2001:db8:1:2::/64").
qj_prefix_cidr() { # prefix subnet
  case "$2" in
    36) printf '%s000::/36\n' "$1" ;;
    *) printf '%s::/%s\n' "$1" "$2" ;;
  esac
}

# Random addresses inside prefix/subnet, one a line, none of them already listed in the exclusion files.
# Written in the compressed form that "ip" and "ss" print, so lists compare as text.
# The last 24 bits of an address name its solicited-node multicast group, which the kernel joins for every
# address and walks in a plain list on every address it adds: with as many groups as addresses, adding
# 10,000 of them takes half a minute instead of two seconds. So those bits come from a pool of 64 random
# values per batch (a small set still gets one value per address); the 40 bits above them stay random.
qj_gen_addrs() {
  local n=$1 pfx=$2 sub=$3
  shift 3
  local f files=()
  for f in "$@"; do [ -f "$f" ] && files+=("$f"); done
  # 16-bit groups straight from the kernel's generator (awk's own rand() is too weak for this); a few
  # spare ones cover addresses dropped as repeats.
  od -An -v -tx2 -N $(((n + 96) * 16)) /dev/urandom | tr -s ' ' '\n' | sed '/^$/d' >"$T/rnd"
  awk -v n="$n" -v pfx="$pfx" -v sb="$sub" -v rnd="$T/rnd" '
    function hex(s,   i, c, v) { v = 0; s = tolower(s)
      for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; v = v * 16 + c }
      return v }
    function canon(g,   i, bs, bl, cs, cl, out) {
      bs = 0; bl = 0; cs = 0; cl = 0
      for (i = 1; i <= 8; i++) {
        if (g[i] == 0) { if (cl == 0) cs = i; cl++; if (cl > bl) { bl = cl; bs = cs } } else cl = 0
      }
      if (bl < 2) bs = 0
      out = ""
      for (i = 1; i <= 8; i++) {
        if (bs && i == bs) { out = out "::"; i += bl - 1; continue }
        if (out != "" && substr(out, length(out)) != ":") out = out ":"
        out = out sprintf("%x", g[i])
      }
      return out }
    { seen[$1] = 1 }
    END {
      np = split(pfx, p, ":")
      fixed = (sb == 64) ? 4 : (sb == 48) ? 3 : 2
      for (k = 0; k < 64; k++) {
        if ((getline r < rnd) <= 0 || (getline r2 < rnd) <= 0) exit
        hi[k] = hex(r) % 256; lo[k] = hex(r2)
      }
      made = 0; tries = 0
      while (made < n && tries < n * 20 + 1000) {
        tries++
        for (i = 1; i <= 8; i++) { if ((getline r < rnd) <= 0) exit; g[i] = hex(r) }
        for (i = 1; i <= fixed; i++) g[i] = hex(p[i])
        if (sb == 36) g[3] = hex(p[3]) * 4096 + g[3] % 4096
        k = made % 64
        g[7] = g[7] - g[7] % 256 + hi[k]; g[8] = lo[k]
        if (g[5] + g[6] + g[7] + g[8] == 0) continue
        a = canon(g)
        if (a in seen) continue
        seen[a] = 1; print a; made++
      }
    }' "${files[@]}" /dev/null
}

# What a deployment cut off before its switch left in the kernel: the probe's address on the loopback
# interface goes at once; the addresses of a set built for the link are added to a list for removal.
qj_new_leftovers() { # list-to-append-to
  local a
  [ -d "$D/.new" ] || return 0
  [ -s "$D/.new/probe" ] && while read -r a; do
    [ -n "$a" ] && ip -6 addr del "$a/128" dev lo 2>/dev/null
  done <"$D/.new/probe"
  grep -q '^ROUTE=' "$D/.new/.meta" 2>/dev/null && return 0
  [ -s "$D/.new/ip.list" ] && cat "$D/.new/ip.list" >>"$1"
  return 0
}

# The IPv6 addresses of all open TCP connections that are not listeners: old exits still in use.
qj_busy_v6() {
  ss -Htan -6 2>/dev/null | awk '$1 != "LISTEN" && $1 != "TIME-WAIT" { a = $4; sub(/\]:[0-9*]+$/, "", a); sub(/^\[/, "", a); print a }' | sort -u
}

qj_locals() {
  local pfx sub full
  pfx=${M[IPV6]:-}
  sub=${M[SUBNET]:-}
  case "$sub" in
    36) full="${pfx}000::/36" ;;
    *) full="${pfx}::/$sub" ;;
  esac
  printf '127.0.0.0/8,0.0.0.0/8,169.254.0.0/16,::1/128,::/128,fe80::/10,%s/32,%s' \
    "${M[IPV4]:-}" "$full"
}

# Writes 3proxy.cfg and proxyler.txt from .meta, the proxy table (port user pass) and the exit list; into
# another folder (with its own exit list) for a set that is built aside and switched to later. The files
# always name the installation folder, where they end up.
qj_write_config() {
  local w=${1:-$D} list=${2:-$IPLIST}
  local auth ptype log host listen svc ex4=""
  auth=${M[AUTH]:-}
  ptype=${M[PTYPE]:-}
  log=${M[LOG]:-}
  host=${M[IPV4]:-}
  listen=${M[LISTEN]:-}
  svc=proxy
  [ "$ptype" = socks ] && svc=socks
  # Names with only IPv4 addresses still work, through the entry address when it is our own.
  [ "$listen" != 0.0.0.0 ] && ex4=" -e$listen"
  paste -d' ' "$w/proxies" "$list" | awk -v d="$D" -v auth="$auth" -v svc="$svc" -v lg="$log" \
    -v host="$host" -v listen="$listen" -v ex4="$ex4" -v locals="$(qj_locals)" -v wl="${M[WHITELIST]:-}" \
    -v cfg="$w/3proxy.cfg.tmp" -v lst="$w/proxyler.txt.tmp" '
    { port[NR] = $1; user[NR] = $2; pass[NR] = $3; ex[NR] = $4 }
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
        for (i = 1; i <= NR; i++) {
          if (auth == "proxy2" && i > 1) break
          line = line " " user[i] ":CL:" pass[i]
          if (i % 200 == 0) { print "users" line > cfg; line = "" }
        }
        if (line != "") print "users" line > cfg
      } else print "auth iponly" > cfg
      for (i = 1; i <= NR; i++) {
        if (i == 1 || auth == "proxy1") {
          print "flush" > cfg
          print "deny * * " locals > cfg
          if (auth == "proxy1" || auth == "proxy2") print "allow " user[i] > cfg
          else if (auth == "proxy3") print "allow *" > cfg
          else if (wl != "") print "allow * " wl > cfg
          else print "deny *" > cfg
        }
        print svc " -64 -p" port[i] " -i" listen ex4 " -e" ex[i] > cfg
        if (auth == "proxy1" || auth == "proxy2") print host ":" port[i] ":" user[i] ":" pass[i] > lst
        else print host ":" port[i] > lst
      }
      if (NR == 0) { printf "" > lst }
    }'
  mv -f "$w/3proxy.cfg.tmp" "$w/3proxy.cfg"
  mv -f "$w/proxyler.txt.tmp" "$w/proxyler.txt"
  chmod 600 "$w/3proxy.cfg" "$w/proxyler.txt" "$w/proxies" 2>/dev/null
  [ "$w" = "$D" ] && meta_set COUNT "$(wc -l <"$D/proxies")"
  return 0
}

# The clean-up program that the deployment and the removal run before they drop the addresses listed in
# /root/ip.list: it removes this set's addresses (current and still-open old exits) in one batch, which is
# far faster than one "ip" call per address, or the local route that serves the whole prefix, and empties
# the list it has handled. It is written out on its own (qj_write_cleanup) with D and IPLIST set before it.
qj_cleanup() {
  local dev p r v a t i=0
  local -a l
  dev=$(grep -m1 '^IFACE=' "$D/.meta" 2>/dev/null | cut -d= -f2)
  [ -n "$dev" ] || dev=$(ip -6 route show default 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == "dev") { print $(i + 1); exit }}')
  # A rotation's removal still running in the background stops here; this run takes over its list. It is
  # waited for, so that no process of the set outlives the removal.
  p=$(cat "$D/.drop.pid" 2>/dev/null)
  case "$p" in
    '' | *[!0-9]*) ;;
    *) if tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF "$D/rotat.sh drop"; then
      kill -- "-$p" 2>/dev/null
      while [ $i -lt 50 ] && [ -d "/proc/$p" ]; do sleep 0.1; i=$((i + 1)); done
    fi ;;
  esac
  # A set served by one local route: the route goes, non-local binding is set back as it was.
  r=$(grep -m1 '^ROUTE=' "$D/.meta" 2>/dev/null | cut -d= -f2)
  [ -n "$r" ] && ip -6 route del local "$r" dev lo 2>/dev/null
  v=$(grep -m1 '^NLB=' "$D/.meta" 2>/dev/null | cut -d= -f2)
  [ -n "$v" ] && echo "$v" >/proc/sys/net/ipv6/ip_nonlocal_bind 2>/dev/null
  # The probe of a deployment cut off before its switch.
  [ -f "$D/.new/probe" ] && while read -r a; do ip -6 addr del "$a/128" dev lo 2>/dev/null; done <"$D/.new/probe"
  t=$(mktemp)
  # The lists of a set under a local route name no address of the kernel's.
  l=("$D/ip.drop" "$D/ip.prev" "$D/ip.next")
  [ -n "$r" ] || l+=("$IPLIST")
  grep -q '^ROUTE=' "$D/.new/.meta" 2>/dev/null || l+=("$D/.new/ip.list")
  # The old set of a switch that was cut short (by a reboot) waits in .old.
  grep -q '^ROUTE=' "$D/.old/.meta" 2>/dev/null || l+=("$D/.old/ip.list.set" "$D/.old/ip.drop" "$D/.old/ip.prev" "$D/.old/ip.next")
  # Newest first: the kernel finds each one sooner in its list of the interface's addresses.
  cat "${l[@]}" 2>/dev/null | tac |
    awk -v dev="$dev" 'NF { print "addr del " $1 "/128 dev " dev }' >"$t"
  # Up to 10,000 addresses go within this run (about half a minute); a longer list would outlast the time
  # the program gives this step, so its own process works through it after we return (it reads the list
  # from a file that is already deleted, so nothing of it stays behind).
  if [ "$(wc -l <"$t")" -gt 10000 ]; then
    setsid ip -6 -force -batch - <"$t" >/dev/null 2>&1 &
  elif [ -s "$t" ]; then
    ip -6 -force -batch "$t" >/dev/null 2>&1
  fi
  rm -rf "$t" "$D/ip.prev" "$D/ip.drop" "$D/ip.next" "$D/.drop.pid" "$D/.new" "$D/.old"
  [ -f "$IPLIST" ] && : >"$IPLIST"
  return 0
}

qj_write_cleanup() {
  { printf '%s\n' '#!/bin/bash' "# NERKO IPv6 proxy set: removes the set's IPv6 addresses in one batch, or its route."
    printf 'D=%q\nIPLIST=%q\n' "$D" "$IPLIST"
    declare -f qj_cleanup
    printf 'qj_cleanup\n'; } >"$CLEANUP"
  chmod 700 "$CLEANUP"
}

# Root's schedule: other people's lines first and untouched, then our rotation line (so it is the first line
# naming rotat.sh, which is what the status reader takes), then the restart-after-boot lines.
qj_cron_write() {
  local min=$1 rot="" boot="@reboot $D/rotat.sh boot >/dev/null 2>&1"
  [ "$min" -gt 0 ] 2>/dev/null && rot="*/$min * * * * $D/rotat.sh rotate >/dev/null 2>&1"
  if qj_has_crontab; then
    # The IPv4 set's start-after-boot line outlives that set's removal until the next boot; drop it here
    # when its folder is gone.
    local cur stale=/nonexistent/rotat.sh
    [ -d "$OTHER" ] || stale="$OTHER/rotat.sh"
    cur=$(crontab -u root -l 2>/dev/null | grep -vF "$stale")
    {
      printf '%s\n' "$cur" | grep -v 'rotat.sh' | grep -v '^$'
      printf '%s\n' "$cur" | grep 'rotat.sh' | grep '^\*/' | grep -vF "$D/rotat.sh"
      [ -n "$rot" ] && echo "$rot"
      printf '%s\n' "$cur" | grep 'rotat.sh' | grep -v '^\*/' | grep -vF "$D/rotat.sh"
      [ -d "$D" ] && echo "$boot"
    } | crontab -u root - 2>/dev/null
    rm -f "$QJCRON"
  else
    if [ -n "$rot" ]; then echo "$rot" >"$QJCRON"; else rm -f "$QJCRON"; fi
    if [ -d /run/systemd/system ]; then
      qj_timer_write "$min"
    else
      qj_loop_start
    fi
  fi
  meta_set CRON "$min"
}

# Where systemd runs and cron is missing, a timer carries both the schedule and the start after a boot.
qj_timer_write() {
  local min=$1
  cat >/etc/systemd/system/qj-rotat.service <<EOF
[Unit]
Description=NERKO IPv6 proxy rotation and start
After=network-online.target

[Service]
Type=oneshot
ExecStart=$D/rotat.sh timer
EOF
  {
    printf '[Unit]\nDescription=NERKO IPv6 proxy rotation\n\n[Timer]\nOnBootSec=20s\n'
    [ "$min" -gt 0 ] && printf 'OnUnitActiveSec=%smin\n' "$min"
    printf '\n[Install]\nWantedBy=timers.target\n'
  } >/etc/systemd/system/qj-rotat.timer
  systemctl daemon-reload >/dev/null 2>&1
  systemctl enable qj-rotat.timer >/dev/null 2>&1
  systemctl restart qj-rotat.timer >/dev/null 2>&1
}

# Without cron and systemd a small loop of our own runs the rotation; it ends by itself once the set or its
# schedule is gone.
qj_loop_start() {
  local p
  p=$(cat "$D/.loop.pid" 2>/dev/null)
  if [ -n "$p" ] && tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF "$D/rotat.sh loop"; then return 0; fi
  [ -f "$QJCRON" ] || return 0
  setsid "$D/rotat.sh" loop </dev/null >/dev/null 2>&1 9>&- &
  echo $! >"$D/.loop.pid"
}

qj_loop() {
  local t=0 min
  while [ -f "$D/.meta" ] && [ -f "$QJCRON" ]; do
    sleep 5
    t=$((t + 5))
    min=$(sed -n 's|^\*/\([0-9]*\) .*|\1|p' "$QJCRON" 2>/dev/null | head -n1)
    [ -n "$min" ] || break
    if [ $t -ge $((min * 60)) ]; then
      t=0
      qj_rotate >/dev/null 2>&1
    fi
  done
  rm -f "$D/.loop.pid"
}

# Removing an address costs the kernel a walk over every address and local route it holds, so removing
# thousands takes minutes where adding them takes seconds. A rotation therefore leaves a long list of old
# addresses (ip.drop) to a process of its own that outlives the run and holds the set's lock meanwhile;
# whoever needs the lock stops it, and the rest of the list goes with that change (a rotation's own list,
# or a new background process afterwards; the clean-up program deletes it with everything else).
# The process id of the background removal while it runs.
qj_drop_pid() {
  local p
  p=$(cat "$D/.drop.pid" 2>/dev/null)
  [[ $p =~ ^[0-9]+$ ]] || return 1
  tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF "$D/rotat.sh drop" || return 1
  echo "$p"
}

qj_drop_stop() {
  local p i=0
  if p=$(qj_drop_pid); then
    kill -- "-$p" 2>/dev/null
    while [ $i -lt 50 ] && [ -d "/proc/$p" ]; do sleep 0.1; i=$((i + 1)); done
  fi
  rm -f "$D/.drop.pid"
}

qj_drop_start() {
  [ -s "$D/ip.drop" ] || return 0
  # It keeps fd 9, and with it the lock, until the list is done.
  setsid "$D/rotat.sh" drop </dev/null >/dev/null 2>&1 &
  echo $! >"$D/.drop.pid"
}

qj_drop() {
  trap 'exit 143' TERM
  [ -s "$D/ip.drop" ] && qj_addr_batch del "$D/ip.drop" "${M[IFACE]:-}"
  rm -f "$D/ip.drop" "$D/.drop.pid"
}

# The set's lock on fd 9, for every change of addresses or proxies.
qj_lock() {
  exec 9>"$D/.lock"
  flock -n 9 && return 0
  qj_drop_stop
  flock -w 60 9
}

# New exits for every proxy; ports and credentials stay. The old addresses leave once no connection uses
# them: those that still carry a tunnel are kept (in ip.prev) and tried again at the next rotation.
# A rotation adds a whole new set of addresses before the old one goes. When the kernel is still removing
# the old addresses of more than two earlier rotations (a large set rotated faster than the kernel can let
# go of them), another rotation would only pile up more, so it waits for a later turn.
qj_rotate_held_back() {
  local n left
  qj_drop_pid >/dev/null || return 1
  n=$(wc -l <"$D/proxies")
  left=$(wc -l <"$D/ip.drop" 2>/dev/null || echo 0)
  [ "$left" -ge $((2 * n)) ] || return 1
  qj_err "Önceki rotasyonun $left eski adresi hâlâ kaldırılıyor; rotasyon yapılmadı, sonra tekrar deneyin"
}

qj_rotate() {
  [ -f "$D/.meta" ] || return 1
  # A stopped set keeps its exits until it runs again; the schedule picks it up after "Başlat".
  qj_stopped && return 0
  qj_rotate_held_back && return 1
  qj_lock || { qj_err "Başka bir işlem sürüyor; rotasyon yapılmadı"; return 1; }
  local dev pfx sub n
  dev=${M[IFACE]:-}
  pfx=${M[IPV6]:-}
  sub=${M[SUBNET]:-}
  n=$(wc -l <"$D/proxies")
  cp -f "$IPLIST" "$T/ip.old" 2>/dev/null || : >"$T/ip.old"
  # New addresses that a cut-short rotation added but never listed leave with the old ones, and so do
  # those of a deployment that was cut off before it switched to its new set.
  [ -s "$D/ip.next" ] && cat "$D/ip.next" >>"$T/ip.old"
  qj_new_leftovers "$T/ip.old"
  rm -rf "$D/.new"
  qj_gen_addrs "$n" "$pfx" "$sub" "$T/ip.old" "$D/ip.prev" >"$T/ip.new"
  if [ "$(wc -l <"$T/ip.new")" -ne "$n" ]; then
    qj_err "Yeni IPv6 adresleri üretilemedi"
    return 1
  fi
  # Under the prefix's local route the new exits need nothing from the kernel, and the old ones, still
  # carried by open tunnels, stay served by the same route: the reload is the whole change.
  if qj_routed; then
    awk 'FILENAME == ARGV[1] { c[$1] = 1; next } NF && !($1 in c)' "$IPLIST" "$T/ip.old" >"$T/ip.stray"
    qj_addr_batch del "$T/ip.stray" "$dev"
    rm -f "$D/ip.next"
    cat "$T/ip.new" >"$IPLIST"
    qj_write_config
    qj_apply
    qj_ok "Rotasyon tamamlandı: $n proxy yeni IPv6 çıkış adresinde"
    return 0
  fi
  # Listed before they are added, so that a rotation stopped half-way leaves nothing the clean-up misses.
  cp -f "$T/ip.new" "$D/ip.next"
  qj_addr_batch add "$T/ip.new" "$dev"
  cat "$T/ip.new" >"$IPLIST"
  rm -f "$D/ip.next"
  qj_write_config
  qj_apply
  # Give the daemon time to take the new exits before we look for connections on the old ones.
  sleep $((1 + n / 20000))
  qj_busy_v6 >"$T/busy6"
  # Oldest first, as they were added (the removal reverses it); an unfinished earlier list joins in.
  cat "$D/ip.drop" "$D/ip.prev" "$T/ip.old" 2>/dev/null | awk 'NF && !s[$1]++' >"$T/ip.gone"
  awk 'FILENAME == ARGV[1] { b[$1] = 1; next } NF && ($1 in b)' "$T/busy6" "$T/ip.gone" >"$T/ip.keep"
  awk 'FILENAME == ARGV[1] { b[$1] = 1; next } NF && !($1 in b)' "$T/busy6" "$T/ip.gone" >"$T/ip.drop"
  if [ -s "$T/ip.keep" ]; then cp -f "$T/ip.keep" "$D/ip.prev"; else rm -f "$D/ip.prev"; fi
  # A short list goes at once (a thousand addresses take well under a second).
  if [ "$(wc -l <"$T/ip.drop")" -le 1000 ]; then
    qj_addr_batch del "$T/ip.drop" "$dev"
    rm -f "$D/ip.drop"
  else
    cp -f "$T/ip.drop" "$D/ip.drop"
    qj_drop_start
    qj_ok "Eski $(wc -l <"$T/ip.drop") adres arka planda kaldırılıyor"
  fi
  qj_ok "Rotasyon tamamlandı: $n proxy yeni IPv6 çıkış adresinde"
}

# What the set needs from the kernel and has lost, put back: its exits (the listed addresses that are
# missing from the interface, or the prefix's local route with non-local binding), its reserved ports and
# the ephemeral range it narrowed. Only what is missing is added, so it changes nothing where the kernel
# still holds the set.
qj_put_back() {
  local dev=${M[IFACE]:-}
  [ -n "$dev" ] || dev=$(qj_v6_iface)
  if qj_routed; then
    qj_route_on
  else
    ip -6 -o addr show dev "$dev" 2>/dev/null | awk '{ split($4, x, "/"); print x[1] }' >"$T/have"
    cat "$IPLIST" "$D/ip.prev" 2>/dev/null |
      awk 'FILENAME == ARGV[1] { h[$1] = 1; next } NF && !($1 in h) && !s[$1]++' "$T/have" - >"$T/missing"
    qj_addr_batch add "$T/missing" "$dev"
  fi
  qj_ports_back
}

# After a reboot: the addresses, the port reservation and the daemon come back as they were; a set the
# user stopped gets its addresses and ports back (so that "Başlat" finds them) but no daemon. The timer
# calls this too whenever no daemon runs: for a stopped set that has not been through a reboot since, there
# is nothing to put back.
qj_boot() {
  [ -f "$D/.meta" ] || return 0
  local boot
  boot=$(qj_boot_id)
  if qj_stopped && [ -n "$boot" ] && [ "$boot" = "$(cat "$D/.stopped" 2>/dev/null)" ]; then return 0; fi
  local dev=${M[IFACE]:-}
  [ -n "$dev" ] || dev=$(qj_v6_iface)
  local i=0
  while [ $i -lt 30 ] && ! ip link show "$dev" >/dev/null 2>&1; do sleep 1; i=$((i + 1)); done
  qj_put_back
  if qj_stopped; then echo "$boot" >"$D/.stopped"; else qj_start; fi
  [ -f "$QJCRON" ] && ! qj_has_crontab && [ ! -d /run/systemd/system ] && qj_loop_start
  # A removal list that a reboot cut short: those addresses are gone with the reboot, unless this is no
  # reboot but a restart of a stopped set, where they are still there.
  qj_lock && qj_drop_start
  return 0
}

# Before "Başlat" or "Yeniden başlat" starts the daemon (the program's service command). A restart that
# keeps the kernel's boot id (a container's, an OpenVZ or LXC server's) looks like no reboot to qj_boot,
# which then leaves a stopped set without its exits and ports; so whatever is missing is put back here,
# whatever the boot id says, and the loop that carries the rotation where there is neither cron nor
# systemd runs again.
qj_restore() {
  [ -f "$D/.meta" ] || return 0
  qj_lock || return 1
  qj_put_back
  [ -f "$QJCRON" ] && ! qj_has_crontab && [ ! -d /run/systemd/system ] && qj_loop_start
  qj_drop_start
  return 0
}

# The last step of a deployment: the set built aside in .new replaces the running one. It runs in a
# session of its own, started by the installer once everything new is in place, so that a connection
# that drops or a user who cancels meanwhile cannot stop it half-way: the server holds either the old set
# or the new one, never a mix. The old set waits in .old until the new daemon runs; when it does not start,
# the old set comes back as it was (qj_switch_back). The old set's addresses go only after the new set
# runs (a long list in the background, like a rotation's).
qj_switch() {
  local n=$D/.new o=$D/.old olddev=${M[IFACE]:-} p
  if ! { [ -f "$n/.meta" ] && [ -f "$n/3proxy.cfg" ] && [ -x "$n/bin/3proxy" ]; }; then
    qj_err "Yeni kurulum eksik"
    return 1
  fi
  qj_stop "$D"
  [ -f "$D/.loop.pid" ] && while read -r p; do kill "$p" 2>/dev/null; done <"$D/.loop.pid"
  qj_drop_stop
  cat "$D/ip.drop" "$D/ip.prev" "$IPLIST" "$D/ip.next" 2>/dev/null | awk 'NF && !s[$1]++' >"$T/ip.old"
  # The old set's route (and the non-local binding it turned on) goes with the old set; its list then
  # names no address of the kernel's.
  if qj_routed; then
    qj_route_off
    : >"$T/ip.old"
  fi
  # Moved aside whole, settings included, before its ports are given back: the way back needs them as
  # they were (with .meta moved, giving the ports back changes only what this run holds in M).
  rm -rf "$o"
  mkdir -p "$o"
  find "$D" -mindepth 1 -maxdepth 1 ! -name .new ! -name .old ! -name .lock -exec mv -f -t "$o" {} + 2>/dev/null
  [ -f "$IPLIST" ] && mv -f "$IPLIST" "$o/ip.list.set"
  qj_release_ports
  mkdir -p "$D/bin"
  mv -f "$n/bin/3proxy" "$D/bin/3proxy"
  mv -f "$n/ip.list" "$IPLIST"
  mv -f "$n/proxies" "$n/3proxy.cfg" "$n/proxyler.txt" "$n/rotat.sh" "$n/.meta" "$D/"
  rm -rf "$n"
  qj_meta_load
  qj_reserve_ports "$(head -n1 "$D/proxies" | awk '{ print $1 }')" "$(tail -n1 "$D/proxies" | awk '{ print $1 }')"
  qj_ok "Portlar ayrıldı: ${M[RESV]}"
  if qj_routed; then
    qj_route_on
    qj_ok "Prefix tek yerel rota ile sunuluyor: ${M[ROUTE]}"
  fi
  qj_start_or_go_back "$o" || return 1
  qj_ok "3proxy çalışıyor"
  rm -rf "$o"
  # Old exits: right away when few, else in the background; on another interface, right away.
  if [ -s "$T/ip.old" ]; then
    if [ -n "$olddev" ] && [ "$olddev" != "${M[IFACE]:-}" ]; then
      qj_addr_batch del "$T/ip.old" "$olddev"
    elif [ "$(wc -l <"$T/ip.old")" -le 1000 ]; then
      qj_addr_batch del "$T/ip.old" "${M[IFACE]:-}"
    else
      cp -f "$T/ip.old" "$D/ip.drop"
    fi
  fi
  qj_cron_write "${M[CRON]:-0}"
  qj_drop_start
  [ -s "$D/ip.drop" ] && qj_ok "Önceki kurulumun $(wc -l <"$D/ip.drop") adresi arka planda kaldırılıyor"
  return 0
}

# The new set did not start: it goes (its addresses or route, its ports), and the old set kept in .old
# comes back with its files, exits, port settings and schedule, and is started again.
qj_switch_back() {
  local o=$D/.old
  qj_stop "$D"
  qj_route_off
  qj_release_ports
  qj_routed || qj_addr_batch del "$IPLIST" "${M[IFACE]:-}"
  find "$D" -mindepth 1 -maxdepth 1 ! -name .old ! -name .lock -exec rm -rf {} + 2>/dev/null
  rm -f "$IPLIST"
  find "$o" -mindepth 1 -maxdepth 1 ! -name ip.list.set -exec mv -f -t "$D" {} + 2>/dev/null
  [ -f "$o/ip.list.set" ] && mv -f "$o/ip.list.set" "$IPLIST"
  rm -rf "$o"
  qj_meta_load
  # Applying the settings again rewrites them in another order; the file itself stays as it was.
  cp -f "$D/.meta" "$T/meta.kept"
  [ -n "${M[RESV]:-}" ] && qj_reserve_ports "${M[RESV]%-*}" "${M[RESV]#*-}"
  qj_route_on
  qj_start_old
  qj_cron_write "${M[CRON]:-0}"
  cat "$T/meta.kept" >"$D/.meta"
  qj_meta_load
  qj_drop_start
}

qj_engine_main() {
  qj_meta_load
  case "${1:-}" in
    rotate) qj_rotate ;;
    switch) qj_switch ;;
    boot) qj_boot ;;
    restore) qj_restore ;;
    loop) qj_loop ;;
    drop) qj_drop ;;
    timer) if [ -z "$(qj_pids "$D")" ]; then qj_boot; elif [ -f "$QJCRON" ]; then qj_rotate; fi ;;
    *) echo "kullanım: rotat.sh rotate|boot" >&2; return 2 ;;
  esac
}

# The engine's functions: every one defined so far.
QJ_ENGINE_FUNCS=$(compgen -A function qj_; compgen -A function meta_)
qj_engine_init

# ---------------------------------------------------------------------------------------------------------
# Answers. Each reader takes one line, drops a trailing CR and surrounding blanks, and fails at end of input.

# @include shared/menu.sh

# "port user pass" lines for the given ports: random per proxy, one shared pair, or none.
qj_make_creds() {
  local auth=$1 ports=$2 user=${3:-} pass=${4:-}
  local n
  n=$(wc -l <"$ports")
  case "$auth" in
    proxy1)
      paste -d' ' "$ports" \
        <(qj_rand 'a-z0-9' $((n * 7)) | fold -w 7 | sed 's/^/u/') \
        <(qj_rand 'A-Za-z0-9' $((n * 12)) | fold -w 12) |
        awk '{ u = $2; if (u in seen) u = u NR; seen[u] = 1; print $1, u, $3 }' ;;
    proxy2) awk -v u="$user" -v p="$pass" '{ print $1, u, p }' "$ports" ;;
    *) awk '{ print $1, "-", "-" }' "$ports" ;;
  esac
}

qj_need_install() {
  if [ ! -f "$D/.meta" ] || [ ! -f "$D/proxies" ]; then
    qj_err "IPv6 kurulumu bulunamadı; önce kurulum yapın"
    return 1
  fi
}

# Entry address: the one the program reached us at when it is public, else the main address of the default
# IPv4 route. Proxies listen on it when it is local, on every address otherwise (a 1:1 NAT address).
qj_entry() {
  local a="${QJ_PUBLIC_IPV4:-}" dev
  if ! qj_is_ipv4 "$a"; then
    a=""
    dev=$(ip -4 route show default 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == "dev") { print $(i + 1); exit }}')
    [ -n "$dev" ] && a=$(ip -4 -o addr show dev "$dev" scope global 2>/dev/null | awk '{ split($4, x, "/"); print x[1]; exit }')
    [ -n "$a" ] || a=$(ip -4 -o addr show scope global 2>/dev/null | awk '{ split($4, x, "/"); print x[1]; exit }')
  fi
  ENTRY=$a
  LISTEN=0.0.0.0
  [ -n "$a" ] && ip -4 -o addr show 2>/dev/null | awk '{ split($4, x, "/"); print x[1] }' | grep -qxF "$a" && LISTEN=$a
}

qj_install_engine() {
  local w=${1:-$D}
  { printf '#!/bin/bash\n# NERKO IPv6 proxy set: rotation and start after boot (written by the installer).\n'
    # shellcheck disable=SC2086 # one name a word
    declare -f $QJ_ENGINE_FUNCS
    printf 'qj_engine_init\n'
    printf 'qj_engine_main "$@"\n'; } >"$w/rotat.sh"
  chmod 700 "$w/rotat.sh"
  qj_write_cleanup
}

# Whether the provider routes the prefix to this server, or finds each address on the link by neighbour
# discovery. Asked of the network, not guessed: a proxy of the set's own daemon, bound to a random address
# of the prefix that sits on the loopback interface (where the kernel answers no neighbour discovery for
# it), opens connections to public resolvers; an answer comes back only when the prefix is routed here.
# The address is listed in the new set's folder while it exists, so the clean-up finds it after a cut.
qj_probe_routed() { # new-set-folder prefix subnet
  local n=$1 a port pid t ok=1 i
  local -a tries=()
  a=$(qj_gen_addrs 1 "$2" "$3" "$T/ours")
  [ -n "$a" ] || return 1
  port=$(ss -Htln 2>/dev/null | awk '{ k = split($4, x, ":"); b[x[k]] = 1 }
    END { for (p = 9999; p > 1024; p--) if (!(p in b)) { print p; exit } }')
  [ -n "$port" ] || return 1
  echo "$a" >"$n/probe"
  ip -6 addr add "$a/128" dev lo nodad 2>/dev/null || { rm -f "$n/probe"; return 1; }
  printf 'timeouts 1 5 30 60 180 1800 5 5\nauth none\nproxy -p%s -i127.0.0.1 -e%s\n' "$port" "$a" >"$T/probe.cfg"
  timeout 15 "$n/bin/3proxy" "$T/probe.cfg" </dev/null >/dev/null 2>&1 9>&- &
  pid=$!
  for i in $(seq 50); do
    ss -Htln "sport = :$port" 2>/dev/null | grep -q . && break
    sleep 0.1
  done
  for t in 2606:4700:4700::1111 2001:4860:4860::8888 2620:fe::fe; do
    (
      exec 8<>"/dev/tcp/127.0.0.1/$port" || exit 1
      printf 'CONNECT [%s]:443 HTTP/1.1\r\nHost: [%s]:443\r\n\r\n' "$t" "$t" >&8
      IFS= read -r -t 8 l <&8 || exit 1
      [[ $l == HTTP/1.[01]\ 200* ]]
    ) 2>/dev/null &
    tries+=($!)
  done
  for i in "${tries[@]}"; do wait "$i" && ok=0; done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  ip -6 addr del "$a/128" dev lo 2>/dev/null
  rm -f "$n/probe"
  return $ok
}

# What a deployment that stopped before its switch left in .new: its addresses and its files.
qj_discard_new() {
  local dev
  [ -d "$D/.new" ] || return 0
  dev=$(grep -m1 '^IFACE=' "$D/.new/.meta" 2>/dev/null | cut -d= -f2)
  [ -n "$dev" ] || dev=$(qj_v6_iface)
  : >"$T/ip.left"
  qj_new_leftovers "$T/ip.left"
  qj_addr_batch del "$T/ip.left" "$dev"
  rm -rf "$D/.new"
}

# ---------------------------------------------------------------------------------------------------------
# Installation: prefix, subnet, count, protocol, authentication, log, rotation (with minutes).

qj_install() {
  local pfx sub count proto auth user="" pass="" wl="" log rot min=0
  qj_install_form || return 1
  qj_install_steps
}

# The form: every answer, checked, into the variables of qj_install (its locals), before anything on
# the server is looked at or changed.
qj_install_form() {
  qj_prompt "IPv6 prefix (ör. 2001:db8:1:2):"
  qj_read || { qj_err "Yanıt eksik"; return 1; }
  pfx=$(printf '%s' "$REPLY" | tr 'A-F' 'a-f')
  qj_prompt "Subnet (64/48/36/32):"
  qj_read || { qj_err "Yanıt eksik"; return 1; }
  sub=$REPLY
  case "$sub" in
    64) [[ $pfx =~ ^[0-9a-f]{1,4}(:[0-9a-f]{1,4}){3}$ ]] ;;
    48) [[ $pfx =~ ^[0-9a-f]{1,4}(:[0-9a-f]{1,4}){2}$ ]] ;;
    36) [[ $pfx =~ ^[0-9a-f]{1,4}:[0-9a-f]{1,4}:[0-9a-f]$ ]] ;;
    32) [[ $pfx =~ ^[0-9a-f]{1,4}:[0-9a-f]{1,4}$ ]] ;;
    *) echo "Gecersiz secim"; qj_err "Subnet 64/48/36/32 olmalı"; return 1 ;;
  esac || { qj_err "IPv6 prefix biçimi geçersiz: $pfx"; return 1; }
  [ $((16#${pfx%%:*} >> 13)) -eq 1 ] ||
    { qj_err "IPv6 prefix global bir adres değil: $pfx"; return 1; }
  qj_prompt "Proxy adedi:"
  qj_read || { qj_err "Yanıt eksik"; return 1; }
  qj_in_range "$REPLY" 1 100000 || { qj_err "Proxy adedi 1-100000 arası olmalı"; return 1; }
  count=$(qj_num "$REPLY")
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
  qj_prompt "Bağlantı logu (e/h):"
  qj_read || { qj_err "Yanıt eksik"; return 1; }
  case "$REPLY" in e | E) log=on ;; h | H) log=off ;; *) echo "Gecersiz secim"; qj_err "e veya h girin"; return 1 ;; esac
  qj_prompt "IPv6 rotasyonu (e/h):"
  qj_read || { qj_err "Yanıt eksik"; return 1; }
  case "$REPLY" in
    e | E) rot=on
       qj_prompt "Rotasyon sıklığı (dakika, 1-60):"; qj_read || { qj_err "Yanıt eksik"; return 1; }
       qj_in_range "$REPLY" 1 60 || { qj_err "Rotasyon sıklığı 1-60 dakika olmalı"; return 1; }
       min=$(qj_num "$REPLY") ;;
    h | H) rot=off ;;
    *) echo "Gecersiz secim"; qj_err "e veya h girin"; return 1 ;;
  esac
}

# What the installation does with the answers of the form.
qj_install_steps() {
  local steps=7
  echo "[1/$steps] Sunucu denetleniyor"
  local dev
  dev=$(qj_v6_iface)
  [ -n "$dev" ] || { qj_err "Varsayılan IPv6 rotası yok; IPv6 ağ geçidini ayarlayın"; return 1; }
  qj_entry
  [ -n "$ENTRY" ] || { qj_err "Sunucunun IPv4 adresi bulunamadı"; return 1; }
  # The set's own executable first: the program's upload checks the staged copy only when the set has
  # none (and then says so in its log), so a staged copy beside a set's own may be anything.
  local bin=""
  if [ -x "$D/bin/3proxy" ]; then bin=keep; elif [ -x "$STAGE" ]; then bin=$STAGE; fi
  [ -n "$bin" ] || { qj_err "3proxy programı bulunamadı ($STAGE)"; return 1; }
  command -v ss >/dev/null 2>&1 || { qj_err "ss komutu bulunamadı (iproute2)"; return 1; }
  local start max
  start=${M[PORT]:-}
  qj_in_range "$start" 1025 65535 || start=10000
  max=$(qj_free_from "$start")
  if [ "$count" -gt "$max" ]; then
    qj_err "En fazla $max proxy kurulabilir ($start-65535 arası boş port sayısı); istenen: $count"
    return 1
  fi
  qj_ok "Arayüz: $dev, giriş adresi: $ENTRY, başlangıç portu: $start"

  # The new set is built aside in .new while the old one goes on serving; only the last step switches.
  # A run that stops before it (a refusal, a cancel, a dropped connection) leaves the old set as it was;
  # what it added is listed in .new, which the next deployment, rotation or removal takes away.
  echo "[2/$steps] Yeni kurulum hazırlanıyor"
  local n=$D/.new
  mkdir -p "$D"
  qj_lock || { qj_err "Başka bir işlem sürüyor (rotasyon); biraz sonra tekrar deneyin"; return 1; }
  qj_discard_new
  mkdir -p "$n/bin"
  qj_write_cleanup
  local src=$D/bin/3proxy
  [ "$bin" = "$STAGE" ] && src=$STAGE
  if ! { cp -f "$src" "$n/bin/3proxy" && chmod 755 "$n/bin/3proxy"; }; then
    qj_err "3proxy kopyalanamadı"
    return 1
  fi
  {
    echo "AUTH=$auth"; echo "PTYPE=$proto"; echo "PORT=$start"; echo "COUNT=$count"; echo "LOG=$log"
    echo "SUBNET=$sub"; echo "IPV6=$pfx"; echo "IPV4=$ENTRY"; echo "CRON=$min"
    [ -n "$user" ] && echo "USER=$user"
    [ -n "$wl" ] && echo "WHITELIST=$wl"
    echo "IFACE=$dev"; echo "LISTEN=$LISTEN"
  } >"$n/.meta"
  chmod 600 "$n/.meta"
  qj_ok "Ayarlar yazıldı"

  echo "[3/$steps] Portlar seçiliyor"
  qj_pick_ports "$start" "$count" >"$T/ports"
  if [ "$(wc -l <"$T/ports")" -ne "$count" ]; then
    qj_err "Yeterli boş port yok"
    return 1
  fi
  # The first port served is what the set records: the start port itself may be taken.
  local first
  first=$(head -n1 "$T/ports")
  if [ "$first" != "$start" ]; then
    sed -i "s/^PORT=.*/PORT=$first/" "$n/.meta"
    qj_warn "Port $start boş değil; proxyler $first portundan başlıyor"
  fi
  qj_ok "Portlar: $first-$(tail -n1 "$T/ports")"

  echo "[4/$steps] $count IPv6 adresi hazırlanıyor ($pfx::/$sub, $dev)"
  ip -6 -o addr show scope global 2>/dev/null | awk '{ split($4, x, "/"); print x[1] }' >"$T/ours"
  local routed=0
  if qj_probe_routed "$n" "$pfx" "$sub"; then
    routed=1
    echo "ROUTE=$(qj_prefix_cidr "$pfx" "$sub")" >>"$n/.meta"
  fi
  qj_gen_addrs "$count" "$pfx" "$sub" "$T/ours" >"$T/ip.new"
  if [ "$(wc -l <"$T/ip.new")" -ne "$count" ]; then
    qj_err "IPv6 adresleri üretilemedi"
    return 1
  fi
  # Listed before they are added: whatever stops us next, the clean-up knows them.
  cp -f "$T/ip.new" "$n/ip.list"
  if [ $routed = 1 ]; then
    qj_ok "Prefix sunucuya yönlendiriliyor: adresler arayüze tek tek eklenmeden tek yerel rota ile sunulacak"
  else
    qj_addr_batch add "$n/ip.list" "$dev"
    local have
    have=$(ip -6 -o addr show dev "$dev" scope global 2>/dev/null | wc -l)
    [ "$have" -ge "$count" ] || qj_warn "Arayüzde beklenenden az adres var ($have)"
    qj_ok "IPv6 adresleri eklendi"
  fi

  echo "[5/$steps] Proxy yapılandırması yazılıyor"
  qj_make_creds "$auth" "$T/ports" "$user" "$pass" >"$n/proxies"
  local -A keep=()
  local k
  for k in "${!M[@]}"; do keep[$k]=${M[$k]}; done
  M=()
  local l
  while IFS= read -r l; do M[${l%%=*}]=${l#*=}; done <"$n/.meta"
  qj_write_config "$n" "$n/ip.list"
  M=()
  for k in "${!keep[@]}"; do M[$k]=${keep[$k]}; done
  qj_install_engine "$n"
  qj_ok "3proxy.cfg ve proxyler.txt hazır"

  # This line is also the last check that someone still listens: when the connection is gone, writing it
  # ends this run here, before the switch (by SIGPIPE, or by the failed write where SIGPIPE is ignored).
  echo "[6/$steps] Yeni kurulum devreye alınıyor" || return 1
  setsid "$n/rotat.sh" switch </dev/null >"$T/switch.out" 2>&1 &
  local sw=$! rc=0
  wait "$sw" || rc=$?
  cat "$T/switch.out"
  [ "$rc" -eq 0 ] || return 1

  echo "[7/$steps] Zamanlama"
  if [ "$min" -gt 0 ]; then qj_ok "Rotasyon: $min dakikada bir"; else qj_ok "Rotasyon kapalı"; fi
  qj_has_crontab || [ -d /run/systemd/system ] || qj_warn "cron yok: yeniden başlatmadan sonra proxyler kendiliğinden açılmaz"

  qj_meta_load
  echo "✅ KURULUM BAŞARILI"
  qj_summary
  return 0
}

# ---------------------------------------------------------------------------------------------------------
# Management entries. Each one checks its answers first and changes only what it names.

qj_refresh() {
  qj_write_config
  qj_applied
}

qj_add_proxies() {
  local n=$1 last start max dev
  last=$(tail -n1 "$D/proxies" | awk '{ print $1 }')
  start=$((last + 1))
  max=$(qj_free_from "$start")
  if [ "$n" -gt "$max" ]; then
    qj_err "En fazla $max proxy eklenebilir ($start-65535 arası boş port sayısı); istenen: $n"
    return 1
  fi
  qj_lock || { qj_err "Başka bir işlem sürüyor"; return 1; }
  dev=${M[IFACE]:-}
  qj_pick_ports "$start" "$n" >"$T/ports"
  qj_make_creds "${M[AUTH]:-}" "$T/ports" "${M[USER]:-}" "$(awk 'NR == 1 { print $3 }' "$D/proxies")" >"$T/new"
  ip -6 -o addr show scope global 2>/dev/null | awk '{ split($4, x, "/"); print x[1] }' >"$T/ours"
  qj_gen_addrs "$n" "${M[IPV6]:-}" "${M[SUBNET]:-}" "$T/ours" "$D/ip.prev" "$IPLIST" >"$T/ip.add"
  qj_routed || qj_addr_batch add "$T/ip.add" "$dev"
  cat "$T/new" >>"$D/proxies"
  cat "$T/ip.add" >>"$IPLIST"
  qj_reserve_ports "${M[PORT]:-}" "$(tail -n1 "$T/ports")"
  qj_refresh
  qj_drop_start
  qj_ok "$n proxy eklendi"
}

qj_delete_last() {
  local n=$1 total keep dev
  total=$(wc -l <"$D/proxies")
  if [ "$n" -ge "$total" ]; then
    qj_err "En fazla $((total - 1)) proxy silinebilir (en az bir proxy kalmalı)"
    return 1
  fi
  qj_lock || { qj_err "Başka bir işlem sürüyor"; return 1; }
  keep=$((total - n))
  dev=${M[IFACE]:-}
  tail -n "$n" "$IPLIST" >"$T/ip.del"
  head -n "$keep" "$D/proxies" >"$T/p" && cat "$T/p" >"$D/proxies"
  head -n "$keep" "$IPLIST" >"$T/i" && cat "$T/i" >"$IPLIST"
  qj_refresh
  if ! qj_routed; then
    sleep 1
    qj_addr_batch del "$T/ip.del" "$dev"
  fi
  qj_reserve_ports "${M[PORT]:-}" "$(tail -n1 "$D/proxies" | awk '{ print $1 }')"
  qj_drop_start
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
  paste -d' ' "$T/ports" <(awk '{ print $2, $3 }' "$D/proxies") >"$T/p" && cat "$T/p" >"$D/proxies"
  # Taken ports are skipped; the set records the first port it really serves.
  local first
  first=$(head -n1 "$T/ports")
  [ "$first" = "$s" ] || qj_warn "Port $s boş değil; proxyler $first portundan başlıyor"
  meta_set PORT "$first"
  qj_reserve_ports "$first" "$(tail -n1 "$T/ports")"
  qj_refresh
  qj_ok "Başlangıç portu: $first"
}

qj_set_auth() {
  local mode=$1 user=${2:-} pass=${3:-}
  awk '{ print $1 }' "$D/proxies" >"$T/ports"
  qj_make_creds "$mode" "$T/ports" "$user" "$pass" >"$T/p" && cat "$T/p" >"$D/proxies"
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
        >"$T/p" && cat "$T/p" >"$D/proxies" ;;
    proxy2)
      local np
      np=$(qj_rand 'A-Za-z0-9' 12)
      awk -v p="$np" '{ print $1, $2, p }' "$D/proxies" >"$T/p" && cat "$T/p" >"$D/proxies" ;;
    *) qj_warn "Bu kimlik doğrulama modunda şifre yok; değişiklik yapılmadı"; return 0 ;;
  esac
  qj_refresh
  qj_ok "Şifreler yenilendi"
}

qj_rotation_set() {
  local min=$1
  qj_cron_write "$min"
  if [ "$min" -gt 0 ]; then qj_ok "Rotasyon: $min dakikada bir"; else qj_ok "Rotasyon kapatıldı"; fi
}

# ---------------------------------------------------------------------------------------------------------
# Menus. A submenu stays until "0" or the end of input; blank lines only show it again; a choice a menu
# does not have ends the run (qj_refuse).

qj_menu_proxies() {
  while true; do
    qj_prompt "-- Proxy yönetimi: 1) Başlangıç portu  3) Proxy ekle  4) Son N proxy sil  0) Geri"
    qj_read || return 1
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) qj_prompt "Yeni başlangıç portu (1025-65000):"; qj_read || return 1
         if qj_in_range "$REPLY" 1025 65000; then qj_change qj_set_port "$(qj_num "$REPLY")"; else qj_err "Port 1025-65000 arası olmalı"; fi ;;
      3) qj_prompt "Eklenecek proxy adedi:"; qj_read || return 1
         if qj_in_range "$REPLY" 1 100000; then qj_change qj_add_proxies "$(qj_num "$REPLY")"; else qj_err "Adet 1-100000 arası olmalı"; fi ;;
      4) qj_prompt "Silinecek proxy adedi:"; qj_read || return 1
         if qj_in_range "$REPLY" 1 100000; then qj_change qj_delete_last "$(qj_num "$REPLY")"; else qj_err "Adet 1-100000 arası olmalı"; fi ;;
      *) qj_refuse "$REPLY" ;;
    esac
    qj_summary
  done
}

# A large set on the link takes the kernel longer to renumber than a management run may last (about 15
# minutes at 55,000 proxies), so from 20,000 proxies on the rotation goes on in a process of its own. Under
# a local route it is a reload, done at once.
qj_rotate_now() {
  local n
  if qj_stopped; then
    qj_err "Proxy servisi durdurulmuş; rotasyon yapılmadı. Önce \"Başlat\" ile açın"
    return 1
  fi
  n=$(wc -l <"$D/proxies")
  if [ "$n" -le 20000 ] || qj_routed; then
    qj_rotate
    return
  fi
  qj_rotate_held_back && return 1
  setsid "$D/rotat.sh" rotate </dev/null >/dev/null 2>&1 9>&- &
  qj_ok "Rotasyon başlatıldı: $n proxy arka planda yeni adreslerine geçiyor (birkaç dakika sürer)"
}

qj_menu_rotation() {
  while true; do
    qj_prompt "-- Rotasyon: 1) Sıklık  2) Kapat  3) Şimdi döndür  0) Geri"
    qj_read || return 1
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) qj_prompt "Dakika (1-60):"; qj_read || return 1
         if qj_in_range "$REPLY" 1 60; then qj_change qj_rotation_set "$(qj_num "$REPLY")"; else qj_err "Rotasyon sıklığı 1-60 dakika olmalı"; fi ;;
      2) qj_change qj_rotation_set 0 ;;
      3) qj_change qj_rotate_now ;;
      *) qj_refuse "$REPLY" ;;
    esac
  done
}

qj_main() {
  while true; do
    qj_prompt "===== NERKO IPv6 Proxy ====="
    qj_prompt "1) Kurulum  4) Proxy yönetimi  5) Log  6) Kimlik doğrulama  7) Beyaz liste  8) Rotasyon  9) Durum  0) Çıkış"
    qj_read || return 0
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) qj_install || return 1 ;;
      4) qj_need_install || exit 1; qj_menu_proxies || return 0 ;;
      5) qj_need_install || exit 1; qj_menu_log || return 0; qj_summary ;;
      6) qj_need_install || exit 1; qj_menu_auth || return 0; qj_summary ;;
      7) qj_need_install || exit 1; qj_menu_whitelist || return 0; qj_summary ;;
      8) qj_need_install || exit 1; qj_menu_rotation || return 0; qj_summary ;;
      9) qj_need_install || exit 1; qj_summary ;;
      *) qj_refuse "$REPLY" ;;
    esac
  done
}

if [ "$(id -u)" -ne 0 ]; then
  qj_err "Bu betik root olarak çalışmalı"
  exit 1
fi
# A cancelled deployment ends its installer with SIGTERM: the scratch folder goes as on any other end.
# The signal may come more than once (also through "timeout"); a second one must not cut the clean-up.
trap 'trap "" TERM; exit 143' TERM
qj_meta_load
qj_main
