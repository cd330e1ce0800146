#!/bin/bash
# Stand-in for the proxy daemon while the scripts' own paths are exercised: it checks that the
# configuration file exists, daemonizes like the real one (the parent returns at once), stays alive and
# counts SIGUSR1 reloads in a file beside the configuration. It serves no proxy.
[ "${1:-}" = -v ] && { echo "standin"; exit 0; }
if [ "${1:-}" != --fg ]; then
  [ -f "${1:-}" ] || { echo "${1:-}: no such file" >&2; exit 1; }
  setsid "$0" --fg "$1" </dev/null >/dev/null 2>&1 &
  exit 0
fi
cfg=$2
trap 'echo reload >>"$cfg.reloads"' USR1
trap 'exit 0' TERM
while :; do sleep 1 & wait $!; done
