# The server pages (src/pages/): the server list, the server dialog and the six tabs of a server's page,
# each drawing file with its rules (the long rules of Proxyler and Yönetim in a model file beside it;
# Proxyler's also hold what the tab keeps between frames). They are part of the window library qj_ui
# (ui.cmake), together with the libraries whose checks and parsers the pages use (form checks, status meta,
# proxy lines). Built only with QJ_GUI.

if(NOT QJ_GUI)
  return()
endif()

target_sources(qj_ui PRIVATE
  src/pages/dialogs.cpp
  src/pages/lines.cpp
  src/pages/server_list.cpp
  src/pages/server_page.cpp
  src/pages/unicode.cpp
  src/pages/view.cpp
  src/pages/welcome.cpp
  src/pages/tab_general.cpp
  src/pages/tab_setup.cpp
  src/pages/tab_proxies.cpp
  src/pages/tab_proxies_model.cpp
  src/pages/tab_manage.cpp
  src/pages/tab_manage_model.cpp
  src/pages/tab_logs.cpp
  src/pages/tab_terminal.cpp)
target_link_libraries(qj_ui PUBLIC qj_deploy qj_remote qj_checker)

# ---- tests ----

qj_unit_test(qj_pages_test
  SOURCES tests/pages/logic_test.cpp tests/pages/frame_test.cpp
  LIBS qj_ui)

# The window with prepared pages, for screenshots by hand (tests/pages/shots.sh); not a test.
add_executable(qj_pages_probe tests/pages/pages_probe.cpp)
target_link_libraries(qj_pages_probe PRIVATE qj_ui)

# ---- benchmark ----

# The Proxyler tab with a 100,000-line list and a 100,000-row test table under a real back end
# (bench/ui/pages_bench.cpp, run by bench/ui/run.sh).
add_executable(qj_bench_pages bench/ui/pages_bench.cpp)
target_link_libraries(qj_bench_pages PRIVATE qj_ui)
