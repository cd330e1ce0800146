#!/bin/bash
# Wall time of whole "--cli install" runs of IPv6 sets in a sandbox of its own: for each count, a first
# install on a clean server (executable uploaded) and a second one over it (executable kept, old addresses
# removed first). Not a test: prints the figures.
#
#   bench/deploy/run.sh BUILD_DIR [COUNT...]      (default counts: 1000 5000)
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
shift
counts=${*:-1000 5000}
here=$(cd "$(dirname "$0")" && pwd)
sandbox=$here/../../tests/sandbox/sandbox.sh
export QJ_SANDBOX_DIR=$build/qj-sandbox-bench-deploy
[ -x "$build/qj_sandbox_echo" ] && export QJ_SB_ECHO_BIN=$build/qj_sandbox_echo
"$sandbox" up >/dev/null
trap '"$sandbox" down >/dev/null' EXIT
# shellcheck disable=SC1091
. "$QJ_SANDBOX_DIR/env"

install() {  # count -> seconds and the result line
  local json out t0 t1
  json=$(printf '{"kind":"Ipv6","prefix":"2001:db8:100","subnet":"48","count":"%s","protocol":"Http","auth":"Random","auth_user":"","auth_pass":"","auth_ips":"","log":false,"rotation":false,"rotation_min":"10","ipv4":"","port":"20000","disable_firewall":false,"selftest":true}' "$1")
  out=$(mktemp)
  t0=$(date +%s.%N)
  QJ_PASS=$QJ_SB_PASSWORD "$sandbox" run "$build/nerko" --cli install --host "$QJ_SB_HOST" --json "$json" >"$out" || true
  t1=$(date +%s.%N)
  printf '%8.2f s  %s\n' "$(echo "$t1 - $t0" | bc)" "$(grep '=== SONUÇ' "$out")"
  rm -f "$out"
}

for n in $counts; do
  "$sandbox" server bash -c 'pkill -x 3proxy; rm -rf /root/3proxy /root/3proxy-ipv4 /root/.qj-bin /root/ip.list*; crontab -r 2>/dev/null; true'
  printf 'IPv6 %6s proxy, ilk kurulum:   ' "$n"; install "$n"
  printf 'IPv6 %6s proxy, ikinci kurulum: ' "$n"; install "$n"
done
