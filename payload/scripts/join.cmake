# Joins an installer script, or one of the program's server commands, with the shared parts that it names:
# every line "# @include PATH" (PATH relative to the script's folder) is replaced by that file's text, so
# that each payload carries one whole script. With -DSTRIP=1 (the commands, which travel as SSH command
# lines every time they run) the comment lines (except shellcheck's directives) and blank lines are left
# out; a command file therefore has no here-document and no quoted text whose lines begin with "#" or are
# blank.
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
if(STRIP)
  # shellcheck's directives stay, so that the packed text is read as its source is.
  string(REGEX REPLACE "\n([ \t]*)# shellcheck " "\n\\1@QJ_SHELLCHECK@" text "\n${text}")
  string(REGEX REPLACE "\n[ \t]*#[^\n]*" "\n" text "${text}")
  string(REPLACE "@QJ_SHELLCHECK@" "# shellcheck " text "${text}")
  string(REGEX REPLACE "\n\n+" "\n" text "${text}")
  string(REGEX REPLACE "^\n" "" text "${text}")
endif()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
