# The tail of a set's connection log: $1 the set's folder, $2 the number of lines. The LOG setting first
# ("off" when .meta names none), then the log's size and its last lines between QJ_LOG_START and
# QJ_LOG_END.
l=$(grep -m1 '^LOG=' "$1/.meta" 2>/dev/null)
if [ -n "$l" ]; then echo "QJ_LOG_STATE:$(printf '%s\n' "$l" | cut -d= -f2)"; else echo QJ_LOG_STATE:off; fi
if [ -f "$1/3proxy.log" ]; then
  echo "QJ_LOG_SIZE:$(stat -c %s "$1/3proxy.log" 2>/dev/null)"
  echo QJ_LOG_START
  tail -n "$2" "$1/3proxy.log" 2>/dev/null
  echo QJ_LOG_END
else
  echo QJ_LOG_SIZE:0
fi
echo QJ_ACT_OK
