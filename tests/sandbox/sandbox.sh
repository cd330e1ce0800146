#!/usr/bin/env bash
# The integration-test sandbox: a client, a managed server and an IP-echo host, each in its own network
# namespace, all on this one machine, with no way out to the real network.
#
#   sandbox.sh up [--profile default|no-ipv6|onlink]   build everything (after removing leftovers), print env
#   sandbox.sh down [--check]                          remove everything; safe to run at any time;
#                                                      --check: then fail if anything of it is left
#   sandbox.sh down --all                              remove the sandboxes of every state folder
#   sandbox.sh run CMD...                              run CMD in the client namespace (private /etc/hosts)
#   sandbox.sh server CMD...                           run CMD inside the server (its namespaces and mounts)
#   sandbox.sh echo CMD...                             run CMD in the echo host's network namespace
#   sandbox.sh profile default|no-ipv6|onlink          switch the server's IPv6 on the live sandbox
#   sandbox.sh reboot                                  restart the server as after a reboot (the disk stays)
#   sandbox.sh status                                  exit 0 when the sandbox is up
#
# State lives in ${QJ_SANDBOX_DIR:-/tmp/qj-sandbox}; 'up' writes KEY=VALUE lines to its file 'env'. Each
# state folder is a sandbox of its own; several can run side by side (CTest uses one in the build folder).
# 'run' exits 77 (the test-skip code) when this machine cannot hold the sandbox at all (not root, no
# namespaces), so that CTest reports the integration tests as skipped instead of failed.
#
# Layout (all addresses exist only inside the sandbox's namespaces; the host gets unreachable routes for them):
#   client  eth0 198.51.100.2/26 fd51:c::2/64 --- cl0 echo  (echo routes between client and server)
#   server  eth0 198.18.0.2/24 (+198.18.1.2, 198.18.1.3) 2001:db8:100::2/64 fe80::2 --- sv0 echo fe80::1
#   echo    lo   198.51.100.80 2001:db8:ec0::80 2606:4700:4700::1111 2001:4860:4860::8888 2620:fe::fe
#   echo routes 2001:db8:100::/48 to the server (via fe80::2, or on the link in the onlink profile),
#   198.18.1.0/24 to the server, and silently drops 198.18.2.0/24 and 2001:db8:dead::/48 ("filtered").
set -euo pipefail
if [ -n "${QJ_SB_TRACE:-}" ]; then
  PS4='+ ${EPOCHREALTIME} '
  set -x
fi

SB=${QJ_SANDBOX_DIR:-/tmp/qj-sandbox}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SELF="$HERE/$(basename "${BASH_SOURCE[0]}")"

# Several sandboxes may run at once on one machine (one per state folder: each developer's test run, a
# sandbox brought up by hand). Their networks are separate namespaces, so they all use the same addresses;
# only the namespace names differ. The default folder keeps the short names.
if [ "$SB" = /tmp/qj-sandbox ]; then
  ID=qjsb
else
  ID=qjsb-$(printf '%s' "$SB" | cksum | { read -r sum _ && printf '%08x' "$sum"; })
fi
NS_CLIENT=$ID-client
NS_SERVER=$ID-server
NS_ECHO=$ID-echo

CLIENT4=198.51.100.2
CLIENT_GW4=198.51.100.1
CLIENT_LEN4=26
CLIENT6=fd51:c::2
CLIENT_GW6=fd51:c::1
SERVER4=198.18.0.2
SERVER_GW4=198.18.0.1
SERVER4_EXTRA="198.18.1.2 198.18.1.3"
SERVER4_ROUTED=198.18.1.0/24
SERVER6=2001:db8:100::2
PREFIX6=2001:db8:100::/48
SERVER_LL=fe80::2
ECHO_LL=fe80::1
ECHO4=198.51.100.80
ECHO6=2001:db8:ec0::80
RESOLVERS6="2606:4700:4700::1111 2001:4860:4860::8888 2620:fe::fe"
FILTERED4=198.18.2.1
FILTERED4_NET=198.18.2.0/24
FILTERED6=2001:db8:dead::1
FILTERED6_NET=2001:db8:dead::/48
SSH_PORT=22
KBDINT_PORT=2222
REFUSED_PORT=2200

# Every range the sandbox uses: checked against the host at 'up', guarded by unreachable routes meanwhile.
GUARD4="198.18.0.0/15 198.51.100.0/24"
GUARD6="2001:db8::/32 fd51::/16 2606:4700:4700::1111/128 2001:4860:4860::8888/128 2620:fe::fe/128"

# Echo names: IPv4-only ones map to the echo's IPv4 address only, dual-stack ones to both.
ECHO_NAMES4="api.ipify.org ipv4.icanhazip.com"
ECHO_NAMES_DUAL="api64.ipify.org ifconfig.co"

SERVER_HOSTNAME=qj-server
# Folders of the server that get a copy-on-write layer of their own, besides /etc.
SERVER_OVERLAYS="/usr/local /opt /var/log /var/lib /var/tmp"

die() { echo "sandbox: $*" >&2; exit 1; }
skip() { echo "sandbox: SKIP: $*" >&2; exit 77; }

# Sleeps without starting a process: a read that times out on a pipe nobody writes to.
nap() {
  [ -n "${NAP_FD:-}" ] || exec {NAP_FD}<> <(:)
  read -r -t "$1" -u "$NAP_FD" _ || true
}

# Why this machine cannot hold the sandbox, or nothing when it can.
why_impossible() {
  if [ "$EUID" -ne 0 ]; then
    echo "the sandbox needs root to create namespaces; integration tests skipped"
    return
  fi
  local tool
  for tool in ip unshare nsenter ssh-keygen openssl python3 /usr/sbin/sshd; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "missing tool '$tool' (run tools/setup.sh); integration tests skipped"
      return
    fi
  done
  if ! unshare --net --mount --pid --uts --fork true 2>/dev/null; then
    echo "this machine cannot create network/mount/PID namespaces; integration tests skipped"
    return
  fi
}

# ---------------------------------------------------------------------------------------------- down --

server_init_pid() {
  # The host PID of the server's PID-namespace init (the child of the 'unshare' that started it).
  local upid child
  read -r upid 2>/dev/null <"$SB/server.pid" || return 1
  [ -n "$upid" ] && [ -r "/proc/$upid/task/$upid/children" ] || return 1
  read -r child _ <"/proc/$upid/task/$upid/children" || true
  [ -n "$child" ] || return 1
  echo "$child"
}

kill_ns_processes() {
  local ns=$1 pids
  [ -e "/run/netns/$ns" ] || return 0
  # SIGKILL only: 'unshare --fork' ignores SIGTERM, and killing the server's PID-namespace init ends the
  # whole namespace at once.
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    # A killed process may sit in an uninterruptible wait for a while on a busy machine: up to 10 s.
    local i
    for ((i = 0; i < 1000; i++)); do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -z "$pids" ] && break
      nap 0.01
    done
  fi
}

# The client namespaces of the other sandboxes on this machine (fails when there are none).
other_instances() {
  local f found=1
  for f in /run/netns/qjsb-client /run/netns/qjsb-*-client; do
    # shellcheck disable=SC2015  # the middle part is only a test
    [ -e "$f" ] && [ "$f" != "/run/netns/$NS_CLIENT" ] || continue
    echo "${f#/run/netns/}"
    found=0
  done
  return $found
}

unguard_host() {
  local r
  # -force: go on past routes that are already gone.
  for r in $GUARD4; do echo "route del unreachable $r"; done | ip -4 -force -batch - 2>/dev/null || true
  for r in $GUARD6; do echo "route del unreachable $r"; done | ip -6 -force -batch - 2>/dev/null || true
}

# Removes every sandbox on this machine, whatever its state folder (those folders stay).
cmd_down_all() {
  local f ns
  for f in /run/netns/qjsb-*; do
    [ -e "$f" ] || continue
    ns=${f#/run/netns/}
    [[ $ns =~ ^qjsb(-[0-9a-f]{8})?-(client|server|echo)$ ]] || continue
    kill_ns_processes "$ns"
    ip netns del "$ns" 2>/dev/null || true
  done
  unguard_host
}

# Processes that name this sandbox's state folder on their command line (the server's init and its unshare,
# the echo server), wherever they are. The first character in brackets keeps grep from finding itself.
own_processes() {
  grep -l -a -e "[${SB:0:1}]${SB:1}/" /proc/[0-9]*/cmdline 2>/dev/null |
    sed -n 's|^/proc/\([0-9]*\)/cmdline$|\1|p' | grep -v -x -e "$$" -e "$BASHPID" || true
}

cmd_down() {
  local ns r pids
  for ns in "$NS_SERVER" "$NS_ECHO" "$NS_CLIENT"; do
    kill_ns_processes "$ns"
  done
  # Also those that lost their namespace's name, after a killed run.
  pids=$(own_processes)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  for ns in "$NS_SERVER" "$NS_ECHO" "$NS_CLIENT"; do
    if [ -e "/run/netns/$ns" ]; then
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  # The host's guard routes serve every sandbox on the machine: the last one removes them.
  if ! other_instances >/dev/null; then
    unguard_host
  fi
  if [ -d "$SB" ]; then
    # Nothing of the sandbox is mounted on the host, but make sure before deleting through it.
    if findmnt -rn -o TARGET | grep -q "^$SB\(/\|$\)"; then
      die "$SB still has mounts; not deleting it"
    fi
    rm -rf "$SB"
  fi
}

# The processes (their /proc stat lines) that are in one of the namespaces $1 names ("net:[inode]" lines).
ns_members() {
  local out
  out=$(find /proc/[0-9]*/ns -maxdepth 1 \( -name net -o -name mnt -o -name pid -o -name uts \) \
    -printf '%l %h\n' 2>/dev/null | grep -F "$1" | sed 's|.* /proc/\([0-9]*\)/ns$|/proc/\1/stat|' | sort -u || true)
  # Killed processes stay as zombies until the host's init collects them; those are gone already, as are
  # those that ended meanwhile.
  local f line
  for f in $out; do
    line=$(cat "$f" 2>/dev/null) || continue
    # The state follows the name in brackets (which may hold spaces).
    [[ ${line##*) } == Z* ]] || echo "$f: $line"
  done
}

# 'down --check': after removing the sandbox, nothing of it may remain on the host. The namespaces are
# identified before removal, so that a process still inside one of them is found whatever its name.
cmd_down_check() {
  local ids ns pid t
  ids=$(for ns in "$NS_SERVER" "$NS_ECHO" "$NS_CLIENT"; do
    [ -e "/run/netns/$ns" ] && stat -L -c 'net:[%i]' "/run/netns/$ns"
  done
  if pid=$(server_init_pid); then
    for t in mnt pid uts; do readlink "/proc/$pid/ns/$t"; done
  fi)
  cmd_down
  local problems="" out r
  out=$(ip netns list | grep -F -e "$NS_CLIENT" -e "$NS_SERVER" -e "$NS_ECHO" || true)
  [ -z "$out" ] || problems+="network namespaces left: $out"$'\n'
  if other_instances >/dev/null; then
    echo "sandbox: other sandboxes still run here ($(other_instances | tr '\n' ' ')); their guard routes stay" >&2
  else
    out=$(for r in $GUARD4; do echo "route show root $r"; done | ip -4 -batch - 2>&1)
    out+=$(for r in $GUARD6; do echo "route show root $r"; done | ip -6 -batch - 2>&1)
    [ -z "$out" ] || problems+="routes left: $out"$'\n'
  fi
  # The folder ends at a slash or a space: another sandbox's folder may begin with this one's name.
  out=$(grep -e "$NS_CLIENT" -e "$NS_SERVER" -e "$NS_ECHO" -e "$SB/" -e "$SB " /proc/self/mountinfo || true)
  [ -z "$out" ] || problems+="mounts left: $out"$'\n'
  if [ -n "$ids" ]; then
    # A killed process leaves its network namespace first and may then sit in an uninterruptible wait
    # before it is gone (on a busy machine, for seconds), the PID namespace's init waiting with it: up to 10 s.
    local i
    for ((i = 0; i < 100; i++)); do
      out=$(ns_members "$ids")
      [ -z "$out" ] && break
      nap 0.1
    done
    [ -z "$out" ] || problems+="processes left in the sandbox's namespaces: $out"$'\n'
  fi
  # Every process of the sandbox names its state folder on its command line (grep finds itself too).
  out=$(own_processes | while read -r p; do
    [ -e "/proc/$p/cmdline" ] && echo "$p: $(tr '\0' ' ' <"/proc/$p/cmdline")"
  done || true)
  [ -z "$out" ] || problems+="sandbox processes left: $out"$'\n'
  [ ! -e "$SB" ] || problems+="state folder left: $SB"$'\n'
  if [ -n "$problems" ]; then
    printf 'sandbox: down left things behind:\n%s' "$problems" >&2
    return 1
  fi
  echo "sandbox: down left nothing behind"
}

# ------------------------------------------------------------------------------------------------ up --

# Whether IPv4 address $1 lies in the range $2 ("a.b.c.d/len").
ip4_in() {
  local a b c d x net len
  IFS=. read -r a b c d <<<"$1"
  x=$(((a << 24) | (b << 16) | (c << 8) | d))
  IFS=/ read -r net len <<<"$2"
  IFS=. read -r a b c d <<<"$net"
  (((x ^ ((a << 24) | (b << 16) | (c << 8) | d)) >> (32 - len) == 0))
}

check_host_clash() {
  # Addresses the host reaches through its default route count too: its resolvers and whatever its hosts
  # file names (package mirrors may sit in the documentation ranges). A guard route would cut them off.
  local addr range
  # shellcheck disable=SC2013  # one address per word
  for addr in $(awk '$1 == "nameserver" { print $2 } $1 ~ /^[0-9.]+$/ { print $1 }' /etc/resolv.conf /etc/hosts); do
    [[ $addr =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || continue
    for range in $GUARD4; do
      if ip4_in "$addr" "$range"; then
        die "the host reaches $addr (resolver or hosts file), inside the sandbox range $range; refusing to start"
      fi
    done
  done

  # One 'ip -batch' per family: each extra process costs noticeable time on small CI machines. Unreachable
  # routes are no clash: they are the guards of this or another sandbox, or block the range anyway.
  local r out
  out=$(for r in $GUARD4; do echo "addr show to $r"; echo "route show root $r"; echo "route show match $r"; done |
    ip -4 -o -batch - | grep -v -e '^default ' -e '^unreachable ' || true)
  [ -z "$out" ] || die "the host already uses a sandbox range ($GUARD4); refusing to start:"$'\n'"$out"
  out=$(for r in $GUARD6; do echo "addr show to $r"; echo "route show root $r"; echo "route show match $r"; done |
    ip -6 -o -batch - | grep -v -e '^default ' -e '^unreachable ' || true)
  [ -z "$out" ] || die "the host already uses a sandbox range ($GUARD6); refusing to start:"$'\n'"$out"
}

guard_host() {
  local r
  for r in $GUARD4; do echo "route replace unreachable $r"; done | ip -4 -batch -
  for r in $GUARD6; do echo "route replace unreachable $r"; done | ip -6 -batch -
}

make_keys() {
  local k=$SB/keys
  mkdir -p "$k" "$SB/server/etc/ssh"
  chmod 700 "$k"
  # RSA generation is the slow part of 'up'; both run at the same time.
  ssh-keygen -q -t rsa -b 2048 -N '' -C qj-sandbox-host -f "$SB/server/etc/ssh/ssh_host_rsa_key" &
  local p1=$!
  ssh-keygen -q -t rsa -b 2048 -N '' -C qj-sandbox-rsa -f "$k/id_rsa" &
  local p2=$!
  ssh-keygen -q -t ed25519 -N '' -C qj-sandbox-host -f "$SB/server/etc/ssh/ssh_host_ed25519_key"
  ssh-keygen -q -t ed25519 -N '' -C qj-sandbox-ed25519 -f "$k/id_ed25519"
  # An Ed25519 key as OpenSSL writes it (PKCS#8 PEM). ssh-keygen cannot read that file, so its public line
  # is built from the raw 32 bytes of the public key.
  openssl genpkey -algorithm ed25519 -out "$k/id_ed25519.pkcs8"
  {
    printf 'ssh-ed25519 '
    { printf '\0\0\0\013ssh-ed25519\0\0\0\040'; openssl pkey -in "$k/id_ed25519.pkcs8" -pubout -outform DER | tail -c 32; } |
      base64 -w0
    echo ' qj-sandbox-ed25519-pkcs8'
  } >"$k/id_ed25519.pkcs8.pub"
  wait "$p1" "$p2"
}

# The same client keys in the other formats the program reads; nothing else waits for these.
convert_keys() {
  local k=$SB/keys hk=$SB/server/etc/ssh
  cp "$k/id_ed25519" "$k/id_ed25519_enc"
  cp "$k/id_rsa" "$k/id_rsa.pem"
  cp "$k/id_rsa" "$k/id_rsa.pkcs8"
  # ed25519 encrypted with a passphrase; RSA as PEM (PKCS#1) and PKCS#8; both in PuTTY's format.
  ssh-keygen -q -p -P '' -N "qj-test-passphrase" -f "$k/id_ed25519_enc" >/dev/null &
  ssh-keygen -q -p -P '' -N '' -m PEM -f "$k/id_rsa.pem" >/dev/null &
  ssh-keygen -q -p -P '' -N '' -m PKCS8 -f "$k/id_rsa.pkcs8" >/dev/null &
  openssl pkcs8 -topk8 -v2 aes-256-cbc -in "$k/id_ed25519.pkcs8" -out "$k/id_ed25519.pkcs8e" \
    -passout pass:qj-test-passphrase &
  if command -v puttygen >/dev/null 2>&1; then
    puttygen "$k/id_ed25519" -O private -o "$k/id_ed25519.ppk" 2>/dev/null &
    puttygen "$k/id_rsa" -O private -o "$k/id_rsa.ppk" 2>/dev/null &
  fi
  # The host keys' fingerprints, for the env file.
  ssh-keygen -l -E sha256 -f "$hk/ssh_host_ed25519_key.pub" >"$k/hostkey_ed25519.fp" &
  ssh-keygen -l -E sha256 -f "$hk/ssh_host_rsa_key.pub" >"$k/hostkey_rsa.fp" &
  wait
  chmod 600 "$k"/*
}

make_ca() {
  local d=$SB/ca
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=QJ Sandbox Test CA" -keyout "$d/ca.key" -out "$d/ca.crt" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  local san="DNS:echo.qj-sandbox.test" n
  for n in $ECHO_NAMES4 $ECHO_NAMES_DUAL; do san="$san,DNS:$n"; done
  san="$san,IP:$ECHO4,IP:$ECHO6"
  for n in $RESOLVERS6; do san="$san,IP:$n"; done
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=echo.qj-sandbox.test" \
    -keyout "$d/echo.key" -out "$d/echo.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$d/echo.ext"
  openssl x509 -req -in "$d/echo.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 30 \
    -extfile "$d/echo.ext" -out "$d/echo.crt" 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt "$d/ca.crt" >"$d/bundle.crt"
}

hosts_file() {
  local hostname=$1 n
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n'
  [ -z "$hostname" ] || printf '127.0.1.1\t%s\n' "$hostname"
  printf '%s\techo.qj-sandbox.test\n%s\techo.qj-sandbox.test\n' "$ECHO4" "$ECHO6"
  for n in $ECHO_NAMES4; do printf '%s\t%s\n' "$ECHO4" "$n"; done
  for n in $ECHO_NAMES_DUAL; do printf '%s\t%s\n%s\t%s\n' "$ECHO4" "$n" "$ECHO6" "$n"; done
}

sshd_config() {
  local port=$1 password=$2 kbdint=$3 pidfile=$4
  cat <<EOF
# sshd of the test sandbox's server (port $port)
Port $port
AddressFamily any
ListenAddress 0.0.0.0
ListenAddress ::
HostKey /etc/ssh/ssh_host_ed25519_key
HostKey /etc/ssh/ssh_host_rsa_key
PidFile $pidfile
PermitRootLogin yes
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication $password
KbdInteractiveAuthentication $kbdint
PermitEmptyPasswords no
UsePAM yes
StrictModes yes
UseDNS no
PrintMotd no
PrintLastLog no
MaxStartups 200:30:400
MaxSessions 100
MaxAuthTries 10
LoginGraceTime 60
ClientAliveInterval 0
AcceptEnv LANG LC_*
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
}

prepare_server_tree() {
  local s=$SB/server pw=$1
  local etc=$s/etc
  local d overlay_dirs=()
  for d in $SERVER_OVERLAYS; do overlay_dirs+=("$s/overlay$d/upper" "$s/overlay$d/work"); done
  mkdir -p "$s/root/.ssh" "$s/spool-cron/crontabs" "$s/tmp" "$s/log" "$s/etc-work" \
    "$etc/pam.d" "$etc/ssl/certs" "$etc/cron.d" "$etc/ssh" "${overlay_dirs[@]}"
  chmod 700 "$s/root" "$s/root/.ssh"
  chown root:crontab "$s/spool-cron/crontabs" 2>/dev/null || true
  chmod 1730 "$s/spool-cron/crontabs"
  chmod 1777 "$s/tmp"

  # /etc of the server: an overlay whose upper layer holds what differs from the host's /etc.
  local hash
  hash=$(openssl passwd -6 "$pw")
  awk -F: -v OFS=: -v h="$hash" '$1 == "root" { $2 = h } { print }' /etc/shadow >"$etc/shadow"
  chown root:shadow "$etc/shadow" 2>/dev/null || true
  chmod 640 "$etc/shadow"
  hosts_file "$SERVER_HOSTNAME" >"$etc/hosts"
  echo "$SERVER_HOSTNAME" >"$etc/hostname"
  # No resolver is reachable inside the sandbox; loopback makes unknown names fail at once.
  echo "nameserver 127.0.0.1" >"$etc/resolv.conf"
  # Our own PAM stack for sshd: password and keyboard-interactive against the overlaid /etc/shadow,
  # without the session modules that need a real login environment (loginuid, limits, systemd).
  cat >"$etc/pam.d/sshd" <<'EOF'
auth     required pam_unix.so
account  required pam_unix.so
password required pam_unix.so
session  required pam_unix.so
EOF
  # cron inside the server runs only what the tests and the program schedule: the host's system jobs
  # (daily dpkg backups and the like) would otherwise run in here and write to the host's disk.
  printf 'SHELL=/bin/sh\nPATH=/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin\n' >"$etc/crontab"
  # Their overlay whiteouts are made by the server's init, in whichever upper layer it ends up using.
  local f
  for f in /etc/cron.d/*; do
    [ -e "$f" ] && echo "cron.d/${f##*/}"
  done >"$s/etc-whiteouts"
  sshd_config "$SSH_PORT" yes no /run/sshd.pid >"$etc/ssh/sshd_config"
  sshd_config "$KBDINT_PORT" no yes /run/sshd-kbdint.pid >"$etc/ssh/sshd_config_kbdint"
}

# Makes the overlay whiteouts listed by prepare_server_tree in the upper layer $1.
whiteouts() {
  local w
  while read -r w; do
    rm -f "$1/$w"
    mknod "$1/$w" c 0 0 || return 1
  done <"$SB/server/etc-whiteouts"
}

# Runs as PID 1 of the server's PID namespace, in its own mount and UTS namespaces (see start_server).
cmd_server_init() {
  local s=$SB/server
  hostname "$SERVER_HOSTNAME"
  local layers=$s
  # The state folder may sit on a file system that cannot hold an overlay's upper layer (an overlay itself,
  # as in many containers): then the layers move to a tmpfs of this mount namespace.
  if ! { whiteouts "$layers/etc" && mount -t overlay "$ID-etc" \
    -o "lowerdir=/etc,upperdir=$layers/etc,workdir=$layers/etc-work" /etc; } 2>/dev/null; then
    layers=$s/layers
    mkdir -p "$layers"
    mount -t tmpfs -o mode=755 "$ID-layers" "$layers"
    cp -a "$s/etc" "$s/etc-work" "$s/overlay" "$layers/"
    whiteouts "$layers/etc"
    mount -t overlay "$ID-etc" -o "lowerdir=/etc,upperdir=$layers/etc,workdir=$layers/etc-work" /etc
  fi
  # Whatever a script writes to these by mistake stays in the server too, instead of reaching the host.
  local d
  for d in $SERVER_OVERLAYS; do
    [ -d "$d" ] || continue
    mount -t overlay "$ID-${d//\//_}" \
      -o "lowerdir=$d,upperdir=$layers/overlay$d/upper,workdir=$layers/overlay$d/work" "$d"
  done
  # /proc is this namespace's own (unshare --mount-proc); /proc/sys is read-only except the network part,
  # which belongs to the server's network namespace anyway.
  mount --bind /proc/sys /proc/sys
  mount --bind /proc/sys/net /proc/sys/net
  mount -o remount,bind,ro /proc/sys
  mount -t sysfs sysfs /sys 2>/dev/null || true
  # The copies of the host's /run/netns mounts would keep every sandbox's network namespaces alive for as
  # long as this server runs.
  umount -l /run/netns 2>/dev/null || true
  mount -t tmpfs -o mode=755 tmpfs /run
  mkdir -p /run/sshd /run/lock /run/qj-sandbox
  chmod 755 /run/sshd
  mount --bind "$s/log" /run/qj-sandbox
  mount --bind "$s/root" /root
  mount --bind "$s/spool-cron" /var/spool/cron
  # Last, because the sandbox folder itself may sit in /tmp.
  mount --bind "$s/tmp" /tmp
  cd /root

  /usr/sbin/sshd -D -E /run/qj-sandbox/sshd.log &
  /usr/sbin/sshd -D -f /etc/ssh/sshd_config_kbdint -E /run/qj-sandbox/sshd-kbdint.log &
  /usr/sbin/cron -f >/run/qj-sandbox/cron.log 2>&1 &
  local deadline=$((SECONDS + 60))
  until [ -s /run/sshd.pid ] && [ -s /run/sshd-kbdint.pid ] || [ "$SECONDS" -ge "$deadline" ]; do
    nap 0.01
  done
  echo ready >/run/qj-sandbox/ready
  # As PID 1 this shell inherits every orphan of the namespace; bash reaps them while it waits.
  trap '' TERM INT HUP
  while :; do
    sleep 3600 &
    wait $! || true
  done
}

start_server() {
  # The 'unshare' process stays in the server's network namespace, so 'down' finds it with the rest;
  # --kill-child ends the whole PID namespace with it.
  setsid nsenter --net="/run/netns/$NS_SERVER" \
    unshare --mount --uts --pid --fork --kill-child --mount-proc --propagation private \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 QJ_SANDBOX_DIR="$SB" \
    bash "$SELF" _server_init "$SB/" </dev/null >"$SB/server/log/init.log" 2>&1 \
    {LOCK_FD}>&- &
  echo $! >"$SB/server.pid"
}

start_echo() {
  mkdir -p "$SB/echo"
  # The build's own echo server starts in milliseconds and serves many connections at once; the Python one
  # keeps a sandbox brought up by hand (without a build) working.
  local server=(python3 -I -S "$HERE/echo_server.py")
  if [ -n "${QJ_SB_ECHO_BIN:-}" ] && [ -x "$QJ_SB_ECHO_BIN" ]; then
    server=("$QJ_SB_ECHO_BIN")
  fi
  echo "${server[0]}" >"$SB/echo/impl"
  setsid ip netns exec "$NS_ECHO" "${server[@]}" "$SB/ca/echo.crt" "$SB/ca/echo.key" \
    "$SB/echo/ready" </dev/null >"$SB/echo/log" 2>&1 {LOCK_FD}>&- &
  echo $! >"$SB/echo.pid"
}

add_namespaces() {
  ip netns add "$NS_CLIENT"
  ip netns add "$NS_SERVER"
  ip netns add "$NS_ECHO"
}

setup_network() {
  local ns a
  for ns in "$NS_CLIENT" "$NS_ECHO"; do
    ip -n "$ns" link set lo up
  done
  # Both ends of each link are created right inside their namespaces: nothing appears on the host.
  ip link add name eth0 netns "$NS_CLIENT" type veth peer name cl0 netns "$NS_ECHO"

  # The echo host and the client are the sandbox's infrastructure: no duplicate-address detection to wait
  # for. The server keeps the kernel's defaults, as on a real machine.
  ip netns exec "$NS_ECHO" sh -c '
    sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0'
  ip netns exec "$NS_CLIENT" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0

  {
    echo "link set cl0 up"
    echo "addr add $CLIENT_GW4/$CLIENT_LEN4 dev cl0"
    echo "addr add $CLIENT_GW6/64 dev cl0 nodad"
    echo "addr add $ECHO4/32 dev lo"
    echo "addr add $ECHO6/128 dev lo"
    for a in $RESOLVERS6; do echo "addr add $a/128 dev lo"; done
    echo "route add blackhole $FILTERED4_NET"
    echo "route add blackhole $FILTERED6_NET"
  } | ip -n "$NS_ECHO" -batch -

  {
    echo "link set eth0 up"
    echo "addr add $CLIENT4/$CLIENT_LEN4 dev eth0"
    echo "addr add $CLIENT6/64 dev eth0 nodad"
    echo "route add default via $CLIENT_GW4"
    echo "route add default via $CLIENT_GW6"
  } | ip -n "$NS_CLIENT" -batch -

  link_server
}

# The server's network: its link to the echo host, its IPv4 addresses and routes. IPv6 comes from the
# profile (apply_profile).
link_server() {
  local a
  ip -n "$NS_SERVER" link set lo up
  ip link add name eth0 netns "$NS_SERVER" type veth peer name sv0 netns "$NS_ECHO"
  # Fixed link-local addresses on the server link, so that routes can name them.
  ip -n "$NS_SERVER" link set eth0 addrgenmode none
  ip -n "$NS_ECHO" link set sv0 addrgenmode none
  ip netns exec "$NS_SERVER" sysctl -qw net.ipv6.conf.default.accept_ra=0 net.ipv6.conf.all.accept_ra=0
  {
    echo "link set sv0 up"
    echo "addr add $SERVER_GW4/24 dev sv0"
    echo "addr add $ECHO_LL/64 dev sv0 nodad"
    echo "route add $SERVER4_ROUTED via $SERVER4 dev sv0"
  } | ip -n "$NS_ECHO" -batch -
  {
    echo "link set eth0 up"
    echo "addr add $SERVER4/24 dev eth0"
    for a in $SERVER4_EXTRA; do echo "addr add $a/32 dev eth0"; done
    echo "addr add $SERVER_LL/64 dev eth0 nodad"
    echo "route add default via $SERVER_GW4"
  } | ip -n "$NS_SERVER" -batch -
}

# IPv6 of the server per profile: default (prefix routed to the server), onlink (prefix on the link, so the
# echo host asks for each address by neighbour discovery), no-ipv6 (no global address, no IPv6 route).
apply_profile() {
  local profile=$1
  case "$profile" in
    default | onlink | no-ipv6) ;;
    *) die "unknown profile '$profile' (default, no-ipv6, onlink)" ;;
  esac
  if [ "$profile" = no-ipv6 ]; then
    printf '%s\n' "route flush default" "addr flush dev eth0 scope global" \
      "route flush table local root 2001:db8::/32" | ip -n "$NS_SERVER" -6 -force -batch - 2>/dev/null || true
    echo "route del $PREFIX6" | ip -n "$NS_ECHO" -6 -force -batch - 2>/dev/null || true
  else
    printf '%s\n' "addr replace $SERVER6/64 dev eth0 nodad" "route replace default via $ECHO_LL dev eth0" |
      ip -n "$NS_SERVER" -6 -batch -
    local via="via $SERVER_LL dev sv0"
    [ "$profile" = default ] || via="dev sv0"
    echo "route replace $PREFIX6 $via" | ip -n "$NS_ECHO" -6 -batch -
  fi
  echo "$profile" >"$SB/profile"
  if [ -f "$SB/env" ]; then
    sed -i "s/^QJ_SB_PROFILE=.*/QJ_SB_PROFILE=$profile/" "$SB/env"
  fi
}

write_env() {
  local pw=$1 profile=$2 k=$SB/keys hk=$SB/server/etc/ssh fp_ed fp_rsa
  local _
  read -r _ fp_ed _ <"$k/hostkey_ed25519.fp"
  read -r _ fp_rsa _ <"$k/hostkey_rsa.fp"
  {
    local port
    for port in "$SSH_PORT" "$KBDINT_PORT"; do
      local hostpat="[$SERVER4]:$port,[$SERVER6]:$port"
      [ "$port" = 22 ] && hostpat="$SERVER4,$SERVER6"
      local f type blob _
      for f in "$hk/ssh_host_ed25519_key.pub" "$hk/ssh_host_rsa_key.pub"; do
        read -r type blob _ <"$f"
        echo "$hostpat $type $blob"
      done
    done
  } >"$SB/known_hosts"
  local tmp=$SB/env.tmp
  cat >"$tmp" <<EOF
QJ_SANDBOX_DIR=$SB
QJ_SB_SCRIPT=$SELF
QJ_SB_PROFILE=$profile
QJ_SB_HOST=$SERVER4
QJ_SB_PORT=$SSH_PORT
QJ_SB_USER=root
QJ_SB_PASSWORD=$pw
QJ_SB_KEY_ED25519=$k/id_ed25519
QJ_SB_KEY_RSA=$k/id_rsa
QJ_SB_KEY_RSA_PEM=$k/id_rsa.pem
QJ_SB_KEY_RSA_PKCS8=$k/id_rsa.pkcs8
QJ_SB_KEY_RSA_PPK=$([ -f "$k/id_rsa.ppk" ] && echo "$k/id_rsa.ppk")
QJ_SB_KEY_ED25519_PPK=$([ -f "$k/id_ed25519.ppk" ] && echo "$k/id_ed25519.ppk")
QJ_SB_KEY_ED25519_ENC=$k/id_ed25519_enc
QJ_SB_KEY_ED25519_PKCS8=$k/id_ed25519.pkcs8
QJ_SB_KEY_ED25519_PKCS8_ENC=$k/id_ed25519.pkcs8e
QJ_SB_KEY_PASSPHRASE=qj-test-passphrase
QJ_SB_HOSTKEY=$fp_ed
QJ_SB_HOSTKEY_ED25519=$fp_ed
QJ_SB_HOSTKEY_RSA=$fp_rsa
QJ_SB_KNOWN_HOSTS=$SB/known_hosts
QJ_SB_KBDINT_PORT=$KBDINT_PORT
QJ_SB_REFUSED_PORT=$REFUSED_PORT
QJ_SB_FILTERED_HOST=$FILTERED4
QJ_SB_FILTERED_HOST6=$FILTERED6
QJ_SB_FILTERED_PORT=$SSH_PORT
QJ_SB_SERVER_IPV4=$SERVER4
QJ_SB_SERVER_IPV4_EXTRA=${SERVER4_EXTRA// /,}
QJ_SB_SERVER_IPV4_ROUTED=$SERVER4_ROUTED
QJ_SB_SERVER_IPV6=$SERVER6
QJ_SB_SERVER_IF=eth0
QJ_SB_IPV6_PREFIX=$PREFIX6
QJ_SB_IPV6_PREFIX_ADDR=${PREFIX6%/*}
QJ_SB_IPV6_PREFIX_LEN=${PREFIX6#*/}
QJ_SB_ECHO_IPV4=$ECHO4
QJ_SB_ECHO_IPV6=$ECHO6
QJ_SB_ECHO_SERVER=$(cat "$SB/echo/impl")
QJ_SB_ECHO_RESOLVERS6=${RESOLVERS6// /,}
QJ_SB_CLIENT_IPV4=$CLIENT4
QJ_SB_CLIENT_IPV6=$CLIENT6
QJ_SB_CA=$SB/ca/ca.crt
QJ_SB_CA_BUNDLE=$SB/ca/bundle.crt
QJ_SB_ROOT=$SB/server/root
QJ_SB_SPOOL_CRON=$SB/server/spool-cron
QJ_SB_SERVER_TMP=$SB/server/tmp
QJ_SB_SERVER_LOG=$SB/server/log
EOF
  mv "$tmp" "$SB/env"
}

# Waits for a file that a starting service writes when it is ready; a busy machine may take a while.
wait_file() {
  local f=$1 what=$2 deadline=$((SECONDS + 60))
  until [ -e "$f" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      die "$what did not start: $(tail -n 20 "$(dirname "$f")"/*log* 2>/dev/null)"
    fi
    nap 0.01
  done
}

cmd_up() {
  local profile=default
  while [ $# -gt 0 ]; do
    case "$1" in
      --profile) profile=${2:-}; shift 2 || die "--profile needs a value" ;;
      --profile=*) profile=${1#--profile=}; shift ;;
      *) die "unknown option '$1'" ;;
    esac
  done
  case "$profile" in default | onlink | no-ipv6) ;; *) die "unknown profile '$profile' (default, no-ipv6, onlink)" ;; esac
  local why
  why=$(why_impossible)
  [ -z "$why" ] || skip "$why"
  [ -x /usr/sbin/cron ] || skip "missing /usr/sbin/cron (run tools/setup.sh); integration tests skipped"

  cmd_down
  check_host_clash
  # From here on a failure (or a kill of this script) must not leave half a sandbox behind.
  # shellcheck disable=SC2154  # rc is set by the trap itself
  trap 'rc=$?; if [ $rc -ne 0 ]; then kill $(jobs -p) 2>/dev/null; wait; cmd_down; fi' EXIT
  trap 'exit 1' INT TERM HUP
  guard_host
  mkdir -p "$SB"
  chmod 755 "$SB"

  local pw
  pw=$(openssl rand -base64 18 | tr -d '/+=' | cut -c1-20)
  add_namespaces
  # The slow parts run side by side: the echo host (python's start-up) as soon as its certificate exists,
  # the links and addresses, the server's files, and the keys (RSA generation). Starting a process is
  # slow on small virtual machines, so each step keeps its number of processes low.
  (make_ca && start_echo) &
  local echo_pid=$!
  setup_network &
  local net_pid=$!
  prepare_server_tree "$pw" &
  local tree_pid=$!
  mkdir -p "$SB/client"
  hosts_file "" >"$SB/client/hosts"
  echo "nameserver 127.0.0.1" >"$SB/client/resolv.conf"
  make_keys
  convert_keys &
  local keys_pid=$!
  wait "$tree_pid" || die "the server's files could not be prepared"
  cat "$SB/keys/id_ed25519.pub" "$SB/keys/id_rsa.pub" "$SB/keys/id_ed25519.pkcs8.pub" \
    >"$SB/server/root/.ssh/authorized_keys"
  wait "$echo_pid" || die "the echo host could not be started"
  cp "$SB/ca/bundle.crt" "$SB/server/etc/ssl/certs/ca-certificates.crt"
  wait "$net_pid" || die "network could not be set up"
  start_server
  apply_profile "$profile"
  wait "$keys_pid" || die "the client keys could not be converted"
  write_env "$pw" "$profile"
  wait_file "$SB/echo/ready" "the echo host"
  wait_file "$SB/server/log/ready" "the server"
  if ! ip netns exec "$NS_SERVER" ss -Hltn "sport = :$SSH_PORT" | grep -q .; then
    die "sshd did not start: $(cat "$SB/server/log/sshd.log" "$SB/server/log/init.log" 2>/dev/null)"
  fi
  trap - EXIT INT TERM HUP
  cat "$SB/env"
}

# ----------------------------------------------------------------------------------------- commands --

require_up() {
  [ "$EUID" -eq 0 ] || skip "the sandbox needs root to create namespaces; integration tests skipped"
  # A sandbox that exists proves that this machine can hold one; only otherwise say why not.
  [ -f "$SB/env" ] && [ -e "/run/netns/$NS_CLIENT" ] && return 0
  local why
  why=$(why_impossible)
  [ -z "$why" ] || skip "$why"
  die "the sandbox is not up (run: $SELF up; in CTest the 'sandbox' fixture does this)"
}

cmd_run() {
  [ $# -gt 0 ] || die "usage: sandbox.sh run CMD..."
  require_up
  # The test gets the sandbox's facts in its environment as well as in the env file.
  set -a
  # shellcheck disable=SC1091
  . "$SB/env"
  set +a
  # 'ip netns exec' gives the command a mount namespace of its own; the private /etc/hosts, resolver file
  # and CA bundle are bound into that one only.
  local mnt_fd net_fd
  exec {mnt_fd}</proc/self/ns/mnt {net_fd}</proc/self/ns/net
  export QJ_SB_HOST_MNT_FD=$mnt_fd QJ_SB_HOST_NET_FD=$net_fd
  # shellcheck disable=SC2016  # the script runs in the client namespace and expands there
  exec ip netns exec "$NS_CLIENT" bash -c '
    mount --bind "$1/client/hosts" /etc/hosts &&
    mount --bind "$1/client/resolv.conf" /etc/resolv.conf &&
    { [ ! -f /etc/ssl/certs/ca-certificates.crt ] ||
      mount --bind "$1/ca/bundle.crt" /etc/ssl/certs/ca-certificates.crt; } || exit 1
    shift
    exec "$@"' qj-sandbox-run "$SB" "$@"
}

cmd_server() {
  [ $# -gt 0 ] || die "usage: sandbox.sh server CMD..."
  require_up
  local pid
  pid=$(server_init_pid) || die "the server is not running"
  exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root \
    LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 TERM=dumb \
    nsenter --target "$pid" --mount --uts --net --pid --root --wd=/root -- "$@"
}

cmd_echo() {
  [ $# -gt 0 ] || die "usage: sandbox.sh echo CMD..."
  require_up
  exec ip netns exec "$NS_ECHO" "$@"
}

cmd_profile() {
  [ $# -eq 1 ] || die "usage: sandbox.sh profile default|no-ipv6|onlink"
  require_up
  apply_profile "$1"
}

# A reboot of the server: every process ends, the network starts afresh (addresses, routes, firewall and
# sysctl settings are gone), /tmp is emptied; the disk stays (/root, the /etc overlay, the cron spool).
# Then init starts sshd and cron again, and cron runs the @reboot lines.
cmd_reboot() {
  require_up
  kill_ns_processes "$NS_SERVER"
  # The link goes first and at once: a deleted namespace takes its devices along only when the kernel gets
  # round to freeing it, and the new link needs the name sv0 free.
  ip -n "$NS_ECHO" link del sv0 2>/dev/null || true
  ip netns del "$NS_SERVER"
  ip netns add "$NS_SERVER"
  link_server
  find "$SB/server/tmp" -mindepth 1 -delete
  rm -f "$SB/server/log/ready"
  start_server
  apply_profile "$(cat "$SB/profile")"
  wait_file "$SB/server/log/ready" "the server"
}

cmd_status() {
  [ -f "$SB/env" ] && [ -e "/run/netns/$NS_CLIENT" ] && server_init_pid >/dev/null
}

# up, down and profile of all sandboxes on the machine take turns: they share the host's guard routes, and
# two runs on one state folder would tear each other's half-built sandbox apart. The lock is never passed on
# to the sandbox's long-running processes.
LOCK_FD=
take_lock() {
  [ "$EUID" -eq 0 ] || return 0
  local file=/run/lock/qj-sandbox.lock
  [ -d /run/lock ] || file=/tmp/qj-sandbox.lock
  exec {LOCK_FD}>>"$file"
  flock -w 600 "$LOCK_FD" || die "another sandbox command holds $file for too long"
}

# A test that runs inside the client (sandbox.sh run) and calls this script again, to reboot the server for
# instance, must not act from the client's namespaces: a namespace that 'ip netns add' created there would
# be named only in the client's mount namespace, and routes would go to the client's network. 'run' leaves
# descriptors of the host's namespaces to its command; this goes back through them.
enter_host_namespaces() {
  local mnt_fd=${QJ_SB_HOST_MNT_FD:-} net_fd=${QJ_SB_HOST_NET_FD:-}
  [ -n "$mnt_fd" ] && [ -n "$net_fd" ] || return 0
  local mnt=/proc/self/fd/$mnt_fd net=/proc/self/fd/$net_fd
  [ -e "$mnt" ] && [ -e "$net" ] || return 0
  if [[ $mnt -ef /proc/self/ns/mnt && $net -ef /proc/self/ns/net ]]; then
    return 0
  fi
  exec nsenter --mount="$mnt" --net="$net" -- "$SELF" "$@"
}

main() {
  [ "${1:-}" = _server_init ] || enter_host_namespaces "$@"
  local cmd=${1:-}
  [ $# -gt 0 ] && shift
  case "$cmd" in
    up)
      take_lock
      cmd_up "$@"
      ;;
    down)
      if [ "$EUID" -ne 0 ]; then
        skip "not root, so there is no sandbox to remove"
      fi
      take_lock
      case "${1:-}" in
        --check) cmd_down_check ;;
        --all) cmd_down_all ;;
        '') cmd_down ;;
        *) die "unknown option '$1'" ;;
      esac
      ;;
    run) cmd_run "$@" ;;
    server) cmd_server "$@" ;;
    echo) cmd_echo "$@" ;;
    profile)
      take_lock
      cmd_profile "$@"
      ;;
    reboot)
      take_lock
      cmd_reboot
      ;;
    status) cmd_status ;;
    _server_init) cmd_server_init ;;
    *)
      sed -n '2,/^set -euo/p' "$SELF" | sed '$d' | sed 's/^# \{0,1\}//' >&2
      exit 2
      ;;
  esac
}

main "$@"
