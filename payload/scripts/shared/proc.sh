# Which processes are a set's daemon, and how it is stopped: the one rule that the installers' engine
# (rotat.sh included) and the program's commands (status, service actions, removal) all use, so that what
# one of them starts is exactly what the others call running. Plain POSIX sh: the program's commands run
# in root's login shell, which may be dash. No "local" there, so the variables carry a qj_ prefix of their
# own that no caller uses.

# The ids of the set's 3proxy processes ($1: the set's folder): comm is exactly "3proxy", and either the
# executable is the folder's bin/3proxy or the command line names the folder's 3proxy.cfg. The comm test
# is a built-in, so that the walk over every process of the server starts processes only for the few
# named 3proxy. Error output goes before a redirection that may fail: a process that ends during the walk
# prints nothing.
qj_pids() {
  for qj_pp in /proc/[0-9]*; do
    qj_pc=
    { read -r qj_pc <"$qj_pp/comm"; } 2>/dev/null
    [ "$qj_pc" = 3proxy ] || continue
    if [ "$(readlink "$qj_pp/exe" 2>/dev/null)" = "$1/bin/3proxy" ] ||
      tr '\000' ' ' 2>/dev/null <"$qj_pp/cmdline" | grep -qF "$1/3proxy.cfg"; then
      echo "${qj_pp#/proc/}"
    fi
  done
}

# Stops the set's daemon ($1: the set's folder): TERM to all of its processes, then up to 5 s (25 rounds of
# 0.2 s) until none is left, then KILL to whatever still runs. A daemon with many workers or connections
# may need a moment to end, and one that ends by itself lets go of its ports before the next start; one
# that is gone at once costs no wait at all. The pid file goes with it.
qj_stop() {
  for qj_sp in $(qj_pids "$1"); do kill "$qj_sp" 2>/dev/null; done
  qj_si=0
  while [ "$qj_si" -lt 25 ] && [ -n "$(qj_pids "$1")" ]; do
    sleep 0.2
    qj_si=$((qj_si + 1))
  done
  for qj_sp in $(qj_pids "$1"); do kill -9 "$qj_sp" 2>/dev/null; done
  rm -f "$1/3proxy.pid"
}
