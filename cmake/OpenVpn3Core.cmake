# The OpenVPN 3 core (client API), from its pinned release source.
#
# The archive is taken from HALVO_OPENVPN3_ARCHIVE (default: the copy kept
# beside the repository in ../shared/deps); when that file is missing it is
# downloaded from HALVO_OPENVPN3_URL. Either way its SHA-256 must match
# before anything is unpacked, and it is unpacked into the build tree only.
#
# Defines the static library HalvoOpenVpn3Core: client/ovpncli.cpp compiled
# once with mbed TLS as the TLS back end, standalone asio, LZ4 and the
# tun-builder interface (the core configures no device itself). Only the
# extension's adapter links it.

include(${CMAKE_CURRENT_LIST_DIR}/OpenVpn3Version.cmake)
set(HALVO_OPENVPN3_ARCHIVE "${PROJECT_SOURCE_DIR}/../shared/deps/openvpn3-${HALVO_OPENVPN3_VERSION}.tar.gz"
    CACHE FILEPATH "The OpenVPN 3 core's release source archive")
set(HALVO_OPENVPN3_URL
    "https://github.com/OpenVPN/openvpn3/archive/refs/tags/release/${HALVO_OPENVPN3_VERSION}.tar.gz"
    CACHE STRING "Where the core's release source archive is downloaded from when the local copy is missing")

set(_ovpn3_root "${PROJECT_BINARY_DIR}/_deps/openvpn3")
set(_ovpn3_source "${_ovpn3_root}/openvpn3-${HALVO_OPENVPN3_VERSION}")
set(_ovpn3_stamp "${_ovpn3_root}/unpacked-${HALVO_OPENVPN3_SHA256}")

if(NOT EXISTS "${_ovpn3_stamp}")
  set(_archive "${HALVO_OPENVPN3_ARCHIVE}")
  if(NOT EXISTS "${_archive}")
    set(_archive "${_ovpn3_root}/openvpn3-${HALVO_OPENVPN3_VERSION}.tar.gz")
    message(STATUS "OpenVPN 3 core: ${HALVO_OPENVPN3_ARCHIVE} not found, downloading ${HALVO_OPENVPN3_URL}")
    file(DOWNLOAD "${HALVO_OPENVPN3_URL}" "${_archive}" STATUS _status TLS_VERIFY ON
         TIMEOUT 300 INACTIVITY_TIMEOUT 60)
    list(GET _status 0 _code)
    if(NOT _code EQUAL 0)
      file(REMOVE "${_archive}")
      list(GET _status 1 _why)
      message(FATAL_ERROR
        "The OpenVPN 3 core ${HALVO_OPENVPN3_VERSION} is needed to build the tunnel extension. "
        "No local copy at ${HALVO_OPENVPN3_ARCHIVE}, and the download from ${HALVO_OPENVPN3_URL} failed: ${_why}. "
        "Put the release archive there (or pass -DHALVO_OPENVPN3_ARCHIVE=<file>).")
    endif()
  endif()
  file(SHA256 "${_archive}" _sum)
  if(NOT _sum STREQUAL HALVO_OPENVPN3_SHA256)
    message(FATAL_ERROR
      "The OpenVPN 3 core archive ${_archive} has SHA-256 ${_sum}, not the pinned ${HALVO_OPENVPN3_SHA256}; "
      "refusing to build with it.")
  endif()
  file(REMOVE_RECURSE "${_ovpn3_source}")
  file(ARCHIVE_EXTRACT INPUT "${_archive}" DESTINATION "${_ovpn3_root}")
  if(NOT EXISTS "${_ovpn3_source}/client/ovpncli.cpp")
    message(FATAL_ERROR "The OpenVPN 3 core archive ${_archive} did not unpack to ${_ovpn3_source}.")
  endif()
  file(TOUCH "${_ovpn3_stamp}")
endif()

find_path(HALVO_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_path(HALVO_MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(HALVO_MBEDTLS_LIBRARY mbedtls REQUIRED)
find_library(HALVO_MBEDX509_LIBRARY mbedx509 REQUIRED)
find_library(HALVO_MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
find_library(HALVO_LZ4_LIBRARY lz4 REQUIRED)

add_library(HalvoOpenVpn3Core STATIC ${PROJECT_SOURCE_DIR}/Platform/OpenVpnAdapter/core/OpenVpnCoreClient.cpp)
# The core's headers are the client API's interface: SYSTEM keeps their
# warnings out of our builds.
target_include_directories(HalvoOpenVpn3Core SYSTEM PUBLIC ${_ovpn3_source} ${HALVO_ASIO_INCLUDE_DIR} ${HALVO_MBEDTLS_INCLUDE_DIR})
# Every unit that includes the client API must see the same configuration.
target_compile_definitions(HalvoOpenVpn3Core PUBLIC
  ASIO_STANDALONE USE_ASIO HAVE_LZ4 USE_MBEDTLS USE_TUN_BUILDER OPENVPN_EXTERNAL_TUN_FACTORY OPENVPN_CORE_API_VISIBILITY_HIDDEN)
target_link_libraries(HalvoOpenVpn3Core PUBLIC
  ${HALVO_MBEDTLS_LIBRARY} ${HALVO_MBEDX509_LIBRARY} ${HALVO_MBEDCRYPTO_LIBRARY} ${HALVO_LZ4_LIBRARY} Threads::Threads)
# The core's own code is not ours to check for undefined behaviour (it reads
# packet headers in place); AddressSanitizer still covers it.
# Less debug information for this one unit (after the build type's -g): full
# information for the core's templates (asio, the session and protocol code,
# all instantiated here) cost a fifth to a half of its compile time and most
# of its object. Debug builds (the sanitizer builds) keep line tables (-g1),
# so sanitizer reports inside the core still name files and lines; other
# builds keep only symbols (-g0), which is all a profile or a backtrace of
# the core needs.
target_compile_options(HalvoOpenVpn3Core PRIVATE -fno-sanitize=undefined -w $<IF:$<CONFIG:Debug>,-g1,-g0>)
# The session's end stops the core's event loop (its own switch for that)
# instead of waiting for the loop to run out of work: the clock-tick timer
# re-arms itself when its expiry is already queued as the session stops, and
# would otherwise keep connect() from ever returning.
target_compile_definitions(HalvoOpenVpn3Core PRIVATE OPENVPN_IO_REQUIRES_STOP)
