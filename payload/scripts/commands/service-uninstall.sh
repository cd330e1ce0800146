# Removes a set: $1 ipv6 or ipv4, $2 the set's folder, $3 the other set's folder. The daemon is stopped,
# what the set changed in the kernel's port settings goes back, the IPv6 set's addresses, rotation entries
# and helper files go, then the folder and the set's password archives; the shared executable folder goes
# only with the last set.
# @include ../shared/proc.sh
# @include ../shared/ports.sh
# @include parts/v6-cleanup.sh
qj_stop "$2"

# Its reserved ports leave ip_local_reserved_ports (the other set's reservation is written again in case
# the two ranges overlapped), and an ephemeral range that it narrowed is restored.
r=$(grep -m1 '^RESV=' "$2/.meta" 2>/dev/null | cut -d= -f2)
e=$(grep -m1 '^EPH=' "$2/.meta" 2>/dev/null | cut -d= -f2)
o=$(grep -m1 '^RESV=' "$3/.meta" 2>/dev/null | cut -d= -f2)
if [ -n "$r" ]; then
  v=$(qj_ports_minus "$(cat /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null)" "${r%-*}" "${r#*-}" "$o")
  echo "$v" >/proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null
fi
if [ -n "$e" ]; then echo "$e" >/proc/sys/net/ipv4/ip_local_port_range 2>/dev/null; fi

# The IPv4 set's start-after-boot line also names a rotat.sh (its own folder's); it stays, or that set
# would not come back after the next reboot.
if [ "$1" = ipv6 ]; then
  qj_v6_cleanup
  if command -v crontab >/dev/null 2>&1 && t=$(crontab -u root -l 2>/dev/null); then
    printf '%s\n' "$t" | awk '!/rotat.sh/ || index($0, "/root/3proxy-ipv4/rotat.sh")' | crontab -u root - 2>/dev/null
  fi
  rm -f /root/.qj-crontab
  if [ -f /etc/systemd/system/qj-rotat.timer ]; then
    systemctl disable --now qj-rotat.timer >/dev/null 2>&1
    rm -f /etc/systemd/system/qj-rotat.service /etc/systemd/system/qj-rotat.timer
    systemctl daemon-reload >/dev/null 2>&1
  fi
  rm -f /root/ip.list /root/ip.list2.sh /root/ip.list3.sh /root/data1.txt /root/data4.txt /root/random3.sh \
    /root/proxyekle.sh /root/linkal.sh
fi
rm -rf "$2"
if [ "$1" = ipv6 ]; then
  rm -f /root/proxyler_sifre_*.zip 2>/dev/null
else
  rm -f /root/ipv4_proxyler_sifre_*.zip 2>/dev/null
fi
[ -d /root/3proxy ] || [ -d /root/3proxy-ipv4 ] || rm -rf /root/.qj-bin
echo QJ_REMOVED
echo QJ_ACT_OK
