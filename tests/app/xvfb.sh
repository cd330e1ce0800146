# Sourced by the window tests, the screenshot script and the window benchmarks.
#
# start_xvfb WORK GEOMETRY: starts a virtual display on a number Xvfb picks itself, so parallel runs never
# collide (its log goes to WORK/xvfb.log), and sets xvfb_pid to it. Then exports DISPLAY, a fresh home and
# data folder under WORK, and keeps Mesa's shader cache off. Returns 1 when no display came up.
start_xvfb() {
  local work=$1 geometry=$2
  Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || return 1
  export DISPLAY=":$(tr -d '\n' <"$work/display")"
  export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" QJ_DATA_DIR="$work/data"
  export MESA_SHADER_CACHE_DISABLE=true
  mkdir -p "$HOME"
}
