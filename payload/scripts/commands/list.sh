# The proxy list of a set after its installation ($1: its folder), with the file's path in the block
# header. Only this set's own list: the other set's list is no answer for this one, even when this one is
# missing after a failed run.
f=$1/proxyler.txt
if [ -f "$f" ]; then
  echo "QJ_PX_START:$f:$(wc -l <"$f")"
  cat "$f"
  echo "QJ_PX_END"
fi
echo QJ_PROBE_DONE
