#!/usr/bin/env bash
# The static 64-bit Windows libraries nerko.exe is built from, cross-built with mingw-w64 (posix) from
# Debian's source packages: OpenSSL 3.0, libssh 0.10 (OpenSSL back end), GLFW 3.3, Dear ImGui 1.86, the
# argon2 reference code (shipped inside cryptsetup's source), GoogleTest for the cross-built unit tests,
# and the header-only pieces (asio, {fmt}, the Vulkan headers, stb_image) copied from the system.
#
# They land in a cache folder outside the clone, one subfolder per key: the source versions fetched, the
# mingw-w64 and header package versions and a hash of this recipe. A subfolder is filled in a temporary
# folder and renamed into place, so a half-built one is never used. Prints the ready folder on its last
# line of output.
#
#   QJ_WINDOWS_CACHE  the cache folder (default: $XDG_CACHE_HOME/nerko-windows or ~/.cache/nerko-windows)
#   QJ_JOBS           parallel compile jobs (default: all processors)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${QJ_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nerko-windows}
jobs=${QJ_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
release=bookworm
packages="openssl libssh glfw3 imgui cryptsetup"

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# ---- a private apt state for source packages: the system's apt configuration stays untouched ----
apt_dir=$cache/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$apt_dir/sources.list.d/src.sources"
fi
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list.d/src.list"
fi
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o Dir::Etc::Preferences=/dev/null -o "Dir::Etc::PreferencesParts=$apt_dir/none")
# An index fetched earlier still names what to build when the mirror cannot be reached.
if ! apt-get "${apt_opts[@]}" -qq update >/dev/null 2>&1; then
  compgen -G "$apt_dir/lists/*Sources*" >/dev/null || { echo "windows-deps: kaynak paket dizini alınamadı" >&2; exit 1; }
  echo "windows-deps: kaynak paket dizini yenilenemedi, önceki dizin kullanılıyor" >&2
fi

# The .dsc names carry the versions apt will fetch.
versions=""
for p in $packages; do
  dsc=$(apt-get "${apt_opts[@]}" source --print-uris "$p/$release" 2>/dev/null | grep -o "'[^']*\.dsc'" | head -1 |
        tr -d "'" | sed 's|.*/||')
  [ -n "$dsc" ] || { echo "windows-deps: $p kaynak paketi bulunamadı" >&2; exit 1; }
  versions+="$dsc "
done
tools=$(dpkg-query -W -f '${Package}=${Version} ' g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
        mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 libz-mingw-w64-dev libasio-dev libfmt-dev libvulkan-dev \
        libstb-dev googletest 2>/dev/null)
recipe=$(cat "$root/tools/windows-deps.sh" "$root/cmake/mingw-w64.cmake" | sha256sum | cut -c1-16)
key=$(printf '%s\n%s\n%s\n' "$versions" "$tools" "$recipe" | sha256sum | cut -c1-16)
prefix=$cache/deps-$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

echo "windows-deps: derleniyor ($versions)" >&2
work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage$prefix
mkdir -p "$stage/include" "$stage/lib"

cd "$work"
mkdir src
# shellcheck disable=SC2046  # one word per package
(cd src && apt-get "${apt_opts[@]}" -qq source $(for p in $packages; do printf '%s/%s ' "$p" "$release"; done) \
   >"$work/fetch.log" 2>&1) || { cat "$work/fetch.log" >&2; exit 1; }
srcdir() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }

cc=$host-gcc-posix
cxx=$host-g++-posix
toolchain=$root/cmake/mingw-w64.cmake
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQJ_WIN_PREFIX="$stage" -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)

# ---- OpenSSL 3.0 ----
# The folders compiled in (configuration, engines, modules) are read on Windows at run time: they are
# OpenSSL's usual Windows folders, which only administrators can write. (Configure would take them as
# relative to the prefix, which is a Linux path, so they are given to make.)
# (Every step is one && chain: the shell's -e has no effect inside a command followed by ||.)
(
  cd "$(srcdir openssl)" &&
  CC=$cc CXX=$cxx AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
    ./Configure mingw64 no-shared no-tests no-module --prefix="$prefix" --libdir=lib &&
  make -j"$jobs" build_libs "OPENSSLDIR=C:/Program Files/Common Files/SSL" \
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3" "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules" &&
  make DESTDIR="$work/stage" install_dev
) >"$work/openssl.log" 2>&1 || { tail -40 "$work/openssl.log" >&2; exit 1; }

# ---- zlib: the static archive only (the import library would need zlib1.dll) ----
zlib_args=("-DZLIB_INCLUDE_DIR=/usr/$host/include" "-DZLIB_LIBRARY=/usr/$host/lib/libz.a")

# ---- libssh 0.10 with the OpenSSL back end ----
(
  s=$(srcdir libssh)
  cmake -S "$s" -B "$work/b-libssh" "${cmake_common[@]}" "${zlib_args[@]}" \
    -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=TRUE \
    -DWITH_GCRYPT=OFF -DWITH_MBEDTLS=OFF -DWITH_ZLIB=ON -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF \
    -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_GSSAPI=OFF -DWITH_SFTP=OFF -DWITH_PCAP=OFF \
    -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF -DWITH_ABI_BREAK=OFF &&
  # Without these the feature checks failed and the library quietly lacks ed25519 and chacha20.
  grep -q "#define HAVE_OPENSSL_ED25519 1" "$work/b-libssh/config.h" &&
  grep -q "#define HAVE_OPENSSL_EVP_CHACHA20 1" "$work/b-libssh/config.h" &&
  grep -q "#define HAVE_LIBCRYPTO 1" "$work/b-libssh/config.h" &&
  cmake --build "$work/b-libssh" -j"$jobs" &&
  DESTDIR="$work/stage" cmake --install "$work/b-libssh"
) >"$work/libssh.log" 2>&1 || { tail -40 "$work/libssh.log" >&2; exit 1; }

# ---- GLFW 3.3 (loads opengl32.dll and vulkan-1.dll at run time) ----
(
  cmake -S "$(srcdir glfw3)" -B "$work/b-glfw" "${cmake_common[@]}" -DGLFW_BUILD_EXAMPLES=OFF \
    -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF -DGLFW_INSTALL=ON &&
  cmake --build "$work/b-glfw" -j"$jobs" &&
  DESTDIR="$work/stage" cmake --install "$work/b-glfw"
) >"$work/glfw.log" 2>&1 || { tail -40 "$work/glfw.log" >&2; exit 1; }

# ---- header-only pieces, kept apart from the system's headers ----
cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/fmt /usr/include/vulkan /usr/include/vk_video \
  "$stage/include/"
mkdir -p "$stage/include/stb"
cp /usr/include/stb/stb_image.h "$stage/include/stb/"

# ---- compiled by hand: Dear ImGui with its GLFW, OpenGL 3 and Vulkan back ends, and argon2 ----
compile_lib() {  # name flags... -- sources...
  local name=$1; shift
  local flags=()
  while [ "$1" != "--" ]; do flags+=("$1"); shift; done
  shift
  local objs=() pids=() f o i=0
  mkdir -p "$work/o-$name"
  for f in "$@"; do
    o=$work/o-$name/$i.o
    i=$((i + 1))
    case $f in *.c) c=$cc ;; *) c="$cxx -std=c++17" ;; esac
    $c -O2 "${flags[@]}" -c "$f" -o "$o" &
    pids+=($!)
    objs+=("$o")
    if [ ${#pids[@]} -ge "$jobs" ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  done
  for p in "${pids[@]}"; do wait "$p"; done
  $host-ar rcs "$stage/lib/lib$name.a" "${objs[@]}"
}

im=$(srcdir imgui)
mkdir -p "$stage/include/imgui/backends"
cp "$im"/imgui.h "$im"/imconfig.h "$im"/imgui_internal.h "$im"/imstb_*.h "$im"/misc/cpp/imgui_stdlib.h \
  "$stage/include/imgui/"
cp "$im"/backends/imgui_impl_glfw.h "$im"/backends/imgui_impl_opengl3.h "$im"/backends/imgui_impl_opengl3_loader.h \
  "$im"/backends/imgui_impl_vulkan.h "$stage/include/imgui/backends/"
compile_lib imgui -I"$im" -I"$stage/include" -DVK_NO_PROTOTYPES -DIMGUI_IMPL_VULKAN_NO_PROTOTYPES -- \
  "$im"/imgui.cpp "$im"/imgui_draw.cpp "$im"/imgui_tables.cpp "$im"/imgui_widgets.cpp "$im"/imgui_demo.cpp \
  "$im"/misc/cpp/imgui_stdlib.cpp "$im"/backends/imgui_impl_glfw.cpp "$im"/backends/imgui_impl_opengl3.cpp \
  "$im"/backends/imgui_impl_vulkan.cpp

a2=$(srcdir cryptsetup)/lib/crypto_backend/argon2
cp "$a2"/argon2.h "$stage/include/"
compile_lib argon2 -I"$a2" -- "$a2"/argon2.c "$a2"/core.c "$a2"/encoding.c "$a2"/ref.c "$a2"/thread.c \
  "$a2"/blake2/blake2b.c

# ---- GoogleTest for the unit tests that run under wine ----
(
  cmake -S /usr/src/googletest -B "$work/b-gtest" "${cmake_common[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON &&
  cmake --build "$work/b-gtest" -j"$jobs" &&
  DESTDIR="$work/stage" cmake --install "$work/b-gtest"
) >"$work/gtest.log" 2>&1 || { tail -40 "$work/gtest.log" >&2; exit 1; }

printf '%s\n%s\n%s\n' "$versions" "$tools" "$recipe" >"$stage/.complete"
if ! mv -T "$stage" "$prefix" 2>/dev/null; then
  # Another run finished the same key first: use its folder.
  [ -f "$prefix/.complete" ] || { echo "windows-deps: $prefix yerine konamadı" >&2; exit 1; }
fi
echo "$prefix"
