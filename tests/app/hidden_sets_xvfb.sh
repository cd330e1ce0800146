#!/usr/bin/env bash
# The real window, in the sandbox's client, against the sandbox server that holds an installed set: a
# server is added with a login that is not root and tested from the server dialog. Such a login cannot
# look into /root, so the General tab must not offer "no installation, go to setup" (its blue button):
# it says that the account cannot see the sets. Run with: sandbox.sh run hidden_sets_xvfb.sh <program>.
# Exit 77 (skipped) without Xvfb, xdotool or ImageMagick, or outside the sandbox.
set -euo pipefail
exe=$1
. "$(dirname "$0")/xvfb.sh"
need_tools Xvfb xdotool import convert
# shellcheck disable=SC2015  # the middle part is only a test
[ -n "${QJ_SB_HOST:-}" ] && [ -n "${QJ_SB_SCRIPT:-}" ] || { echo "SKIP: sandbox yok"; exit 77; }

user=qjgoremez
pass=Gecici-Parola-7
# shellcheck disable=SC2119  # no mktemp options: the default folder
begin_session
session_after() { "$QJ_SB_SCRIPT" server sh -c "userdel $user 2>/dev/null; rm -rf /root/3proxy; true"; }
fail() { echo "FAIL: $*"; exit 1; }

"$QJ_SB_SCRIPT" server sh -c "userdel $user 2>/dev/null; useradd -M -d /tmp -s /bin/bash $user &&
  echo '$user:$pass' | chpasswd && mkdir -p /root/3proxy && printf 'AUTH=proxy1\nPTYPE=http\n' > /root/3proxy/.meta"

start_xvfb "$work" 1400x900x24 || { echo "FAIL: Xvfb açılmadı"; cat "$work/xvfb.log"; exit 1; }
export LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset QJ_RENDERER VK_ICD_FILENAMES

# Press and release a few frames apart, so that the window sees a click.
press() {
  xdotool mousemove "$1" "$2"
  sleep 0.3
  xdotool mousedown 1
  sleep 0.3
  xdotool mouseup 1
  sleep 0.7
}
pixels() {  # pixels of colour $2 in the region $3 of screenshot $1
  convert "$1" -crop "$3" -format %c histogram:info:- | grep -E "\\( *$2\\)" | awk '{s += $1} END {print s + 0}'
}

"$exe" >"$work/app.log" 2>&1 &
# shellcheck disable=SC2034  # end_session stops it by name
app_pid=$!
# shellcheck disable=SC2119  # any program window
win=$(new_window) || { cat "$work/app.log"; fail "pencere görünmedi"; }
wait_drawn "$win" || fail "pencere 60 saniyede çizilmedi"
sleep 1

press 238 67                                    # "+ Ekle"
press 623 338                                   # server address
xdotool type --delay 50 "$QJ_SB_HOST"
press 553 398                                   # user: "root" out, ours in
xdotool key --delay 60 End
for _ in 1 2 3 4 5 6; do xdotool key --delay 60 BackSpace; done
xdotool type --delay 50 "$user"
press 584 458                                   # password
xdotool type --delay 50 "$pass"
sleep 0.5
press 442 533                                   # "Kaydet ve bağlantıyı test et"

# The test ends with the green "Başarılı" pill of the console (up to 60 s, however long a screenshot takes).
shot="$work/shot.png"
until=$((SECONDS + 60))
while [ "$SECONDS" -lt "$until" ]; do
  sleep 1
  import -window root "$shot"
  [ "$(pixels "$shot" '212, *233, *229' 270x40+275+555)" -gt 50 ] && break
done
sleep 1
import -window root "$shot"
[ -n "${QJ_WINDOW_SHOTS:-}" ] && cp "$shot" "$QJ_WINDOW_SHOTS/hidden-sets.png"
[ "$(pixels "$shot" '212, *233, *229' 270x40+275+555)" -gt 50 ] || { cat "$work/app.log"; fail "test bitmedi"; }
# The status card holds text only: no "Kurulum sekmesine git" button in the accent colour.
[ "$(pixels "$shot" '23, *87, *255' 940x80+286+175)" -eq 0 ] || fail "durum kartında kurulum düğmesi var"
# ... but a line of text does stand there.
[ "$(pixels "$shot" '255, *255, *255' 700x16+300+216)" -lt 10500 ] || fail "durum kartı boş"

echo "OK"
