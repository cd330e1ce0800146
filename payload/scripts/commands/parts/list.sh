# The proxy-list block of a set ($1: its folder): "QJ_PX_START:" with the line count, the list, "QJ_PX_END";
# nothing when the set has no list.
qj_list() {
  if [ -f "$1/proxyler.txt" ]; then
    echo "QJ_PX_START:$(wc -l <"$1/proxyler.txt")"
    cat "$1/proxyler.txt"
    echo QJ_PX_END
  fi
}
