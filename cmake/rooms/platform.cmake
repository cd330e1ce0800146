# Platform (src/platform/): data sealing, files, the console, sockets and system services; the window's
# native dialogs and processes (src/platform/gui/) are built with the window library (ui.cmake). Each
# interface has one file per platform: *_posix.cpp here, *_win.cpp in the Windows program
# (cmake/windows.cmake takes every source but the *_posix and *_gtk ones); a file without a suffix is
# shared by both.

# g++ 12 has no <format>; {fmt} (Debian's libfmt-dev) gives the same fmt::format.
find_package(fmt REQUIRED)

add_library(qj_platform STATIC
  src/platform/seal.cpp
  src/platform/seal_posix.cpp
  src/platform/files_posix.cpp
  src/platform/console.cpp
  src/platform/console_posix.cpp
  src/platform/lookup.cpp
  src/platform/random.cpp
  src/platform/socket_posix.cpp
  src/platform/system_posix.cpp)
target_include_directories(qj_platform PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_platform PUBLIC qj_text OpenSSL::Crypto fmt::fmt)

# ---- tests ----

# The Windows sealing layer: cross-built with mingw-w64 and run under wine64 (skipped without wine).
find_program(QJ_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(QJ_MINGW_CXX)
  set(win_exe ${CMAKE_BINARY_DIR}/seal_win_test.exe)
  add_custom_command(
    OUTPUT ${win_exe}
    COMMAND ${QJ_MINGW_CXX} -std=c++23 -O1 -Wall -Wextra -static -I${CMAKE_SOURCE_DIR}/src
            ${CMAKE_SOURCE_DIR}/tests/platform/seal_win_test.cpp ${CMAKE_SOURCE_DIR}/src/platform/seal.cpp
            ${CMAKE_SOURCE_DIR}/src/platform/seal_win.cpp -lcrypt32 -o ${win_exe}
    DEPENDS tests/platform/seal_win_test.cpp src/platform/seal.cpp src/platform/seal_win.cpp src/platform/seal.hpp
    COMMENT "Windows veri koruması katmanı (mingw-w64)"
    VERBATIM)
  add_custom_target(qj_seal_win_test ALL DEPENDS ${win_exe})
  add_test(NAME qj_seal_windows COMMAND ${CMAKE_SOURCE_DIR}/tests/platform/wine_run.sh ${win_exe})
  # COST (about its seconds): a new wine prefix makes it one of the longer tests, started early.
  set_tests_properties(qj_seal_windows PROPERTIES LABELS windows SKIP_RETURN_CODE 77 TIMEOUT 300 COST 10)
endif()
