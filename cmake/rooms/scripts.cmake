# The shell that runs on servers (payload/scripts/): the installer and management scripts ipv4.sh and
# ipv6.sh, each joined with the shared code it includes (payload/scripts/shared, by
# payload/scripts/join.cmake) into build/payload/scripts, which the payload carries (pack.cmake) and the
# tests run; and the program's own server commands (payload/scripts/commands, one file each, sharing the
# process rule and the stop of shared/proc.sh with the installers), joined the same way without their
# comments into build/payload/scripts/commands and written into a C++ source (embed.cmake) for the library
# qj_server_shell (remote.cmake).

file(GLOB QJ_DEPLOY_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/payload/scripts/*.sh)
file(GLOB QJ_DEPLOY_SHARED_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/payload/scripts/shared/*.sh)

# Each installer joined with the shared code it includes: what the payload carries and the tests run.
set(QJ_JOINED_SCRIPTS)
foreach(set_name ipv4 ipv6)
  set(src ${CMAKE_SOURCE_DIR}/payload/scripts/${set_name}.sh)
  if(EXISTS ${src})
    set(out ${CMAKE_BINARY_DIR}/payload/scripts/${set_name}.sh)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/payload/scripts
      COMMAND ${CMAKE_COMMAND} -DIN=${src} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/payload/scripts/join.cmake
      DEPENDS ${src} ${QJ_DEPLOY_SHARED_SCRIPTS} ${CMAKE_SOURCE_DIR}/payload/scripts/join.cmake
      COMMENT "${set_name}.sh ortak parçalarla birleştiriliyor"
      VERBATIM)
    list(APPEND QJ_JOINED_SCRIPTS ${out})
  endif()
endforeach()

# The server commands: each file of payload/scripts/commands (not its parts/) is one command.
file(GLOB QJ_COMMAND_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/payload/scripts/commands/*.sh)
file(GLOB QJ_COMMAND_PARTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/payload/scripts/commands/parts/*.sh)
set(QJ_COMMANDS_DIR ${CMAKE_BINARY_DIR}/payload/scripts/commands)
set(QJ_JOINED_COMMANDS)
set(QJ_COMMAND_NAMES)
foreach(src IN LISTS QJ_COMMAND_SCRIPTS)
  get_filename_component(name ${src} NAME_WE)
  set(out ${QJ_COMMANDS_DIR}/${name}.sh)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QJ_COMMANDS_DIR}
    COMMAND ${CMAKE_COMMAND} -DIN=${src} -DOUT=${out} -DSTRIP=1 -P ${CMAKE_SOURCE_DIR}/payload/scripts/join.cmake
    DEPENDS ${src} ${QJ_COMMAND_PARTS} ${QJ_DEPLOY_SHARED_SCRIPTS} ${CMAKE_SOURCE_DIR}/payload/scripts/join.cmake
    VERBATIM)
  list(APPEND QJ_JOINED_COMMANDS ${out})
  list(APPEND QJ_COMMAND_NAMES ${name})
endforeach()
list(JOIN QJ_COMMAND_NAMES "," QJ_COMMAND_NAME_TEXT)
set(QJ_SERVER_SHELL_SOURCE ${CMAKE_BINARY_DIR}/generated/qj_server_shell.cpp)
add_custom_command(
  OUTPUT ${QJ_SERVER_SHELL_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DDIR=${QJ_COMMANDS_DIR} -DNAMES=${QJ_COMMAND_NAME_TEXT} -DOUT=${QJ_SERVER_SHELL_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/payload/scripts/embed.cmake
  DEPENDS ${QJ_JOINED_COMMANDS} ${CMAKE_SOURCE_DIR}/payload/scripts/embed.cmake
  COMMENT "Sunucu komutları programa yazılıyor"
  VERBATIM)
add_custom_target(qj_scripts ALL DEPENDS ${QJ_JOINED_SCRIPTS} ${QJ_JOINED_COMMANDS})

if(NOT QJ_TESTS)
  return()
endif()

# ---- tests ----

# Proven end to end in the sandbox: each case drives a script over SSH exactly as the program does (Base64
# command line, answers on standard input) and tries the proxies from the client namespace through the echo
# host. The proxy executable is the static daemon build of daemon.cmake (the upload would place the same file
# on a server).
set(QJ_SCRIPTS_DAEMON "${CMAKE_BINARY_DIR}/payload/3proxy-x86_64")
if(DEFINED QJ_DAEMON_X86_64 AND NOT QJ_DAEMON_X86_64 STREQUAL "")
  set(QJ_SCRIPTS_DAEMON "${QJ_DAEMON_X86_64}")
endif()

# Script syntax: cheap, no sandbox needed.
set(QJ_SCRIPTS_DIR ${CMAKE_BINARY_DIR}/payload/scripts)
add_test(NAME scripts_syntax
  COMMAND bash -c "bash -n '${QJ_SCRIPTS_DIR}/ipv6.sh' && bash -n '${QJ_SCRIPTS_DIR}/ipv4.sh'")
set_tests_properties(scripts_syntax PROPERTIES LABELS unit)

# Every line of the installer scripts, the engine that they also write to rotat.sh included, read by
# shellcheck (Debian package shellcheck, in tools/deps/scripts.list); any finding fails.
find_program(QJ_SHELLCHECK shellcheck)
if(QJ_SHELLCHECK)
  add_test(NAME scripts_shellcheck
    COMMAND ${QJ_SHELLCHECK} -s bash ${QJ_SCRIPTS_DIR}/ipv6.sh ${QJ_SCRIPTS_DIR}/ipv4.sh)
  set_tests_properties(scripts_shellcheck PROPERTIES LABELS unit)
endif()

# The repository's own shell: test, benchmark and tool scripts and the CI entry, read by bash -n and by
# shellcheck (which follows what they source); any finding fails.
file(GLOB_RECURSE QJ_REPO_SHELL CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.sh ${CMAKE_SOURCE_DIR}/bench/*.sh)
file(GLOB QJ_REPO_TOOLS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.sh)
list(APPEND QJ_REPO_SHELL ${QJ_REPO_TOOLS} ${CMAKE_SOURCE_DIR}/.ci/run)
add_test(NAME repo_shell_syntax
  COMMAND bash -c "for f; do bash -n \"$f\" || exit 1; done" bash ${QJ_REPO_SHELL})
set_tests_properties(repo_shell_syntax PROPERTIES LABELS unit)
if(QJ_SHELLCHECK)
  add_test(NAME repo_shell_shellcheck
    COMMAND ${QJ_SHELLCHECK} -s bash -x -P SCRIPTDIR ${QJ_REPO_SHELL})
  set_tests_properties(repo_shell_shellcheck PROPERTIES LABELS unit)
endif()

# In the sandbox's default profile the server's IPv6 prefix is routed to it (the set serves it with one local
# route); the "-onlink" cases run with the prefix on the link (every address on the interface).
foreach(case ipv6-random ipv6-manual-socks ipv6-open ipv6-replace-reboot ipv6-rotate-open ipv4 ipv6-refuse-cut
             stopped-reboot ports-taken ipv6-random-onlink ipv6-replace-reboot-onlink ipv6-rotate-open-onlink
             ipv6-refuse-cut-onlink stopped-reboot-onlink)
  add_test(NAME scripts_${case}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox.sh run
            ${CMAKE_SOURCE_DIR}/tests/scripts/scripts_test.sh ${case} ${QJ_SCRIPTS_DAEMON})
  set_tests_properties(scripts_${case} PROPERTIES
    LABELS integration FIXTURES_REQUIRED sandbox RESOURCE_LOCK sandbox
    ENVIRONMENT "QJ_SCRIPTS_DIR=${QJ_SCRIPTS_DIR}"
    TIMEOUT 600 SKIP_RETURN_CODE 77)
endforeach()
