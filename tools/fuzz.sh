#!/usr/bin/env bash
# Builds every registered fuzz harness (qj_fuzz_target in cmake/) and runs each for a bounded time;
# fails when one crashes. Harnesses are built with clang's libFuzzer where clang can compile them, and
# otherwise with g++, ASan/UBSan and our own mutation driver (tests/fuzz/driver.cpp).
#   QJ_FUZZ_SECONDS   time per harness (default 30)
#   QJ_FUZZ_ENGINE    "libfuzzer" to try clang's libFuzzer first (needs Debian's clang-16 and
#                     libclang-rt-16-dev, which the setup does not install); by default the harnesses of the
#                     sanitizer build (build-asan, which tools/test.sh has just built) run with our driver,
#                     so no further build is needed
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${QJ_FUZZ_SECONDS:-30}
jobs=$(nproc)
"$root/tools/setup.sh" >/dev/null

clang_dir="$root/build-fuzz"
gcc_dir="$root/build-asan"
work="$root/build-fuzz/work"

# libstdc++ 12 offers <expected> only when __cpp_concepts says C++20 concepts, which clang 16 does not
# claim yet although it compiles our use of them; asio 1.22 looks for clang's old coroutine header and
# must be told that co_await is there.
clang_flags="-U__cpp_concepts -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1 -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-builtin-macro-redefined"

targets=()
if [ "${QJ_FUZZ_ENGINE:-driver}" = libfuzzer ] && command -v clang++-16 >/dev/null; then
  if cmake -S "$root" -B "$clang_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQJ_GUI=OFF -DQJ_FUZZ=libfuzzer \
       -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
       -DCMAKE_CXX_FLAGS="$clang_flags" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >"$clang_dir.log" 2>&1; then
    mapfile -t targets < <(cut -f1 "$clang_dir/fuzz-targets.txt" 2>/dev/null)
  else
    echo "clang yapılandırması başarısız (ayrıntı: $clang_dir.log); g++ ile devam"
  fi
fi
if ((${#targets[@]} == 0)); then
  cmake -S "$root" -B "$gcc_dir" -DCMAKE_BUILD_TYPE=Debug -DQJ_GUI=OFF -DQJ_SANITIZE=ON >"$gcc_dir.log" 2>&1 \
    || { echo "yapılandırma başarısız: $gcc_dir.log"; exit 1; }
  mapfile -t targets < <(cut -f1 "$gcc_dir/fuzz-targets.txt" 2>/dev/null)
fi
if ((${#targets[@]} == 0)); then
  echo "kayıtlı fuzz hedefi yok"
  exit 0
fi

# Build each harness: libFuzzer first, the g++ driver when clang cannot build it.
declare -A exe corpus
gcc_ready=0
for t in "${targets[@]}"; do
  if [ -f "$clang_dir/fuzz-targets.txt" ] && cmake --build "$clang_dir" --target "$t" -j"$jobs" >"$clang_dir/$t.build.log" 2>&1; then
    exe[$t]="$clang_dir/$t"
    corpus[$t]=$(awk -F'\t' -v t="$t" '$1==t {print $2}' "$clang_dir/fuzz-targets.txt")
    continue
  fi
  [ -d "$clang_dir" ] && echo "$t: clang ile derlenemedi (ayrıntı: $clang_dir/$t.build.log); g++ sürücüsüyle çalışacak"
  if ((gcc_ready == 0)); then
    cmake -S "$root" -B "$gcc_dir" -DCMAKE_BUILD_TYPE=Debug -DQJ_GUI=OFF -DQJ_SANITIZE=ON >"$gcc_dir.log" 2>&1 \
      || { echo "yapılandırma başarısız: $gcc_dir.log"; exit 1; }
    gcc_ready=1
  fi
  if ! cmake --build "$gcc_dir" --target "$t" -j"$jobs" >"$gcc_dir/$t.build.log" 2>&1; then
    echo "$t: derlenemedi"; tail -20 "$gcc_dir/$t.build.log"; exit 1
  fi
  exe[$t]="$gcc_dir/$t"
  corpus[$t]=$(awk -F'\t' -v t="$t" '$1==t {print $2}' "$gcc_dir/fuzz-targets.txt")
done

# Run them side by side, each for $seconds.
mkdir -p "$work"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/$t/artifacts/")
  (
    cd "$work/$t" &&
    ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0 "${exe[$t]}" "${args[@]}" "$work/$t/corpus" ${corpus[$t]:+"${corpus[$t]}"} >"$work/$t/log" 2>&1
  ) &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$t: tamam ($seconds s)"
  else
    echo "$t: ÇÖKTÜ"; tail -40 "$work/$t/log"; ls "$work/$t/artifacts"
    status=1
  fi
done
exit $status
