# The window's widget kit and style (src/ui/): Dear ImGui on GLFW with the Vulkan and OpenGL 3 back ends, GTK 3
# for the native dialogs (src/platform/gui/) and the built-in fonts and icon. They make the window library
# qj_ui, which the server pages (pages.cmake) and the window shell (app.cmake) join. Built only with QJ_GUI.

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
set(qj_ui_assets_text "// Generated from assets/ by cmake/rooms/ui.cmake.\n#include <cstddef>\n#include \"ui/assets.hpp\"\nnamespace qj {\n")
qj_ui_embed(qj_ui_assets_text kOnestRegular ${CMAKE_SOURCE_DIR}/assets/fonts/Onest-Regular.ttf)
qj_ui_embed(qj_ui_assets_text kOnestSemiBold ${CMAKE_SOURCE_DIR}/assets/fonts/Onest-SemiBold.ttf)
qj_ui_embed(qj_ui_assets_text kDejaVuSansMono ${CMAKE_SOURCE_DIR}/assets/fonts/DejaVuSansMono.ttf)
qj_ui_embed(qj_ui_assets_text kWindowIcon ${CMAKE_SOURCE_DIR}/assets/icon.png)
string(APPEND qj_ui_assets_text "}  // namespace qj\n")
file(CONFIGURE OUTPUT ${QJ_UI_ASSETS_CPP} CONTENT "${qj_ui_assets_text}" @ONLY)

# ---- library ----

add_library(qj_ui STATIC
  ${QJ_UI_ASSETS_CPP}
  src/ui/layout.cpp
  src/ui/style.cpp
  src/ui/text.cpp
  src/ui/widgets.cpp
  src/platform/gui/dialogs_gtk.cpp
  src/platform/gui/process_posix.cpp)
target_include_directories(qj_ui PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_ui PUBLIC qj_jobs qj_store fmt::fmt PkgConfig::QJ_GUI_DEPS OpenGL::GL ${CMAKE_DL_LIBS})

if(NOT QJ_TESTS)
  return()
endif()

# ---- benchmark ----

add_executable(qj_bench_ui bench/ui/frame_bench.cpp)
target_link_libraries(qj_bench_ui PRIVATE qj_ui)
