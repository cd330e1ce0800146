# The command line's proxy test end to end: the real program checks lists against proxies that our own
# daemon serves on the sandbox server, reaching the sandbox's echo host through them.

qj_integration_test(qj_checke2e_itest
  SOURCES tests/checke2e/checke2e_itest.cpp
  TIMEOUT 120)
add_dependencies(qj_checke2e_itest nerko qj_daemon)
target_compile_definitions(qj_checke2e_itest PRIVATE
  QJ_NERKO_BIN="$<TARGET_FILE:nerko>"
  QJ_DAEMON_BIN="$<TARGET_FILE:qj_daemon>")
