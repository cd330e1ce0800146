# The address scan's probe, read-only: the global IPv4 and IPv6 addresses of the interfaces and, where
# there is a global IPv6 address, whether the IPv6 internet answers (two TCP connections, a ping) and the
# default IPv6 route.
echo "QJ4IF:$(ip -4 -o addr show scope global 2>/dev/null | awk '{print $4}' | tr '\n' ' ')"; echo "QJ6IF:$(ip -6 -o addr show scope global 2>/dev/null | awk '{print $4}' | tr '\n' ' ')"; if ip -6 -o addr show scope global 2>/dev/null | grep -q inet6; then
  t() { timeout 5 bash -c "exec 3<>/dev/tcp/$1/443" 2>/dev/null && echo ok || echo fail; }
  echo "QJ6TCP_CF:$(t 2606:4700:4700::1111)"; echo "QJ6TCP_G:$(t 2001:4860:4860::8888)"
  ping -6 -n -c2 -W2 2606:4700:4700::1111 >/dev/null 2>&1 && echo QJ6PING:ok || echo QJ6PING:fail
  echo "QJ6ROUTE:$(ip -6 route show default 2>/dev/null | head -1)"
fi;echo QJ_PROBE_DONE
