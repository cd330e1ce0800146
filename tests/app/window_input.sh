#!/usr/bin/env bash
# The window as a person meets it: real mouse clicks and typing (xdotool) on a virtual display, each input
# followed by a wait without any input, then a screenshot that is checked here and left in the shots
# folder. A click is a press and release sent together, as a touchpad tap sends it.
#   - Settings, the add dialog and a confirmation open centred, at their own size, without a scrollbar,
#     over a dimmed window; "Kapat"/"Vazgeç" close them and the next click reaches the page underneath.
#   - The add dialog refuses the SSH port 70000 with a message instead of keeping 7000.
#   - Monospace text (the Terminal tab's field and the console) draws Turkish letters at full width.
#   - In the dark theme the add dialog is opaque: its fill is exactly the dark popup colour (24, 24, 24).
# Every case runs with Vulkan (the default back end) and with OpenGL.
# Usage: window_input.sh <window probe> <shots folder> [vulkan|opengl ...]. Exit 77 without the tools.
set -euo pipefail
export LC_ALL=C.UTF-8  # the characters of typed text are read one by one
exe=$1
shots=$2
shift 2
renderers=("$@")
[ ${#renderers[@]} -gt 0 ] || renderers=(vulkan opengl)
. "$(dirname "$0")/xvfb.sh"
need_tools Xvfb xdotool xmodmap import convert

# shellcheck disable=SC2119  # no mktemp options: the default folder
begin_session

fail() { echo "FAIL [$renderer]: $*"; exit 1; }

# The screen is the window's size, so screen points are window points.
W=1240
H=800
# -noreset: the display keeps its keymap (bind_letters) when its last client goes, between two runs.
start_xvfb "$work" ${W}x${H}x24 -noreset || { echo "SKIP: Xvfb açılmadı"; cat "$work/xvfb.log"; exit 77; }
export LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset VK_ICD_FILENAMES
mkdir -p "$shots"

# ---- reading screenshots ----

# True when every pixel of a region WxH+X+Y has (nearly) one colour.
only_colour_in() {
  [ "$(convert "$1" -crop "$2" +repage -fuzz 2% -fill black -opaque "rgb($3)" -format '%k %[fx:maxima]' info:)" = "1 0" ]
}
# Width of the ink (pixels that differ from the region's top-left colour) in a region.
ink_width() {
  local g
  g=$(convert "$1" -crop "$2" +repage -fuzz 12% -trim -format '%w' info: 2>/dev/null || echo 0)
  echo "${g:-0}"
}

# ---- input and screenshots ----

# A click: the pointer moves there, rests, and the button is pressed and released at once.
click() {
  xdotool mousemove "$1" "$2"
  sleep 0.6
  xdotool click 1
}
# The letters outside the keyboard layout get keys of their own before the window starts, two to a spare
# key code (the second with Shift), so that a typed "ı" is a plain key press on a key the window already
# knows. (Left to xdotool, each such letter was bound to a spare key code for one press and unbound at once:
# a window that read the keymap late, under load, found the key empty and the letter was lost.)
declare -A bound=()
bind_letters() {
  local text letters=() codes c i
  for text in "$@"; do
    for ((i = 0; i < ${#text}; i++)); do
      c=${text:i:1}
      [[ $c == [a-zA-Z0-9\ .] || -n ${bound[$c]:-} ]] && continue
      bound[$c]=$(printf 'U%04X' "'$c")
      letters+=("${bound[$c]}")
    done
  done
  # Key codes with no key symbol at all; 8, the first, is left to xdotool.
  mapfile -t codes < <(xmodmap -pke | awk '$1 == "keycode" && NF == 3 && $2 > 8 { print $2 }')
  [ $((${#codes[@]} * 2)) -ge ${#letters[@]} ] || fail "${#letters[@]} letters to bind, ${#codes[@]} spare key codes"
  local rules=()
  for ((i = 0; i < ${#letters[@]}; i += 2)); do
    rules+=(-e "keycode ${codes[i / 2]} = ${letters[i]} ${letters[i + 1]:-NoSymbol}")
  done
  xmodmap "${rules[@]}"
  # Read whole first: grep -q stops at its match, and xmodmap, cut off, would fail the pipe.
  local map
  map=$(xmodmap -pke)
  for ((i = 0; i < ${#letters[@]}; i += 2)); do
    grep -Eq "^keycode +${codes[i / 2]} = [^ ]" <<<"$map" || fail "key code ${codes[i / 2]} was not bound"
  done
}
# Typed text: one key press per character; letters outside the layout by the Unicode key symbol that
# bind_letters gave a key.
type_text() {
  local text=$1 keys=() c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [a-zA-Z0-9]) keys+=("$c") ;;
      " ") keys+=(space) ;;
      .) keys+=(period) ;;
      *)
        [ -n "${bound[$c]:-}" ] || fail "\"$c\" has no key (bind_letters)"
        keys+=("${bound[$c]}")
        ;;
    esac
  done
  xdotool key --delay 120 "${keys[@]}"
}
# A key (or chord such as ctrl+a) held for a moment, as fingers do: the modifiers go down first and up
# last. (Released in the order given, the letter of a chord stayed down alone for as long as a loaded
# machine took to start the next xdotool, long enough for the key to repeat without its modifier: "a"
# was typed after the select-all.)
key() {
  local parts i
  IFS=+ read -r -a parts <<<"$1"
  for ((i = 0; i < ${#parts[@]}; i++)); do xdotool keydown "${parts[i]}"; done
  sleep 0.15
  for ((i = ${#parts[@]} - 1; i >= 0; i--)); do xdotool keyup "${parts[i]}"; done
}

# The page's own colours at a spot of the left panel that nothing covers.
light_panel="246,247,249"
dark_panel="27,29,33"
panel_spot() { pixel "$shot" 120 700; }

# The modal window of the last shot: its fill (exact colour), centred in the window, shorter than the
# window, with no scrollbar, over a dimmed page. Sets the box as mx my mw mh.
check_modal() {
  local what=$1 fill=$2 page=$3
  read -r mw mh mx my < <(box_of "$shot" "$fill" 1)
  [ "$mw" -gt 300 ] || fail "$what: no window filled with rgb($fill) (not drawn, or see-through) in $shot"
  local cx=$((mx + mw / 2)) cy=$((my + mh / 2))
  # shellcheck disable=SC2015  # the middle parts are only tests
  [ $((cx - W / 2)) -ge -3 ] && [ $((cx - W / 2)) -le 3 ] && [ $((cy - H / 2)) -ge -3 ] && [ $((cy - H / 2)) -le 3 ] ||
    fail "$what: not centred: ${mw}x${mh} at $mx,$my in $shot"
  [ "$mh" -lt $((H * 3 / 4)) ] || fail "$what: ${mh} points high, laid out before its size was known ($shot)"
  # A strip along the inner right edge holds nothing but the fill: no scrollbar.
  only_colour_in "$shot" "4x$((mh - 40))+$((mx + mw - 6))+$((my + 20))" "$fill" ||
    fail "$what: something (a scrollbar) along its right edge ($shot)"
  [ "$(panel_spot)" != "$page" ] || fail "$what: the page behind it is not dimmed ($shot)"
}

# No modal window: the page is shown undimmed.
check_page() {
  [ "$(panel_spot)" = "$1" ] || fail "$2: the page is still dimmed or covered ($(panel_spot), $shot)"
}

run_case() {
  renderer=$1
  run_name=$renderer
  echo "== $renderer"
  rm -rf "$QJ_DATA_DIR"
  "$exe" --seed-store
  QJ_RENDERER=$([ "$renderer" = opengl ] && echo opengl || echo "") "$exe" >"$work/$renderer.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 80); do
    xdotool search --name '^NERKO Rizur Azedaziz$' >/dev/null 2>&1 && break
    sleep 0.5
  done
  # shellcheck disable=SC2119  # the root window and the default wait
  wait_drawn || fail "the window drew nothing within 60 s"
  shot start 2
  check_page "$light_panel" "start"

  # Settings: "Ayarlar" at the top right, "Kapat" at the modal's bottom left.
  click 1197 19
  shot ayarlar
  check_modal "Ayarlar" "255,255,255" "$light_panel"
  click $((mx + 43)) $((my + mh - 29))
  shot ayarlar-kapali
  check_page "$light_panel" "Ayarlar closed with Kapat"

  # A confirmation: "Listeden sil" in the page header; "Vazgeç" beside the red button.
  click 1183 67
  shot onay
  check_modal "Sunucuyu listeden sil" "255,255,255" "$light_panel"
  [ "$(box_of "$shot" "220,38,38" 1)" != "0 0 0 0" ] || fail "confirmation: no red button ($shot)"
  click $((mx + 136)) $((my + mh - 29))
  shot onay-kapali
  check_page "$light_panel" "confirmation closed with Vazgeç"

  # The add dialog; "Vazgeç" closes it and the next click selects the second server under it.
  click 233 67
  shot ekle
  check_modal "Sunucu ekle" "255,255,255" "$light_panel"
  local ax=$mx ay=$my ah=$mh
  click $((ax + 288)) $((ay + ah - 29))
  shot ekle-vazgec
  check_page "$light_panel" "add dialog closed with Vazgeç"
  [ "$(pixel "$shot" 200 165)" = "$light_panel" ] || fail "the second server row is already highlighted ($shot)"
  click 200 165
  shot ikinci-sunucu
  [ "$(pixel "$shot" 200 165)" != "$light_panel" ] || fail "the click after the dialog did not select the row under it ($shot)"

  # Port 70000 typed into the add dialog: the save is refused with a red message; 2222 is saved.
  click 233 67
  shot ekle-port
  check_modal "Sunucu ekle" "255,255,255" "$light_panel"
  ax=$mx ay=$my ah=$mh
  click $((ax + 270)) $((ay + 101))   # "Sunucu adresi"
  type_text "10.0.0.9"
  click $((ax + 270)) $((ay + 221))   # "Şifre"
  type_text "parola"
  click $((ax + 157)) $((ay + 131))   # "SSH portu"
  key ctrl+a
  type_text "70000"
  click $((ax + 221)) $((ay + ah - 29))  # "Kaydet"
  shot port-70000
  check_modal "Sunucu ekle after 70000" "255,255,255" "$light_panel"
  [ "$(box_of "$shot" "220,38,38" 2)" != "0 0 0 0" ] || fail "port 70000: no error line, the save went through ($shot)"
  click $((ax + 157)) $((ay + 131))
  key ctrl+a
  type_text "2222"
  read -r mw mh mx my < <(box_of "$shot" "255,255,255" 1)
  click $((mx + 221)) $((my + mh - 29))
  shot port-2222
  check_page "$light_panel" "the dialog saved with port 2222"

  # Monospace: 20 dotless i are as wide as 20 m, in the Terminal tab's command field and in the console.
  click 654 120
  shot terminal 1
  click 700 222
  type_text "ıııııııııııııııııııı"
  shot mono-field-i 1
  local narrow wide
  narrow=$(ink_width "$shot" "600x16+306+214")
  key ctrl+a
  type_text "mmmmmmmmmmmmmmmmmmmm"
  shot mono-field-m 1
  wide=$(ink_width "$shot" "600x16+306+214")
  [ "$wide" -gt 100 ] || fail "monospace field: no text found ($wide points, $shot)"
  # shellcheck disable=SC2015  # the middle part is only a test
  [ $((wide - narrow)) -le 3 ] && [ $((narrow - wide)) -le 3 ] ||
    fail "monospace field: 20 × ı is $narrow points wide, 20 × m $wide"
  # "Çalıştır" runs it; the console's first log line is "$ " and the command.
  click 1150 222
  shot mono-console-m
  read -r cw _ cx cy < <(box_of "$shot" "16,22,29" 1)
  [ "$cw" -gt 300 ] || fail "no console log box ($shot)"
  wide=$(ink_width "$shot" "600x15+$((cx + 8))+$((cy + 9))")
  click 700 222
  key ctrl+a
  type_text "ıııııııııııııııııııı"
  click 1150 222
  shot mono-console-i
  narrow=$(ink_width "$shot" "600x15+$((cx + 8))+$((cy + 9))")
  [ "$wide" -gt 100 ] || fail "console: no log line found ($wide points, $shot)"
  # shellcheck disable=SC2015  # the middle part is only a test
  [ $((wide - narrow)) -le 3 ] && [ $((narrow - wide)) -le 3 ] ||
    fail "console: the line with 20 × ı is $narrow points wide, with 20 × m $wide"
  # A line to look at: Turkish, Cyrillic and Greek letters.
  click 700 222
  key ctrl+a
  type_text "adım ığüşöç İĞŞ Привет Ωμέγα"
  click 1150 222
  shot konsol
  [ "$(box_of "$shot" "213,219,227" 8)" != "0 0 0 0" ] || fail "no log text in the console ($shot)"

  # Dark theme: the add dialog is opaque (its fill is exact, not mixed with the page behind it).
  click 1122 19
  shot koyu 2
  check_page "$dark_panel" "dark theme"
  click 233 67
  shot ekle-koyu
  check_modal "Sunucu ekle (dark)" "24,24,24" "$dark_panel"
  key Escape
  shot ekle-koyu-kapali
  check_page "$dark_panel" "dark add dialog closed with Escape"

  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}

renderer=${renderers[0]}
bind_letters "ıııııııııııııııııııı" "adım ığüşöç İĞŞ Привет Ωμέγα"
for r in "${renderers[@]}"; do run_case "$r"; done
echo "OK"
