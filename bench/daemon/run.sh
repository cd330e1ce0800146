#!/usr/bin/env bash
# Benchmarks of the proxy daemon on loopback. Builds nothing: pass the build folder that holds
# payload/3proxy-x86_64 (or payload/host/3proxy) and bench/qj_daemon_bench_tool.
#
#   bench/daemon/run.sh BUILD_DIR [services|tunnels|all]
#
# Figures: 60,000 services from one configuration (time until all listen, memory per service over all
# processes, reload time) and 1,000 and 10,000 open tunnels (memory per tunnel, relay throughput against a
# direct transfer in the same run, daemon CPU per GiB). Everything listens on 127.x addresses below port
# 32768, so the kernel's ephemeral ports never collide with a service.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [services|tunnels|all]}
what=${2:-all}
daemon="$build/payload/3proxy-x86_64"
[ -x "$daemon" ] || daemon="$build/payload/host/3proxy"
tool="$build/bench/qj_daemon_bench_tool"
[ -x "$daemon" ] && [ -x "$tool" ] || { echo "build the targets qj_daemon_builds and qj_daemon_bench_tool first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "daemon: $("$daemon" -v), open-file limit $(ulimit -Hn), $(nproc) CPUs"
if [ "$what" = all ] || [ "$what" = services ]; then
  timeout 300 "$tool" services "$daemon" 60000 "$work"
fi
if [ "$what" = all ] || [ "$what" = tunnels ]; then
  timeout 300 "$tool" tunnels "$daemon" 1000 "$work"
  timeout 300 "$tool" tunnels "$daemon" 10000 "$work"
fi
