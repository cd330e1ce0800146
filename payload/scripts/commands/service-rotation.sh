# The IPv6 set's rotation: the interval of the rotat.sh line of root's crontab when it can be read, else of
# the file the installer keeps where there is no crontab ("QJ_ROT:", 0 = off), and the time of the last
# rotation, the change time of /root/ip.list ("QJ_ROT_LAST:").
if c=$(crontab -u root -l 2>/dev/null); then
  l=$(printf '%s\n' "$c" | grep -m1 'rotat.sh')
else
  l=$(grep -m1 'rotat.sh' /root/.qj-crontab 2>/dev/null)
fi
m=$(printf '%s\n' "$l" | sed -n 's|^\*/\([0-9]*\) .*|\1|p')
echo "QJ_ROT:${m:-0}"
if [ -f /root/ip.list ]; then echo "QJ_ROT_LAST:$(stat -c %Y /root/ip.list 2>/dev/null)"; fi
echo QJ_ACT_OK
