# Shared by the IPv6 and IPv4 installers: answers, checks and the menus that both sets offer alike. The
# build puts this file into each installer where its include line stands (payload/scripts/join.cmake).

qj_read() {
  IFS= read -r REPLY || return 1
  REPLY=${REPLY%$'\r'}
  REPLY=${REPLY#"${REPLY%%[![:space:]]*}"}
  REPLY=${REPLY%"${REPLY##*[![:space:]]}"}
  return 0
}

qj_prompt() { printf '%s\n' "$1"; }

qj_is_uint() { [[ $1 =~ ^\+?[0-9]{1,9}$ ]]; }

qj_num() { local v=${1#+}; echo $((10#$v)); }

qj_in_range() { qj_is_uint "$1" && [ "$(qj_num "$1")" -ge "$2" ] && [ "$(qj_num "$1")" -le "$3" ]; }

qj_is_ipv4() {
  [[ $1 =~ ^(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})$ ]] || return 1
  local i
  for i in 1 2 3 4; do [ "${BASH_REMATCH[$i]}" -le 255 ] || return 1; done
}

qj_is_ipv6() {
  local a=$1 tail groups n i g
  [ ${#a} -le 45 ] || return 1
  [[ $a =~ ^[0-9A-Fa-f:.]+$ ]] || return 1
  if [[ $a =~ ^(.*):([0-9.]+)$ ]] && [[ ${BASH_REMATCH[2]} == *.* ]]; then
    local head=${BASH_REMATCH[1]} v4=${BASH_REMATCH[2]}
    qj_is_ipv4 "$v4" || return 1
    a="$head:0:0"
    [[ $head == *: ]] && a="${head}0:0"
  fi
  [[ $a == *.* ]] && return 1
  case "$a" in *:::*) return 1 ;; esac
  tail=${a//::/}
  n=$(((${#a} - ${#tail}) / 2))
  [ "$n" -le 1 ] || return 1
  [[ $a == :* && $a != ::* ]] && return 1
  [[ $a == *: && $a != *:: ]] && return 1
  IFS=: read -r -a groups <<<"$a"
  local cnt=0
  for g in "${groups[@]}"; do
    [ -z "$g" ] && continue
    [[ $g =~ ^[0-9A-Fa-f]{1,4}$ ]] || return 1
    cnt=$((cnt + 1))
  done
  if [ "$n" -eq 1 ]; then [ $cnt -le 7 ]; else [ $cnt -eq 8 ] && [ ${#groups[@]} -eq 8 ]; fi
}

qj_valid_user() { [[ $1 =~ ^[A-Za-z0-9_.-]{2,32}$ ]]; }

qj_valid_pass() { [[ $1 =~ ^[A-Za-z0-9_.\!@#%*-]{3,48}$ ]]; }

# A list of client addresses joined with ","; prints it back normalised (no blanks, no empty pieces).
qj_valid_list() {
  local IFS=, item out="" c=0
  for item in $1; do
    item=$(printf '%s' "$item" | tr -d '[:space:]')
    [ -z "$item" ] && continue
    qj_is_ipv4 "$item" || qj_is_ipv6 "$item" || return 1
    out="${out:+$out,}$item"
    c=$((c + 1))
  done
  [ $c -ge 1 ] && [ $c -le 50 ] || return 1
  printf '%s' "$out"
}

qj_rand() { tr -dc "$1" </dev/urandom 2>/dev/null | head -c "$2"; }

# Runs one management change ("$@"). The change and a cancel from the program meet at one directory named
# after this run's session, "$D/.qj-change.SESSION" (the program's manage-settle.sh): whichever side creates
# it first decides. Created here, the change goes ahead and runs to its end, even when the program's channel
# closes meanwhile (a write to it must not end the run half-way, so SIGPIPE no longer does); the directory
# goes when the change is over, so one left behind marks a change cut off half-way. Found there, the
# program has cancelled the run: nothing is changed.
qj_change() {
  local l f
  l=
  { read -r l </proc/$$/stat; } 2>/dev/null
  read -r -a f <<<"${l##*") "}"
  QJ_CHANGE=$D/.qj-change.${f[3]:-}
  if ! mkdir "$QJ_CHANGE" 2>/dev/null; then
    qj_err "Değişiklik başlatılamadı; değişiklik yapılmadı"
    exit 1
  fi
  trap : PIPE
  local rc=0
  "$@" || rc=$?
  rmdir "$QJ_CHANGE" 2>/dev/null
  return $rc
}

qj_summary() {
  local n st
  n=$(wc -l <"$D/proxies" 2>/dev/null || echo 0)
  if [ -n "$(qj_pids "$D")" ]; then st="✅ Çalışıyor"; else st="✗ Durduruldu"; fi
  printf 'Durum: %s | Proxy: %s | Port: %s | Kimlik: %s\n' "$st" "$n" "${M[PORT]:-}" "${M[AUTH]:-}"
}

# The list is only read in whitelist mode. Adding to it in another mode would change nothing that the
# proxies do, so it is refused; clearing it in whitelist mode would let nobody in, so the set becomes open
# (no credentials), which is what the program tells the user before the button is pressed.
qj_auth_label() {
  case "$1" in
    proxy1) echo "Rastgele kullanıcı/şifre" ;;
    proxy2) echo "Tek kullanıcı/şifre" ;;
    proxy3) echo "Şifresiz" ;;
    proxy4) echo "IP beyaz listesi" ;;
    *) echo "bilinmiyor" ;;
  esac
}

qj_whitelist_add() {
  local add cur all
  if ! add=$(qj_valid_list "$1"); then qj_err "Geçersiz IP listesi"; return 1; fi
  if [ "${M[AUTH]:-}" != proxy4 ]; then
    qj_err "Beyaz liste yalnızca IP beyaz listesi ile kurulan sette kullanılır; bu set $(qj_auth_label "${M[AUTH]:-}") ile çalışıyor. Değişiklik yapılmadı."
    return 1
  fi
  cur=${M[WHITELIST]:-}
  all=$(printf '%s,%s' "$cur" "$add" | tr ',' '\n' | awk 'NF && !s[$0]++' | paste -sd, -)
  if [ "$(printf '%s\n' "$all" | tr ',' '\n' | wc -l)" -gt 50 ]; then
    qj_err "En fazla 50 IP"
    return 1
  fi
  meta_set WHITELIST "$all"
  qj_refresh
  qj_ok "Beyaz liste: $all"
}

qj_whitelist_clear() {
  if [ "${M[AUTH]:-}" = proxy4 ]; then
    meta_del WHITELIST
    qj_set_auth proxy3
    qj_ok "Beyaz liste temizlendi; kimlik doğrulama artık Şifresiz"
  else
    meta_del WHITELIST
    qj_ok "Beyaz liste temizlendi"
  fi
}

# A refused choice ends the run. The answers after it were meant for an entry this set does not have; read
# as choices of this menu they could start something else entirely (a "1" in the main menu is the
# installer).
qj_refuse() {
  echo "Gecersiz secim"
  qj_err "Bu menüde \"$1\" seçeneği yok; işlem durduruldu"
  exit 1
}

qj_log_toggle() {
  if [ "${M[LOG]:-}" = on ]; then meta_set LOG off; qj_refresh; qj_ok "Log kaydı kapatıldı"
  else meta_set LOG on; qj_refresh; qj_ok "Log kaydı açıldı"; fi
}

qj_menu_log() {
  while true; do
    qj_prompt "-- Log: 1) Aç/kapat  0) Geri"
    qj_read || return 1
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) qj_change qj_log_toggle ;;
      *) qj_refuse "$REPLY" ;;
    esac
  done
}

qj_menu_auth() {
  while true; do
    qj_prompt "-- Kimlik doğrulama: 1) Modu değiştir  3) Şifreleri yenile  0) Geri"
    qj_read || return 1
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) qj_prompt "1) Rastgele  2) Tek kullanıcı/şifre  3) Şifresiz"; qj_read || return 1
         case "$REPLY" in
           1) qj_change qj_set_auth proxy1 ;;
           2) local u p
              qj_prompt "Kullanıcı adı:"; qj_read || return 1; u=$REPLY
              qj_prompt "Şifre:"; qj_read || return 1; p=$REPLY
              if ! qj_valid_user "$u"; then qj_err "Kullanıcı adı 2-32 karakter olmalı (harf, rakam, _ . -)"
              elif ! qj_valid_pass "$p"; then qj_err "Şifre 3-48 karakter olmalı (harf, rakam ve _ . ! @ # % * -)"
              else qj_change qj_set_auth proxy2 "$u" "$p"; fi ;;
           3) qj_change qj_set_auth proxy3 ;;
           *) qj_refuse "$REPLY" ;;
         esac ;;
      3) qj_change qj_renew ;;
      *) qj_refuse "$REPLY" ;;
    esac
  done
}

qj_menu_whitelist() {
  while true; do
    qj_prompt "-- Beyaz liste: 1) IP ekle  3) Temizle  0) Geri"
    qj_read || return 1
    case "$REPLY" in
      "") continue ;;
      0) return 0 ;;
      1) qj_prompt "Eklenecek IP adresleri (virgülle):"; qj_read || return 1
         qj_change qj_whitelist_add "$REPLY" ;;
      3) qj_prompt "Beyaz liste temizlensin mi? (e/h)"; qj_read || return 1
         case "$REPLY" in
           e | E) qj_change qj_whitelist_clear ;;
           h | H) qj_ok "Beyaz liste değişmedi" ;;
           *) qj_refuse "$REPLY" ;;
         esac ;;
      *) qj_refuse "$REPLY" ;;
    esac
  done
}
