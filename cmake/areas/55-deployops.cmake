# The executable upload, the deployment and the management operation (their sources are in
# src/remote/ops/ and belong to qj_ops): the upload's text builders, and the whole operations against the
# sandbox server with the built-in scripts and executables.

qj_unit_test(qj_deployops_upload_test
  SOURCES tests/deployops/upload_text_test.cpp
  LIBS qj_ops)

qj_integration_test(qj_deployops_itest
  SOURCES tests/deployops/deployops_itest.cpp
  LIBS qj_ops qj_pack_core
  TIMEOUT 900)

# A dynamically linked executable whose two libraries exist only in this build folder: uploaded as a build
# record with the dynamic flag, it makes the server's loader report both as missing. No build rpath, so the
# server cannot find them here either.
add_library(qj_deployops_libmiss_a SHARED tests/deployops/libmiss/a.c)
add_library(qj_deployops_libmiss_b SHARED tests/deployops/libmiss/b.c)
add_executable(qj_deployops_needs_libs tests/deployops/libmiss/main.c)
target_link_libraries(qj_deployops_needs_libs PRIVATE qj_deployops_libmiss_a qj_deployops_libmiss_b)
set_target_properties(qj_deployops_needs_libs PROPERTIES SKIP_BUILD_RPATH TRUE)
add_dependencies(qj_deployops_itest qj_deployops_needs_libs)
target_compile_definitions(qj_deployops_itest PRIVATE QJ_NEEDS_LIBS="$<TARGET_FILE:qj_deployops_needs_libs>")

# The same through the real program's command line.
if(TARGET nerko)
  qj_integration_test(qj_deployops_cli_itest
    SOURCES tests/deployops/cli_itest.cpp
    LIBS qj_store
    TIMEOUT 900)
  add_dependencies(qj_deployops_cli_itest nerko)
  target_compile_definitions(qj_deployops_cli_itest PRIVATE QJ_NERKO_BIN="$<TARGET_FILE:nerko>")
endif()
