# Before an IPv6 set is installed: the server's global IPv6 addresses up to QJ_V6_DONE, then whether it
# reaches the IPv6 internet (QJ6NET:ok or fail): a TCP connection to one of three public resolvers, else a
# ping.
ip -6 -o addr show scope global 2>/dev/null | awk '{print $4}' | cut -d/ -f1
echo QJ_V6_DONE
n=fail
for a in 2606:4700:4700::1111 2001:4860:4860::8888 2620:fe::fe; do
  timeout 5 bash -c "exec 3<>/dev/tcp/$a/443" 2>/dev/null && { n=ok; break; }
done
[ $n != ok ] && ping -6 -n -c2 -W2 2606:4700:4700::1111 >/dev/null 2>&1 && n=ok
echo QJ6NET:$n
