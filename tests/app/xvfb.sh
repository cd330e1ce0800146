# Sourced by the window tests, the screenshot script and the window benchmarks.
#
# need_tools TOOL...: ends the script with exit 77 (skipped) and "SKIP: TOOL yok" when a tool is missing.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool yok"; exit 77; }
  done
}

# begin_session [MKTEMP OPTIONS...]: makes the work folder `work` (mktemp -d with the options given) and
# sets the EXIT trap end_session, with xvfb_pid and app_pid empty for the script to fill in.
begin_session() {
  work=$(mktemp -d "$@")
  xvfb_pid=""
  # shellcheck disable=SC2034  # end_session stops it by name
  app_pid=""
  trap end_session EXIT
}

# end_session: stops the program in app_pid and those in the variables named in session_pids, runs the
# script's session_stop when it has one, stops the display, waits for the children, runs the script's
# session_after when it has one, and removes the work folder.
end_session() {
  local name
  for name in app_pid ${session_pids:-}; do
    # shellcheck disable=SC2015  # a failed kill is passed over
    [ -n "${!name:-}" ] && kill "${!name}" 2>/dev/null || true
  done
  if declare -F session_stop >/dev/null; then session_stop || true; fi
  # shellcheck disable=SC2015  # a failed kill is passed over
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if declare -F session_after >/dev/null; then session_after || true; fi
  rm -rf "$work"
}

# start_xvfb WORK GEOMETRY [XVFB OPTION...]: starts a virtual display on a number Xvfb picks itself, so
# parallel runs never collide (its log goes to WORK/xvfb.log), and sets xvfb_pid to it; with
# QJ_XVFB_DISPLAYS=FIRST-LAST (for a machine whose other users keep to numbers of their own) on the first
# free number of that range.
# Then exports DISPLAY, a fresh home and data folder under WORK, and keeps Mesa's shader cache off.
# Returns 1 when no display came up.
start_xvfb() {
  local work=$1 geometry=$2 n
  shift 2
  rm -f "$work/display"
  if [ -n "${QJ_XVFB_DISPLAYS:-}" ]; then
    for ((n = ${QJ_XVFB_DISPLAYS%-*}; n <= ${QJ_XVFB_DISPLAYS#*-}; n++)); do
      [ -e "/tmp/.X$n-lock" ] && continue
      Xvfb ":$n" -screen 0 "$geometry" -nolisten tcp "$@" >"$work/xvfb.log" 2>&1 &
      xvfb_pid=$!
      # The number is ours when the lock file names our server (another run may have started one on the
      # same number at the same moment; the loser ends at once).
      ours() { [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock")" = "$xvfb_pid" ] && [ -S "/tmp/.X11-unix/X$n" ]; }
      for _ in $(seq 100); do
        ours && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$xvfb_pid" 2>/dev/null && ours; then
        echo "$n" >"$work/display"
        break
      fi
    done
  else
    Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp "$@" 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  fi
  [ -s "$work/display" ] || return 1
  DISPLAY=":$(tr -d '\n' <"$work/display")"
  export DISPLAY
  export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" QJ_DATA_DIR="$work/data"
  export MESA_SHADER_CACHE_DISABLE=true
  mkdir -p "$HOME"
}

# wait_drawn [WINDOW] [SECONDS]: waits (default 60 s) until the window (default: the whole screen) shows
# anything but black, that is until the program has put its first frame up. A loaded machine can take
# well over the few seconds the first frame needs on an idle one; what comes after is then timed from a
# window that is really there. Returns 1 when nothing was drawn in time.
wait_drawn() {
  local window=${1:-root} seconds=${2:-60} frame="$work/drawn.png" i
  for ((i = 0; i < seconds * 2; i++)); do
    if import -window "$window" "$frame" 2>/dev/null &&
      [ "$(convert "$frame" -format '%[fx:maxima>0]' info: 2>/dev/null)" = 1 ]; then
      return 0
    fi
    sleep 0.5
  done
  return 1
}

# new_window [OTHER]: prints the id of a program window other than OTHER once one exists (up to 40 s);
# returns 1 when none came.
new_window() {
  local w
  for _ in $(seq 80); do
    w=$(xdotool search --name "NERKO Rizur Azedaziz" 2>/dev/null | grep -vx "${1:-none}" | head -1 || true)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.5
  done
  return 1
}

# ---- input ----

# click_theme WIN: raises the window and clicks the top bar's theme button (a change that is saved at once);
# press and release are a few frames apart.
click_theme() {
  xdotool windowraise "$1"
  sleep 0.5
  xdotool mousemove 1122 18
  sleep 0.3
  xdotool mousedown 1
  sleep 0.3
  xdotool mouseup 1
}

# ---- screenshots ----
# For the scripts that keep their screenshots in the folder `shots`, named after `run_name` (the run they
# belong to), their number and what they show.

shot_no=0
# shot NAME [SECONDS]: waits without input (default 2 s), then takes a screenshot of the whole screen into
# $shot.
shot() {
  sleep "${2:-2}"
  shot_no=$((shot_no + 1))
  # shellcheck disable=SC2154  # both set by the script that sources this file
  shot="$shots/$run_name-$(printf %02d $shot_no)-$1.png"
  import -window root "$shot"
}

# pixel SHOT X Y: "r,g,b" of one pixel.
pixel() {
  convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- | tail -1 | sed -E 's/^[^(]*\(([0-9]+),([0-9]+),([0-9]+).*/\1,\2,\3/'
}

# box_of SHOT COLOUR [FUZZ] [REGION]: "W H X Y" of the box around every pixel of one colour ("r,g,b", fuzz in
# percent, default 1) in the shot, or only in its region WxH+X+Y (X and Y then count from the region's
# corner); "0 0 0 0" when there is none.
box_of() {
  local g crop=()
  [ -z "${4:-}" ] || crop=(-crop "$4" +repage)
  g=$(convert "$1" "${crop[@]}" -fuzz "${3:-1}%" -fill black +opaque "rgb($2)" -format '%@' info: 2>/dev/null || true)
  [[ $g =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || { echo "0 0 0 0"; return; }
  [ "${BASH_REMATCH[1]}" -gt 1 ] || { echo "0 0 0 0"; return; }
  echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]} ${BASH_REMATCH[4]}"
}

# blobs_of SHOT COLOUR REGION: "W H X Y" of each patch of one colour ("r,g,b", fuzz 1 %) of at least 100
# pixels in the region WxH+X+Y of the shot (X and Y count from the region's corner), one a line, top to
# bottom. A button's fill with its text cut out of it is one patch.
blobs_of() {
  convert "$1" -crop "$3" +repage -fuzz 1% -fill black +opaque "rgb($2)" -fill white -opaque "rgb($2)" \
    -define connected-components:verbose=true -define connected-components:area-threshold=100 \
    -connected-components 8 null: 2>/dev/null |
    awk '$NF ~ /^(srgb\(255,255,255\)|gray\(255\)|white)$/ { split($2, g, /[x+]/); print g[1], g[2], g[3], g[4] }' |
    sort -k4,4n -k3,3n
}
