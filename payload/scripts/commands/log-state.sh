# The connection-log setting of a set ($1: its folder) as "QJ_LOG_STATE:" with the LOG value of its .meta.
echo "QJ_LOG_STATE:$(grep -m1 '^LOG=' "$1/.meta" 2>/dev/null | cut -d= -f2)"
