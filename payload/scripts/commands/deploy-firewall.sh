# Switches off the firewalls that would block the proxies (ufw, firewalld, csf, nftables, and iptables or
# ip6tables rules in INPUT and OUTPUT) and prints their names ("QJ_FW:", " yok" when there was none). Before
# anything is switched off, the rules as they stand go into a dated file under /root (kept only when
# something was switched off, "QJ_FW_BACKUP:"), so that the user can put them back.
b=/root/guvenlik-duvari-yedek-$(date +%Y%m%d-%H%M%S).txt
umask 077
{
  echo "# Kurulumdan önce kapatılan güvenlik duvarı kuralları ($(date)). iptables/ip6tables bölümleri iptables-restore/ip6tables-restore ile, nft bölümü nft -f ile geri yüklenebilir."
  for t in iptables ip6tables; do command -v $t-save >/dev/null 2>&1 && { echo "## $t-save"; $t-save 2>/dev/null; }; done
  command -v nft >/dev/null 2>&1 && { echo "## nft list ruleset"; nft list ruleset 2>/dev/null; }
} >"$b" 2>/dev/null
fw=""
if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -qi "status: active"; then
  { echo "## ufw status verbose"; ufw status verbose 2>/dev/null; } >>"$b"
  ufw disable >/dev/null 2>&1
  fw="$fw ufw"
fi
if systemctl is-active --quiet firewalld 2>/dev/null; then
  { echo "## firewall-cmd --list-all-zones"; firewall-cmd --list-all-zones 2>/dev/null; } >>"$b"
  systemctl stop firewalld >/dev/null 2>&1
  systemctl disable firewalld >/dev/null 2>&1
  fw="$fw firewalld"
fi
if command -v csf >/dev/null 2>&1; then
  csf -x >/dev/null 2>&1
  fw="$fw csf"
fi
if systemctl is-active --quiet nftables 2>/dev/null; then
  systemctl stop nftables >/dev/null 2>&1
  systemctl disable nftables >/dev/null 2>&1
  fw="$fw nftables"
fi
for t in iptables ip6tables; do
  command -v $t >/dev/null 2>&1 || continue
  if $t -S INPUT 2>/dev/null | grep -qv "^-P INPUT ACCEPT" || $t -S OUTPUT 2>/dev/null | grep -qv "^-P OUTPUT ACCEPT"; then
    $t -P INPUT ACCEPT
    $t -P OUTPUT ACCEPT
    $t -F INPUT
    $t -F OUTPUT
    fw="$fw $t"
  fi
done
if [ -n "$fw" ] && [ -s "$b" ]; then
  echo "## kapatılanlar:$fw" >>"$b"
  echo "QJ_FW_BACKUP:$b"
else
  rm -f "$b"
fi
echo "QJ_FW:${fw:- yok}"
echo QJ_FW_DONE
