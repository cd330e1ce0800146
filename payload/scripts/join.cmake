# Joins an installer script with the shared parts that it names: every line "# @include PATH" (PATH relative
# to the script's folder) is replaced by that file's text, so that each payload carries one whole script.
#
#   cmake -DIN=payload/scripts/ipv6.sh -DOUT=build/payload/scripts/ipv6.sh -P payload/scripts/join.cmake
cmake_minimum_required(VERSION 3.20)
get_filename_component(dir "${IN}" DIRECTORY)
file(READ "${IN}" text)
# Whole-text replacements only: the text is never split into a CMake list, whose separator (;) and escapes
# the shell uses as well.
while(text MATCHES "(^|\n)# @include ([^\n]+)\n")
  set(name "${CMAKE_MATCH_2}")
  if(NOT EXISTS "${dir}/${name}")
    message(FATAL_ERROR "${IN}: shared part ${name} is missing")
  endif()
  file(READ "${dir}/${name}" piece)
  string(REPLACE "# @include ${name}\n" "${piece}" text "${text}")
endwhile()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
