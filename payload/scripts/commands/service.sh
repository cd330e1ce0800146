# The service actions that end with the set's running state: $1 refresh, start, stop or restart, $2 the
# set's folder. Prints what the action found ("QJ_PX_START:" block for a refresh, "QJ_START_FAIL:" when a
# start leaves nothing running), then "QJ_STATE:running" or "QJ_STATE:stopped" and "QJ_ACT_OK".
# @include ../shared/proc.sh
# @include parts/list.sh

# What the set needs besides its daemon (its IPv6 exits or the prefix's route with non-local binding, its
# reserved ports) may be gone although nothing was stopped by hand: a container's restart keeps the
# kernel's boot id, so the set's start after a boot takes it for no reboot and leaves a stopped set as the
# restart left it. The set's own engine knows what it needs and puts back whatever is missing; the engine
# of an installation made before it knew the word changes nothing.
qj_service_restore() {
  if [ -x "$1/rotat.sh" ]; then "$1/rotat.sh" restore </dev/null >/dev/null 2>&1; fi
  return 0
}

# Starts the daemon unless some process of the set already runs, and writes the first id into 3proxy.pid.
# When nothing of the set runs afterwards, "QJ_START_FAIL:" says why and the status is 1; the daemon's own
# words (a configuration it refuses) come from its error output.
qj_service_start() {
  cd "$1" 2>/dev/null || true
  ulimit -n 600000 2>/dev/null
  ulimit -u 600000 2>/dev/null
  e=$(mktemp /tmp/qj-start.XXXXXX 2>/dev/null || echo /dev/null)
  if [ -z "$(qj_pids "$1")" ] && [ -x "$1/bin/3proxy" ] && [ -f "$1/3proxy.cfg" ]; then
    "$1/bin/3proxy" "$1/3proxy.cfg" >/dev/null 2>"$e"
    sleep 2
  fi
  p=$(qj_pids "$1" | head -n 1)
  if [ -n "$p" ]; then echo "$p" >"$1/3proxy.pid"; fi
  if [ -z "$p" ]; then
    if [ ! -x "$1/bin/3proxy" ]; then
      echo "QJ_START_FAIL:$1/bin/3proxy yok"
    elif [ ! -f "$1/3proxy.cfg" ]; then
      echo "QJ_START_FAIL:yapılandırma dosyası $1/3proxy.cfg yok"
    else
      m=$(head -c 300 "$e" 2>/dev/null | tr '\n' ' ' | sed 's/ *$//')
      echo "QJ_START_FAIL:3proxy başladıktan sonra çalışmıyor${m:+ ($m)}"
    fi
  fi
  [ "$e" = /dev/null ] || rm -f "$e"
  [ -n "$p" ]
}

# "Durdur" is remembered on the server, in the set's folder, before the daemon is ended: the set's own
# scheduled runs (rotation, the timer, the start after a boot) and its management changes then start
# nothing until "Başlat" or "Yeniden başlat" has a daemon running and takes the file away. A start that
# fails leaves it: the set stays stopped, and no rotation works on a set that serves nothing. It holds the
# kernel's boot id, which tells the start after a boot that the set's addresses and ports need putting back
# (without a daemon).
case $1 in
  refresh) qj_list "$2" ;;
  start)
    qj_service_restore "$2"
    qj_service_start "$2" && rm -f "$2/.stopped"
    ;;
  stop)
    [ -d "$2" ] && { cat /proc/sys/kernel/random/boot_id 2>/dev/null || true; } >"$2/.stopped"
    qj_stop "$2"
    ;;
  restart)
    qj_stop "$2"
    sleep 1
    qj_service_restore "$2"
    qj_service_start "$2" && rm -f "$2/.stopped"
    ;;
esac
if [ -n "$(qj_pids "$2")" ]; then echo QJ_STATE:running; else echo QJ_STATE:stopped; fi
echo QJ_ACT_OK
