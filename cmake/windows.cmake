# The Windows program: nerko.exe, one static GUI-subsystem executable cross-built with mingw-w64 from the
# same src/ as the Linux program, and the unit tests that run under wine. Configured through
# tools/windows.sh, which passes:
#   QJ_WIN_PREFIX      the static libraries and headers built by tools/windows-deps.sh
#   QJ_NATIVE_BUILD    a Linux build folder whose generated/ holds the packed payloads, the server commands
#                      and the built-in files, so that both programs carry the very same bytes

if(NOT QJ_WIN_PREFIX OR NOT EXISTS ${QJ_WIN_PREFIX}/lib/libssh.a)
  message(FATAL_ERROR "QJ_WIN_PREFIX: tools/windows-deps.sh ile derlenmiş kütüphane klasörü gerekli")
endif()
set(QJ_GENERATED ${QJ_NATIVE_BUILD}/generated)
foreach(f qj_payload_data.cpp qj_server_shell.cpp ui_assets.cpp)
  if(NOT EXISTS ${QJ_GENERATED}/${f})
    message(FATAL_ERROR "QJ_NATIVE_BUILD: ${QJ_GENERATED}/${f} yok (önce Linux derlemesi)")
  endif()
endforeach()

find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete> -Wa,-mbig-obj)
add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC FMT_HEADER_ONLY LIBSSH_STATIC VK_NO_PROTOTYPES
                        IMGUI_IMPL_VULKAN_NO_PROTOTYPES _WIN32_WINNT=0x0A00 NOMINMAX)
# Under IOCP, asio runs a select() loop in a thread of its own for the socket waits IOCP cannot do (the SSH
# session's wait for a writable socket); from the first such wait on it lives until the program ends. In
# asio 1.22 that loop passes `true` where it means "no time limit", so every select() returns after one
# microsecond and the thread keeps a processor busy. A copy of that one file with the loop waiting until it
# is woken (as later asio releases do) comes first on the include path.
set(qj_select_reactor_ipp ${QJ_WIN_PREFIX}/include/asio/detail/impl/select_reactor.ipp)
file(READ ${qj_select_reactor_ipp} qj_select_reactor)
string(FIND "${qj_select_reactor}" "    run(true, ops);" qj_busy_loop)
if(qj_busy_loop GREATER_EQUAL 0)
  string(REPLACE "    run(true, ops);" "    run(-1, ops);" qj_select_reactor "${qj_select_reactor}")
  set(qj_asio_fix ${CMAKE_BINARY_DIR}/asio-fix)
  file(WRITE ${qj_asio_fix}/select_reactor.ipp.new "${qj_select_reactor}")
  configure_file(${qj_asio_fix}/select_reactor.ipp.new ${qj_asio_fix}/asio/detail/impl/select_reactor.ipp COPYONLY)
  include_directories(BEFORE ${qj_asio_fix})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qj_select_reactor_ipp})
elseif(NOT qj_select_reactor MATCHES "run\\(-1, ops\\);")
  message(FATAL_ERROR "${qj_select_reactor_ipp}: asio'nun select döngüsü tanınmadı")
endif()
include_directories(${CMAKE_SOURCE_DIR}/src ${QJ_WIN_PREFIX}/include ${QJ_WIN_PREFIX}/include/imgui
                    ${QJ_WIN_PREFIX}/include/stb)
add_link_options(-static -static-libgcc -static-libstdc++)

set(QJ_WIN_SYSTEM_LIBS opengl32 gdi32 comdlg32 ole32 shell32 uuid iphlpapi mswsock ws2_32 crypt32 bcrypt user32
    advapi32 kernel32)
add_library(qj_win_thirdparty INTERFACE)
target_link_libraries(qj_win_thirdparty INTERFACE
  ${QJ_WIN_PREFIX}/lib/libimgui.a ${QJ_WIN_PREFIX}/lib/libglfw3.a ${QJ_WIN_PREFIX}/lib/libssh.a
  ${QJ_WIN_PREFIX}/lib/libcrypto.a /usr/x86_64-w64-mingw32/lib/libz.a ${QJ_WIN_PREFIX}/lib/libargon2.a
  ${QJ_WIN_SYSTEM_LIBS} Threads::Threads)

# ---- the program: every source under src/, with the Windows platform layers instead of the Linux ones ----
file(GLOB_RECURSE qj_win_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER qj_win_sources EXCLUDE REGEX "_(gtk|posix)\\.cpp$")
list(FILTER qj_win_sources EXCLUDE REGEX "/src/app/main\\.cpp$")
set(qj_stb ${CMAKE_BINARY_DIR}/generated/stb_image_impl.c)
file(CONFIGURE OUTPUT ${qj_stb} CONTENT "#define STB_IMAGE_IMPLEMENTATION\n#include <stb_image.h>\n")
add_library(qj_win STATIC ${qj_win_sources} ${QJ_GENERATED}/qj_payload_data.cpp ${QJ_GENERATED}/qj_server_shell.cpp
            ${QJ_GENERATED}/ui_assets.cpp ${qj_stb})
target_link_libraries(qj_win PUBLIC qj_win_thirdparty)

# The icon (Explorer and the taskbar take it from here; GLFW gives it to the window class by this name)
# and the version, both from the sources: the PNG is stored as it is inside a one-image .ico.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/app/topbar.hpp qj_version_line REGEX "kVersionText = \"v[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" QJ_VERSION "${qj_version_line}")
string(REPLACE "." "," QJ_VERSION_COMMAS "${QJ_VERSION},0")
set(qj_ico ${CMAKE_BINARY_DIR}/generated/nerko.ico)
add_custom_command(OUTPUT ${qj_ico}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/png_to_ico.py ${CMAKE_SOURCE_DIR}/assets/icon.png ${qj_ico}
  DEPENDS ${CMAKE_SOURCE_DIR}/assets/icon.png ${CMAKE_SOURCE_DIR}/tools/png_to_ico.py
  VERBATIM)
set(qj_rc ${CMAKE_BINARY_DIR}/generated/nerko.rc)
file(CONFIGURE OUTPUT ${qj_rc} CONTENT [[
#include <winver.h>
GLFW_ICON ICON "@qj_ico@"
1 24 "@CMAKE_BINARY_DIR@/generated/nerko.manifest"
VS_VERSION_INFO VERSIONINFO
FILEVERSION @QJ_VERSION_COMMAS@
PRODUCTVERSION @QJ_VERSION_COMMAS@
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "041F04B0"
    BEGIN
      VALUE "CompanyName", "NERKO"
      VALUE "FileDescription", "NERKO Rizur Azedaziz"
      VALUE "FileVersion", "@QJ_VERSION@"
      VALUE "InternalName", "nerko"
      VALUE "OriginalFilename", "nerko.exe"
      VALUE "ProductName", "NERKO Rizur Azedaziz"
      VALUE "ProductVersion", "@QJ_VERSION@"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x041F, 1200
  END
END
]] @ONLY)
# Narrow texts (paths, environment) in the C runtime use UTF-8 where Windows supports it; the program's
# own file, environment and argument calls go through the wide functions anyway.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/nerko.manifest CONTENT [[
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="NERKO.RizurAzedaziz" version="@QJ_VERSION@.0"/>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
    </windowsSettings>
  </application>
</assembly>
]] @ONLY)
set_source_files_properties(${qj_rc} PROPERTIES OBJECT_DEPENDS
  "${qj_ico};${CMAKE_BINARY_DIR}/generated/nerko.manifest")

add_executable(nerko WIN32 ${CMAKE_SOURCE_DIR}/src/app/main.cpp ${qj_rc})
target_compile_definitions(nerko PRIVATE QJ_HAVE_WINDOW)
target_link_libraries(nerko PRIVATE qj_win)
set_target_properties(nerko PROPERTIES OUTPUT_NAME nerko)
target_link_options(nerko PRIVATE -s)

if(NOT QJ_TESTS)
  return()
endif()

# ---- unit tests, run under wine (tests/platform/wine_run.sh: a prefix of their own) ----
enable_testing()
add_library(qj_win_gtest INTERFACE)
target_link_libraries(qj_win_gtest INTERFACE ${QJ_WIN_PREFIX}/lib/libgmock.a ${QJ_WIN_PREFIX}/lib/libgtest.a)

# qj_win_test(NAME [OWN_MAIN] SOURCES src...)
function(qj_win_test name)
  cmake_parse_arguments(T "OWN_MAIN" "" "SOURCES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${QJ_WIN_PREFIX}/lib/libgtest_main.a)
  endif()
  target_link_libraries(${name} PRIVATE qj_win qj_win_gtest)
  add_test(NAME windows.${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/platform/wine_run.sh $<TARGET_FILE:${name}>)
  # COST (about its seconds, mostly the new wine prefix) starts these before the short tests.
  set_tests_properties(windows.${name} PROPERTIES LABELS "unit;windows" SKIP_RETURN_CODE 77 TIMEOUT 600 COST 15)
endfunction()

set(T ${CMAKE_SOURCE_DIR}/tests)
qj_win_test(qj_text_test SOURCES ${T}/text/utf8_test.cpp ${T}/text/space_test.cpp ${T}/text/base64_test.cpp
            ${T}/text/ip_test.cpp ${T}/text/number_test.cpp ${T}/text/quote_test.cpp ${T}/text/args_test.cpp)
qj_win_test(qj_store_test SOURCES ${T}/store/json_test.cpp ${T}/store/records_test.cpp ${T}/store/datafile_test.cpp)
qj_win_test(qj_jobs_test SOURCES ${T}/remote/job_test.cpp)
qj_win_test(qj_remote_text_test SOURCES ${T}/remote/text_test.cpp ${T}/remote/markers_test.cpp
            ${T}/remote/exec_test.cpp)
qj_win_test(qj_deploy_spec_test SOURCES ${T}/remote/spec_test.cpp)
qj_win_test(checker_parse_test SOURCES ${T}/checker/parse_test.cpp)
qj_win_test(qj_process_win_test OWN_MAIN SOURCES ${T}/platform/process_win_test.cpp)
