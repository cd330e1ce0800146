# Takes the addresses that an IPv6 set put on the interfaces (those of /root/ip.list, and whatever its own
# clean-up script /root/ip.list3.sh takes) off again, and prints "QJ_V6DEL:" with the number of global IPv6
# addresses that went. Used by the removal and by the deployment before it installs.
qj_v6_cleanup() {
  qj_vb=$(ip -6 -o addr show scope global 2>/dev/null | wc -l)
  [ -f /root/ip.list3.sh ] && bash /root/ip.list3.sh >/dev/null 2>&1
  if [ -f /root/ip.list ]; then
    while IFS= read -r qj_va; do
      [ -z "$qj_va" ] && continue
      ip -6 -o addr show to "$qj_va/128" 2>/dev/null | awk '{print $2, $4}' | while read -r dev cidr; do
        ip -6 addr del "$cidr" dev "$dev" 2>/dev/null
      done
    done </root/ip.list
  fi
  echo "QJ_V6DEL:$((qj_vb - $(ip -6 -o addr show scope global 2>/dev/null | wc -l)))"
}
