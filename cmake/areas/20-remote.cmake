# Remote sessions: SSH over libssh with our own non-blocking driver (src/remote/ssh.*), private keys
# including PuTTY files (keys.*), remote commands (exec.*), output cleaning (text.*) and the marker
# protocol (markers.*); their unit, integration and fuzz tests, and the SSH benchmark.

pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)

add_library(qj_remote STATIC
  src/remote/ssh.cpp
  src/remote/keys.cpp
  src/remote/exec.cpp
  src/remote/text.cpp
  src/remote/markers.cpp)
target_include_directories(qj_remote PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_remote PUBLIC qj_text qj_jobs qj_store PkgConfig::LIBSSH OpenSSL::Crypto PkgConfig::ARGON2
                      Threads::Threads)

if(NOT TARGET qj_core)
  add_library(qj_core INTERFACE)
endif()
target_link_libraries(qj_core INTERFACE qj_remote)

# ---- tests ----

qj_unit_test(qj_remote_text_test
  SOURCES tests/remote/text_test.cpp tests/remote/markers_test.cpp tests/remote/exec_test.cpp
  LIBS qj_remote)

# Every shell line the program sends to a server, read by bash -n, sh -n and shellcheck.
qj_unit_test(qj_remote_script_lint_test
  SOURCES tests/remote/script_lint_test.cpp
  LIBS qj_ops)

qj_unit_test(qj_remote_keys_test
  SOURCES tests/remote/keys_test.cpp
  LIBS qj_remote)

# RSA signature choice against libssh's own server on loopback (OpenSSH always announces SHA-2).
qj_unit_test(qj_remote_rsa_sig_test
  SOURCES tests/remote/rsa_sig_test.cpp
  LIBS qj_remote)

qj_integration_test(qj_remote_ssh_itest
  SOURCES tests/remote/ssh_itest.cpp
  LIBS qj_remote
  TIMEOUT 600)

if(COMMAND qj_fuzz_target)
  qj_fuzz_target(qj_fuzz_ppk SOURCES tests/remote/fuzz/ppk_fuzz.cpp LIBS qj_remote
                 CORPUS tests/remote/fuzz/corpus/ppk)
  qj_fuzz_target(qj_fuzz_markers SOURCES tests/remote/fuzz/markers_fuzz.cpp LIBS qj_remote
                 CORPUS tests/remote/fuzz/corpus/markers)
endif()

# ---- benchmark (not a test: run bench/ssh/run.sh inside the sandbox) ----

add_executable(qj_bench_ssh bench/ssh/ssh_bench.cpp)
target_link_libraries(qj_bench_ssh PRIVATE qj_remote)
target_include_directories(qj_bench_ssh PRIVATE ${CMAKE_SOURCE_DIR}/tests)
