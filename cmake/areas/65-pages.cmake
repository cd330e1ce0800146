# The server pages (src/pages): the server list, the server dialog and the six tabs of a server's page,
# each drawing file with the model file of its rules beside it. They are part of the window library
# qj_ui; the tabs join it here, together with the libraries whose checks and parsers the pages use (form
# checks, status meta, proxy lines).

if(NOT QJ_GUI OR NOT TARGET qj_ui)
  return()
endif()

target_sources(qj_ui PRIVATE
  src/pages/tab_general.cpp
  src/pages/tab_setup.cpp
  src/pages/tab_setup_model.cpp
  src/pages/tab_proxies.cpp
  src/pages/tab_proxies_model.cpp
  src/pages/tab_manage.cpp
  src/pages/tab_manage_model.cpp
  src/pages/tab_logs.cpp
  src/pages/tab_logs_model.cpp
  src/pages/tab_terminal.cpp
  src/pages/tab_terminal_model.cpp)
target_link_libraries(qj_ui PUBLIC qj_deploy qj_remote qj_checker)

# ---- tests ----

qj_unit_test(qj_pages_test
  SOURCES tests/pages/logic_test.cpp tests/pages/frame_test.cpp
  LIBS qj_ui)

# The window with prepared pages, for screenshots by hand (tests/pages/shots.sh); not a test.
add_executable(qj_pages_probe tests/pages/pages_probe.cpp)
target_link_libraries(qj_pages_probe PRIVATE qj_ui)
