# The proxy daemon installed on the servers as bin/3proxy (payload/daemon), its tests, fuzz harnesses and
# benchmark tools. It shares no code with the desktop program.
#
# What the payload packer (pack.cmake) embeds:
#   QJ_DAEMON_VERSION  version text (payload/daemon/VERSION, the one place it is kept)
#   QJ_DAEMON_X86_64   static x86_64 executable, built by the target qj_daemon_builds
#   QJ_DAEMON_AARCH64  static aarch64 executable (empty when no aarch64 cross compiler is installed)

set(QJD_DIR ${CMAKE_SOURCE_DIR}/payload/daemon)
file(STRINGS ${QJD_DIR}/VERSION qjd_version LIMIT_COUNT 1)
string(STRIP "${qjd_version}" qjd_version)
set(QJ_DAEMON_VERSION "${qjd_version}" CACHE INTERNAL "Version of the proxy daemon")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QJD_DIR}/VERSION)

# Pure text work (configuration, HTTP, SOCKS5, DNS messages, log lines): tested and fuzzed on its own.
set(QJD_CORE_SOURCES
  ${QJD_DIR}/src/netaddr.cpp
  ${QJD_DIR}/src/addrpolicy.cpp
  ${QJD_DIR}/src/limits.cpp
  ${QJD_DIR}/src/config.cpp
  ${QJD_DIR}/src/http.cpp
  ${QJD_DIR}/src/socks.cpp
  ${QJD_DIR}/src/dns.cpp
  ${QJD_DIR}/src/logger.cpp
  ${QJD_DIR}/src/users.cpp
  ${QJD_DIR}/src/share.cpp)
set(QJD_IO_SOURCES
  ${QJD_DIR}/src/loop.cpp
  ${QJD_DIR}/src/resolver.cpp
  ${QJD_DIR}/src/hostaddrs.cpp
  ${QJD_DIR}/src/server.cpp
  ${QJD_DIR}/src/connection.cpp
  ${QJD_DIR}/src/http_forward.cpp
  ${QJD_DIR}/src/socks_handshake.cpp
  ${QJD_DIR}/src/target_connect.cpp
  ${QJD_DIR}/src/tunnel.cpp
  ${QJD_DIR}/src/relay.cpp
  ${QJD_DIR}/src/main.cpp)
file(GLOB QJD_HEADERS CONFIGURE_DEPENDS ${QJD_DIR}/src/*.hpp)

add_library(qj_daemon_core STATIC ${QJD_CORE_SOURCES})
target_include_directories(qj_daemon_core PUBLIC ${QJD_DIR}/src)
target_compile_features(qj_daemon_core PUBLIC cxx_std_23)

# Host build with the build's own flags (sanitizers included): what the tests run.
add_executable(qj_daemon ${QJD_IO_SOURCES})
target_link_libraries(qj_daemon PRIVATE qj_daemon_core Threads::Threads)
target_compile_definitions(qj_daemon PRIVATE QJD_VERSION="${QJ_DAEMON_VERSION}")
set_target_properties(qj_daemon PROPERTIES OUTPUT_NAME 3proxy
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/payload/host)

# ---- static payload builds ----
# Compiled by direct compiler calls with their own flags, so that the build's sanitizer and debug flags
# never reach the shipped executables (static linking and sanitizers do not mix). The file prefix map
# keeps build folders out of the bytes, so the same source gives the same digest on every machine.
set(QJD_STATIC_FLAGS -std=c++23 -O2 -static -s -pthread -Wall -Wextra
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -DQJD_VERSION="${QJ_DAEMON_VERSION}" -I${QJD_DIR}/src)
# As those flags are the same in every build folder, a second folder (the sanitizer build) can take the
# executables of a first one instead of compiling them again.
set(QJ_DAEMON_STATIC_FROM "" CACHE PATH
    "A build folder of this source tree whose static daemon builds (payload/3proxy-*) this one copies")
find_program(QJD_GXX_X86_64 NAMES x86_64-linux-gnu-g++ g++)
find_program(QJD_GXX_AARCH64 NAMES aarch64-linux-gnu-g++)
set(qjd_outputs)
foreach(arch x86_64 aarch64)
  string(TOUPPER ${arch} ARCH)
  set(out ${CMAKE_BINARY_DIR}/payload/3proxy-${arch})
  set(from ${QJ_DAEMON_STATIC_FROM}/payload/3proxy-${arch})
  if(QJ_DAEMON_STATIC_FROM AND EXISTS ${from})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/payload
      COMMAND ${CMAKE_COMMAND} -E copy ${from} ${out}
      DEPENDS ${from}
      COMMENT "3proxy (${arch}, static, from ${QJ_DAEMON_STATIC_FROM})"
      VERBATIM)
    set(QJ_DAEMON_${ARCH} ${out} CACHE INTERNAL "Static proxy daemon for ${arch}")
    list(APPEND qjd_outputs ${out})
  elseif(QJD_GXX_${ARCH})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/payload
      COMMAND ${QJD_GXX_${ARCH}} ${QJD_STATIC_FLAGS} ${QJD_CORE_SOURCES} ${QJD_IO_SOURCES} -o ${out}
      DEPENDS ${QJD_CORE_SOURCES} ${QJD_IO_SOURCES} ${QJD_HEADERS} ${QJD_DIR}/VERSION
      COMMENT "3proxy (${arch}, static)"
      VERBATIM)
    set(QJ_DAEMON_${ARCH} ${out} CACHE INTERNAL "Static proxy daemon for ${arch}")
    list(APPEND qjd_outputs ${out})
  else()
    message(WARNING "qj_daemon: no C++ compiler for ${arch}; tools/setup.sh installs g++-${arch}-linux-gnu")
    set(QJ_DAEMON_${ARCH} "" CACHE INTERNAL "Static proxy daemon for ${arch}")
  endif()
endforeach()
add_custom_target(qj_daemon_builds ALL DEPENDS ${qjd_outputs})

# ---- tests ----
find_program(QJD_CURL curl)
find_program(QJD_QEMU_AARCH64 qemu-aarch64-static)

qj_unit_test(qj_daemon_parsers_test
  SOURCES tests/daemon/parsers_test.cpp tests/daemon/policy_test.cpp
  LIBS qj_daemon_core)

# The daemon from the outside: real sockets, real curl, the host build (and the static builds).
add_executable(qj_daemon_test
  tests/daemon/harness.cpp
  tests/daemon/conformance_test.cpp
  tests/daemon/fairness_test.cpp
  tests/daemon/lifecycle_test.cpp
  tests/daemon/payload_test.cpp)
target_include_directories(qj_daemon_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(qj_daemon_test PRIVATE qj_daemon_core Threads::Threads GTest::gtest GTest::gtest_main)
target_compile_definitions(qj_daemon_test PRIVATE
  QJD_DAEMON="$<TARGET_FILE:qj_daemon>"
  QJD_STATIC_X86_64="${QJ_DAEMON_X86_64}"
  QJD_STATIC_AARCH64="${QJ_DAEMON_AARCH64}"
  QJD_QEMU="${QJD_QEMU_AARCH64}"
  QJD_CURL="${QJD_CURL}"
  QJD_VERSION="${QJ_DAEMON_VERSION}")
add_dependencies(qj_daemon_test qj_daemon qj_daemon_builds)
gtest_discover_tests(qj_daemon_test TEST_PREFIX "daemon." PROPERTIES LABELS "unit;daemon" TIMEOUT 120
                     DISCOVERY_TIMEOUT 60)

# The daemon under attack on the sandbox server: its own services, a network behind it, floods of bad
# requests and idle connections from the client, the echo host as another user meanwhile.
qj_integration_test(qj_daemon_attack_itest
  SOURCES tests/daemon/attack_itest.cpp tests/daemon/harness.cpp
  LIBS qj_ops Threads::Threads
  TIMEOUT 300)
add_dependencies(qj_daemon_attack_itest qj_daemon)
target_compile_definitions(qj_daemon_attack_itest PRIVATE
  QJ_DAEMON_BIN="$<TARGET_FILE:qj_daemon>"
  QJD_DAEMON="$<TARGET_FILE:qj_daemon>"
  QJD_CURL="${QJD_CURL}")

# ---- fuzzing ----
foreach(kind config http socks dns)
  qj_fuzz_target(qj_daemon_fuzz_${kind} SOURCES tests/fuzz/daemon_${kind}_fuzz.cpp LIBS qj_daemon_core
                 CORPUS tests/fuzz/corpus/daemon_${kind})
endforeach()

# ---- benchmark tools (bench/daemon/run.sh drives them) ----
add_executable(qj_daemon_bench_tool bench/daemon/bench_tool.cpp)
target_link_libraries(qj_daemon_bench_tool PRIVATE Threads::Threads)
set_target_properties(qj_daemon_bench_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
