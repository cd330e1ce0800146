# The window: Dear ImGui on GLFW with the Vulkan and OpenGL 3 back ends, GTK 3 for the native dialogs, the
# window shell (src/app without main and the command line), the server pages (src/pages), the widget kit
# and style both draw with (src/ui) and the built-in fonts and icon. Built only with QJ_GUI.

if(NOT QJ_GUI)
  return()
endif()

pkg_check_modules(QJ_GUI_DEPS REQUIRED IMPORTED_TARGET imgui glfw3 vulkan gtk+-3.0)
find_package(OpenGL REQUIRED)

# ---- built-in files: the three fonts and the icon become byte arrays ----

set(QJ_UI_ASSET_FILES
  ${CMAKE_SOURCE_DIR}/assets/fonts/Onest-Regular.ttf
  ${CMAKE_SOURCE_DIR}/assets/fonts/Onest-SemiBold.ttf
  ${CMAKE_SOURCE_DIR}/assets/fonts/DejaVuSansMono.ttf
  ${CMAKE_SOURCE_DIR}/assets/icon.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QJ_UI_ASSET_FILES})

function(qj_ui_embed out symbol path)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out} "${${out}}extern const unsigned char ${symbol}[] = {${bytes}};\nextern const std::size_t ${symbol}Size = ${size};\n" PARENT_SCOPE)
endfunction()

set(QJ_UI_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
set(qj_ui_assets_text "// Generated from assets/ by cmake/areas/60-ui.cmake.\n#include <cstddef>\n#include \"ui/assets.hpp\"\nnamespace qj {\n")
qj_ui_embed(qj_ui_assets_text kOnestRegular ${CMAKE_SOURCE_DIR}/assets/fonts/Onest-Regular.ttf)
qj_ui_embed(qj_ui_assets_text kOnestSemiBold ${CMAKE_SOURCE_DIR}/assets/fonts/Onest-SemiBold.ttf)
qj_ui_embed(qj_ui_assets_text kDejaVuSansMono ${CMAKE_SOURCE_DIR}/assets/fonts/DejaVuSansMono.ttf)
qj_ui_embed(qj_ui_assets_text kWindowIcon ${CMAKE_SOURCE_DIR}/assets/icon.png)
string(APPEND qj_ui_assets_text "}  // namespace qj\n")
file(CONFIGURE OUTPUT ${QJ_UI_ASSETS_CPP} CONTENT "${qj_ui_assets_text}" @ONLY)

# ---- library ----

add_library(qj_ui STATIC
  ${QJ_UI_ASSETS_CPP}
  src/app/app.cpp
  src/app/console.cpp
  src/app/dispatch.cpp
  src/app/frame.cpp
  src/app/panels.cpp
  src/app/saver.cpp
  src/app/render_gl.cpp
  src/app/render_vulkan.cpp
  src/app/topbar.cpp
  src/app/window.cpp
  src/ui/layout.cpp
  src/ui/style.cpp
  src/ui/text.cpp
  src/ui/widgets.cpp
  src/pages/dialogs.cpp
  src/pages/dialogs_model.cpp
  src/pages/lines.cpp
  src/pages/server_list.cpp
  src/pages/server_list_model.cpp
  src/pages/server_page.cpp
  src/pages/server_page_model.cpp
  src/pages/unicode.cpp
  src/pages/view.cpp
  src/pages/welcome.cpp
  src/platform/gui/dialogs_gtk.cpp
  src/platform/gui/process_posix.cpp)
target_include_directories(qj_ui PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_ui PUBLIC qj_jobs qj_store fmt::fmt PkgConfig::QJ_GUI_DEPS OpenGL::GL ${CMAKE_DL_LIBS})

# ---- tests ----

qj_unit_test(qj_app_test
  SOURCES tests/ui/text_test.cpp tests/app/app_state_test.cpp tests/app/dispatch_test.cpp
          tests/app/console_test.cpp tests/app/style_test.cpp tests/app/window_test.cpp
          tests/app/saver_test.cpp
  LIBS qj_ui)

# A stand-in for the program's start-up that opens only the window, so the window tests do not depend on
# the rest of the program being built.
add_executable(qj_window_probe tests/app/window_probe.cpp)
target_link_libraries(qj_window_probe PRIVATE qj_ui)

add_test(NAME qj_window_xvfb COMMAND ${CMAKE_SOURCE_DIR}/tests/app/window_xvfb.sh $<TARGET_FILE:qj_window_probe>)
# COST (about the seconds a quiet machine takes) starts the long tests first in a parallel run.
set_tests_properties(qj_window_xvfb PROPERTIES LABELS "unit;window" TIMEOUT 240 SKIP_RETURN_CODE 77 COST 10)
# The window driven by real mouse and keyboard input (xdotool) with both back ends; its checked
# screenshots stay in window-shots/. One test per back end: each takes over a minute on a quiet machine
# (its waits without input are the point of it) and several times that while the whole suite runs.
foreach(renderer vulkan opengl)
  add_test(NAME qj_window_input_${renderer}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/app/window_input.sh $<TARGET_FILE:qj_window_probe>
                   ${CMAKE_BINARY_DIR}/window-shots ${renderer})
  set_tests_properties(qj_window_input_${renderer} PROPERTIES LABELS "unit;window" TIMEOUT 900 SKIP_RETURN_CODE 77
                       COST 80)
endforeach()

# Two windows of the real program on one data folder: the second save is refused with a notice.
add_test(NAME qj_two_windows_xvfb COMMAND ${CMAKE_SOURCE_DIR}/tests/app/two_windows_xvfb.sh $<TARGET_FILE:nerko>)
set_tests_properties(qj_two_windows_xvfb PROPERTIES LABELS "unit;window" TIMEOUT 240 SKIP_RETURN_CODE 77 COST 15)

# The real window in the sandbox's client: a login that cannot see the installed sets is told so.
add_test(NAME qj_hidden_sets_xvfb
         COMMAND ${QJ_SANDBOX_SH} run ${CMAKE_SOURCE_DIR}/tests/app/hidden_sets_xvfb.sh $<TARGET_FILE:nerko>)
set_tests_properties(qj_hidden_sets_xvfb PROPERTIES LABELS "integration;window" FIXTURES_REQUIRED sandbox
                     RESOURCE_LOCK sandbox TIMEOUT 240 SKIP_RETURN_CODE 77)

# ---- benchmark ----

add_executable(qj_bench_ui bench/ui/frame_bench.cpp)
target_link_libraries(qj_bench_ui PRIVATE qj_ui)

# The program's executable opens the window through run_window (src/app/window.hpp).
if(TARGET nerko)
  target_link_libraries(nerko PRIVATE qj_ui)
  target_compile_definitions(nerko PRIVATE QJ_HAVE_WINDOW)
endif()
