# Remote (src/remote/): the job model (qj_jobs); SSH over libssh with our own non-blocking driver (ssh.*),
# private keys including PuTTY files (keys.*), remote commands (exec.*), output cleaning (text.*) and the
# marker protocol (markers.*) (qj_remote); the form checks, installer answers and script command lines
# (spec.*) and the embedded payloads (payload.*) (qj_deploy); and the server operations (ops/): connection
# test, status, address scan, service actions, terminal command, executable upload, deployment and
# management (qj_ops). Their unit, integration and fuzz tests, and the SSH benchmark.

pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)

# ---- libraries ----

# The server commands as the build packed them (scripts.cmake writes the source), with their argument
# quoting; both the markers and the deployment's script runner send them.
add_library(qj_server_shell STATIC src/remote/server_shell.cpp ${QJ_SERVER_SHELL_SOURCE})
target_include_directories(qj_server_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)

add_library(qj_jobs STATIC
  src/remote/job.cpp)
target_include_directories(qj_jobs PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_jobs PUBLIC qj_store Threads::Threads)

add_library(qj_remote STATIC
  src/remote/ssh.cpp
  src/remote/keys.cpp
  src/remote/exec.cpp
  src/remote/text.cpp
  src/remote/markers.cpp)
target_include_directories(qj_remote PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_remote PUBLIC qj_server_shell qj_text qj_jobs qj_store PkgConfig::LIBSSH OpenSSL::Crypto PkgConfig::ARGON2
                      Threads::Threads)

# qj_payload is defined by pack.cmake once every room has been read.
add_library(qj_deploy STATIC
  src/remote/spec.cpp
  src/remote/payload.cpp)
target_include_directories(qj_deploy PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_deploy PUBLIC qj_server_shell qj_text qj_store qj_payload ZLIB::ZLIB OpenSSL::Crypto)

file(GLOB QJ_OPS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/remote/ops/*.cpp)
add_library(qj_ops STATIC ${QJ_OPS_SOURCES})
target_include_directories(qj_ops PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_ops PUBLIC qj_remote qj_deploy qj_jobs qj_store fmt::fmt)

if(NOT QJ_TESTS)
  return()
endif()

# ---- tests ----

qj_unit_test(qj_jobs_test
  SOURCES tests/remote/job_test.cpp
  LIBS qj_jobs)

qj_unit_test(qj_remote_text_test
  SOURCES tests/remote/text_test.cpp tests/remote/markers_test.cpp tests/remote/exec_test.cpp
  LIBS qj_remote)

# Every shell line the program sends to a server, and every file of payload/scripts/commands with the
# POSIX parts of payload/scripts/shared, read by bash -n, sh -n and shellcheck.
qj_unit_test(qj_remote_script_lint_test
  SOURCES tests/remote/script_lint_test.cpp
  LIBS qj_ops)
target_compile_definitions(qj_remote_script_lint_test PRIVATE QJ_SCRIPTS_SOURCE_DIR="${CMAKE_SOURCE_DIR}/payload/scripts")

# The server commands run against stand-in daemons in a folder of the test's own: argument quoting, the
# process rule, the stop and the start.
qj_unit_test(qj_remote_server_shell_test
  SOURCES tests/remote/server_shell_test.cpp
  LIBS qj_server_shell)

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

qj_unit_test(qj_deploy_spec_test
  SOURCES tests/remote/spec_test.cpp
  LIBS qj_deploy)
qj_unit_test(qj_deploy_payload_test
  SOURCES tests/remote/payload_test.cpp
  LIBS qj_deploy qj_pack_core)
# The management answers against the menus of the carried installers (actions stubbed, no server), and
# the programs the installers write out, read by bash -n and shellcheck.
qj_unit_test(qj_deploy_menu_test
  SOURCES tests/remote/menu_test.cpp
  LIBS qj_deploy)

qj_unit_test(qj_ops_text_test
  SOURCES tests/remote/ops/text_test.cpp
  LIBS qj_ops)

# A terminal command cancelled while it runs, against the sandbox server.
qj_integration_test(qj_ops_command_itest
  SOURCES tests/remote/ops/command_itest.cpp
  LIBS qj_ops
  TIMEOUT 300)

# The executable upload, the deployment and the management operation: the upload's text builders, and the
# whole operations against the sandbox server with the built-in scripts and executables.
qj_unit_test(qj_ops_upload_test
  SOURCES tests/remote/ops/upload_text_test.cpp
  LIBS qj_ops)

qj_integration_test(qj_ops_deploy_itest
  SOURCES tests/remote/ops/deploy_itest.cpp
  LIBS qj_ops qj_pack_core
  TIMEOUT 900)

# A dynamically linked executable whose two libraries exist only in this build folder: uploaded as a build
# record with the dynamic flag, it makes the server's loader report both as missing. No build rpath, so the
# server cannot find them here either.
add_library(qj_ops_libmiss_a SHARED tests/remote/ops/libmiss/a.c)
add_library(qj_ops_libmiss_b SHARED tests/remote/ops/libmiss/b.c)
add_executable(qj_ops_needs_libs tests/remote/ops/libmiss/main.c)
target_link_libraries(qj_ops_needs_libs PRIVATE qj_ops_libmiss_a qj_ops_libmiss_b)
set_target_properties(qj_ops_needs_libs PROPERTIES SKIP_BUILD_RPATH TRUE)
add_dependencies(qj_ops_deploy_itest qj_ops_needs_libs)
target_compile_definitions(qj_ops_deploy_itest PRIVATE QJ_NEEDS_LIBS="$<TARGET_FILE:qj_ops_needs_libs>")

# ---- fuzzing ----

qj_fuzz_target(qj_fuzz_ppk SOURCES tests/fuzz/ppk_fuzz.cpp LIBS qj_remote CORPUS tests/fuzz/corpus/ppk)
qj_fuzz_target(qj_fuzz_markers SOURCES tests/fuzz/markers_fuzz.cpp LIBS qj_remote CORPUS tests/fuzz/corpus/markers)
qj_fuzz_target(qj_deploy_fuzz SOURCES tests/fuzz/deploy_fuzz.cpp LIBS qj_deploy CORPUS tests/fuzz/corpus/deploy)

# ---- benchmark (not a test: run bench/ssh/run.sh inside the sandbox) ----

add_executable(qj_bench_ssh bench/ssh/ssh_bench.cpp)
target_link_libraries(qj_bench_ssh PRIVATE qj_remote)
target_include_directories(qj_bench_ssh PRIVATE ${CMAKE_SOURCE_DIR}/tests)
