#!/usr/bin/env bash
# Benchmarks of the proxy daemon on loopback, with the configuration the installer scripts write (one user
# and its own deny/allow rules per proxy), side by side in the same run with Debian's microsocks (SOCKS5)
# and tinyproxy (HTTP) (tools/deps/bench.list). Builds nothing: pass the build folder that holds
# payload/3proxy-x86_64 (or payload/host/3proxy) and bench/qj_daemon_bench_tool.
#
#   bench/daemon/run.sh BUILD_DIR [services|relay|all] [ROUNDS]
#
# services: 1,000, 10,000 and 60,000 services (the most a set can have is about 55,500): time until all
#           listen, memory per service over all processes (also the highest while reloads run), reload
#           times; medians over ROUNDS rounds; one microsocks and one tinyproxy instance for the memory of
#           one service each.
# relay:    1,000 and 10,000 services, 1,000 tunnels: memory per open tunnel, throughput through one tunnel
#           and through 1,000 busy tunnels against a direct transfer measured next to it, proxy CPU seconds
#           per GiB, new connections per second; medians over ROUNDS rounds (default 3).
# The relay figures are taken over the middle of each transfer (20% to 80% of its bytes at the sink). The
# proxies run on CPUs of their own, the clients and the sink on the others (the upper half of the CPUs, at
# most 4, for the proxies; QJ_BENCH_PROXY_CPUS and QJ_BENCH_LOAD_CPUS, e.g. "4-7" and "0-3", choose), and
# everything the benchmark starts runs at niceness QJ_BENCH_NICE (-20 unless set), its sessions too: on a
# machine that others share the kernel otherwise gives each session an equal part of the CPUs, whatever
# the number of threads. Each block says which cores every side used and what that allows.
# QJ_BENCH_OURS_ONLY=1 leaves out microsocks and tinyproxy.
# The load of the machine is printed with every block: prefer the ratios, which are measured side by side.
# Everything listens on 127.x addresses below port 32768, so the kernel's ephemeral ports never collide
# with a service.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [services|relay|all] [ROUNDS]}
what=${2:-all}
rounds=${3:-3}
daemon="$build/payload/3proxy-x86_64"
[ -x "$daemon" ] || daemon="$build/payload/host/3proxy"
tool="$build/bench/qj_daemon_bench_tool"
# shellcheck disable=SC2015  # the middle part is only a test
[ -x "$daemon" ] && [ -x "$tool" ] || { echo "build the targets qj_daemon_builds and qj_daemon_bench_tool first" >&2; exit 1; }
# shellcheck disable=SC2015  # the middle part is only a test
command -v microsocks >/dev/null && command -v tinyproxy >/dev/null ||
  { echo "microsocks and tinyproxy are missing: run tools/setup.sh" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "daemon: $("$daemon" -v), open-file limit $(ulimit -Hn), $(nproc) CPUs"
if [ "$what" = all ] || [ "$what" = services ]; then
  for n in 1000 10000 60000; do
    timeout 900 "$tool" services "$daemon" "$n" "$work" "$rounds"
  done
fi
if [ "$what" = all ] || [ "$what" = relay ]; then
  for n in 1000 10000; do
    timeout 900 "$tool" relay "$daemon" "$n" 1000 "$rounds" "$work"
  done
fi
