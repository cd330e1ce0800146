# The payload packer (payload/pack/): the tool that packs the daemon executables and the installer scripts
# into the program (the library qj_payload, which src/remote/payload.* reads).
#
# The packed inputs, per architecture, in this order of preference:
#   1. QJ_EXTERNAL_3PROXY_X86_64 / QJ_EXTERNAL_3PROXY_AARCH64: a ready 3proxy executable given by path;
#      QJ_EXTERNAL_3PROXY_VERSION names its version and QJ_EXTERNAL_3PROXY_DYNAMIC says whether it needs
#      the server's shared libraries (then the upload checks them);
#   2. our own static daemon (QJ_DAEMON_X86_64 / QJ_DAEMON_AARCH64 from daemon.cmake, built by the
#      target qj_daemon_builds);
#   3. a small stand-in that serves nothing, so that a tree without the daemon still builds.
# The scripts are the joined ones of scripts.cmake (build/payload/scripts), or a stand-in while they are
# missing.

set(QJ_PAYLOAD_SEED "0x6A09E667F3BCC909" CACHE STRING "Non-zero 64-bit seed of the payload keystream")
set(QJ_EXTERNAL_3PROXY_X86_64 "" CACHE FILEPATH "A 3proxy executable for Linux x86_64 to embed instead of our daemon")
set(QJ_EXTERNAL_3PROXY_AARCH64 "" CACHE FILEPATH "A 3proxy executable for Linux aarch64 to embed instead of our daemon")
set(QJ_EXTERNAL_3PROXY_VERSION "" CACHE STRING "Version text of the external 3proxy executables")
option(QJ_EXTERNAL_3PROXY_DYNAMIC "The external 3proxy executables are dynamically linked" ON)
set(QJ_PACK_TOOL "" CACHE FILEPATH "A host build of qj_pack (only needed when cross-compiling)")

# ---- the packer (runs on the build machine) ----

add_library(qj_pack_core STATIC payload/pack/pack_core.cpp)
target_include_directories(qj_pack_core PUBLIC ${CMAKE_SOURCE_DIR}/payload ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qj_pack_core PUBLIC ZLIB::ZLIB OpenSSL::Crypto)

if(NOT QJ_PACK_TOOL)
  add_executable(qj_pack payload/pack/pack.cpp)
  target_link_libraries(qj_pack PRIVATE qj_pack_core)
endif()

# The generated source is set up at the end of the top-level directory, when every room (the daemon's
# included) has said what it builds.
file(GLOB QJ_DEPLOY_VERSION_FILE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/payload/daemon/VERSION)

function(qj_deploy_pack_payloads)
  set(standin_daemon ${CMAKE_SOURCE_DIR}/payload/pack/standin/daemon.sh)
  set(standin_script ${CMAKE_SOURCE_DIR}/payload/pack/standin/script.sh)

  if(DEFINED QJ_DAEMON_VERSION AND NOT QJ_DAEMON_VERSION STREQUAL "")
    set(own_version "${QJ_DAEMON_VERSION}")
  elseif(QJ_DEPLOY_VERSION_FILE)
    file(STRINGS ${CMAKE_SOURCE_DIR}/payload/daemon/VERSION own_version LIMIT_COUNT 1)
    string(STRIP "${own_version}" own_version)
  else()
    set(own_version "0")
  endif()

  set(pack_args)
  set(pack_deps)
  set(uses_daemon OFF)
  foreach(arch x86_64 aarch64)
    string(TOUPPER ${arch} ARCH)
    if(QJ_EXTERNAL_3PROXY_${ARCH})
      set(input "${QJ_EXTERNAL_3PROXY_${ARCH}}")
      if(QJ_EXTERNAL_3PROXY_DYNAMIC)
        set(dynamic 1)
      else()
        set(dynamic 0)
      endif()
      set(version "${QJ_EXTERNAL_3PROXY_VERSION}")
      if(version STREQUAL "")
        set(version "harici")
      endif()
    elseif(QJ_DAEMON_${ARCH} AND (TARGET qj_daemon_builds OR EXISTS "${QJ_DAEMON_${ARCH}}"))
      set(input "${QJ_DAEMON_${ARCH}}")
      set(dynamic 0)
      set(version "${own_version}")
      set(uses_daemon ON)
    else()
      set(input ${standin_daemon})
      set(dynamic 0)
      set(version "0")
      message(STATUS "qj_payload: ${arch} için daemon derlemesi yok, yer tutucu gömülüyor")
    endif()
    list(APPEND pack_args --build ${arch} ${input} ${dynamic} ${version})
    list(APPEND pack_deps ${input})
    set(input_${arch} ${input})
  endforeach()

  foreach(set_name ipv4 ipv6)
    set(script ${CMAKE_BINARY_DIR}/payload/scripts/${set_name}.sh)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/payload/scripts/${set_name}.sh)
      set(script ${standin_script})
      message(STATUS "qj_payload: payload/scripts/${set_name}.sh yok, yer tutucu gömülüyor")
    endif()
    list(APPEND pack_args --script-${set_name} ${script})
    list(APPEND pack_deps ${script})
    set(script_${set_name} ${script})
  endforeach()

  if(uses_daemon AND TARGET qj_daemon_builds)
    list(APPEND pack_deps qj_daemon_builds)
  endif()
  if(QJ_PACK_TOOL)
    set(tool ${QJ_PACK_TOOL})
  else()
    set(tool $<TARGET_FILE:qj_pack>)
    list(APPEND pack_deps qj_pack)
  endif()
  set(generated ${CMAKE_BINARY_DIR}/generated/qj_payload_data.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${tool} --out ${generated} --seed ${QJ_PAYLOAD_SEED} ${pack_args}
    DEPENDS ${pack_deps}
    COMMENT "Gömülü yükler paketleniyor"
    VERBATIM)
  add_library(qj_payload STATIC ${generated})
  add_dependencies(qj_payload qj_scripts)
  target_include_directories(qj_payload PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(uses_daemon AND TARGET qj_daemon_builds)
    add_dependencies(qj_payload qj_daemon_builds)
  endif()

  # The round-trip test compares every embedded payload with the very file it was packed from.
  if(TARGET qj_deploy_payload_test)
    target_compile_definitions(qj_deploy_payload_test PRIVATE
      QJ_TEST_INPUT_X86_64="${input_x86_64}"
      QJ_TEST_INPUT_AARCH64="${input_aarch64}"
      QJ_TEST_SCRIPT_IPV4="${script_ipv4}"
      QJ_TEST_SCRIPT_IPV6="${script_ipv6}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qj_deploy_pack_payloads)
