# The deployment's self-test from the server: the first proxy of the list $1 fetches the IP-echo addresses
# $3... in turn through scheme $2 (http or socks5h) until one answers. "QJ_ST_OK:" with the exit address,
# "QJ_ST_FAIL:" with curl's exit code, "QJ_ST_NOCURL" where there is no curl (nothing is installed).
command -v curl >/dev/null 2>&1 || { echo QJ_ST_NOCURL; echo QJ_ST_DONE; exit 0; }
l=$(grep -m1 -v '^[[:space:]]*$' "$1" 2>/dev/null)
h=$(echo "$l" | cut -d: -f1); p=$(echo "$l" | cut -d: -f2); u=$(echo "$l" | cut -d: -f3)
w=$(echo "$l" | cut -d: -f4-); auth=''; [ -n "$u" ] && auth="$u:$w"; rc=99
scheme=$2
shift 2
for url in "$@"; do
  if [ -n "$auth" ]; then r=$(curl -s -m 20 -x "$scheme://$h:$p" -U "$auth" "$url"); else r=$(curl -s -m 20 -x "$scheme://$h:$p" "$url"); fi
  rc=$?
  if [ $rc -eq 0 ] && [ -n "$r" ]; then echo "QJ_ST_OK:$r"; break; fi
done
[ $rc -eq 0 ] || echo "QJ_ST_FAIL:$rc"
echo QJ_ST_DONE
