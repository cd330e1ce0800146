# Cross build for 64-bit Windows with mingw-w64 (posix threads), used for nerko.exe and for the static
# libraries it is built from (tools/windows-deps.sh). QJ_WIN_PREFIX names the folder those libraries and
# the header-only pieces were installed to.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QJ_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QJ_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QJ_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QJ_MINGW}-windres)
set(CMAKE_AR ${QJ_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QJ_MINGW}-ranlib CACHE FILEPATH "")

if(NOT QJ_WIN_PREFIX AND DEFINED ENV{QJ_WIN_PREFIX})
  set(QJ_WIN_PREFIX $ENV{QJ_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${QJ_MINGW} ${QJ_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A static libcrypto needs these at every link, the feature checks of the libraries built against it
# included; only a value forced into the cache reaches those checks.
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -lbcrypt -luser32 -ladvapi32" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -lbcrypt -luser32 -ladvapi32" CACHE STRING "" FORCE)
