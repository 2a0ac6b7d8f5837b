# Shared helpers for the project's libraries, tests and benchmarks.
#
#   halvo_library(<name> SOURCES ... [DEPS ...])
#     A static library; the repository root is its public include root, so
#     headers are included by their path: "Platform/Foundation/Bundle.h".
#   halvo_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#     A GoogleTest program registered with ctest (one ctest entry per case).
#   halvo_benchmark(<name> SOURCES ... [DEPS ...])
#     A Google Benchmark program; never run by ctest.

set(HALVO_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# The test build (preset asan) stops at a warning in our own code; the
# third-party core is compiled with its warnings off (cmake/OpenVpn3Core.cmake).
option(HALVO_WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors" OFF)
if(HALVO_WARNINGS_AS_ERRORS)
  list(APPEND HALVO_WARNINGS -Werror)
endif()
# Extra compile options for the test programs' own sources. The sanitizer
# preset builds them without optimisation: they are most of the build's
# compile time (GoogleTest and JSON templates in every file), their own speed
# does not matter, and the sanitizers check them just as well; the libraries
# under test keep the preset's -O1.
set(HALVO_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for the test programs' own sources")
# Test programs compiled as unity builds (their sources in batches, one
# compile each): every test file instantiates the same GoogleTest and JSON
# templates, and a batch compiles them once. The sanitizer preset turns it on;
# the libraries are compiled file by file either way. So helpers in a test
# file's anonymous namespace need names no other file of its program uses.
option(HALVO_TEST_UNITY_BUILD "Compile each test program's sources in batches" OFF)

# Whose diagnostics key the bundles carry. A packager names the recipient's
# public key file (the base64 of the 32-byte X25519 key, as
# `halvo-dev-bundle make-key` prints it): only its holder reads the logs of
# what they ship. Without it, the build makes a development key pair of its
# own on first use and keeps the private half in the build tree
# (${PROJECT_BINARY_DIR}/dev-diagnostics/recipient-private-key.b64), never in
# a bundle.
set(HALVO_DIAGNOSTICS_RECIPIENT_KEY "" CACHE FILEPATH
    "The diagnostics recipient's public key file; empty for a development key pair made by the build")
set(HALVO_DEV_DIAGNOSTICS_KEY ${PROJECT_BINARY_DIR}/dev-diagnostics/recipient-private-key.b64)
if(HALVO_DIAGNOSTICS_RECIPIENT_KEY)
  if(NOT IS_ABSOLUTE "${HALVO_DIAGNOSTICS_RECIPIENT_KEY}")
    get_filename_component(HALVO_DIAGNOSTICS_RECIPIENT_KEY "${HALVO_DIAGNOSTICS_RECIPIENT_KEY}" ABSOLUTE
                           BASE_DIR "${CMAKE_BINARY_DIR}")
  endif()
  if(NOT EXISTS "${HALVO_DIAGNOSTICS_RECIPIENT_KEY}" OR IS_DIRECTORY "${HALVO_DIAGNOSTICS_RECIPIENT_KEY}")
    message(FATAL_ERROR "HALVO_DIAGNOSTICS_RECIPIENT_KEY names ${HALVO_DIAGNOSTICS_RECIPIENT_KEY}, which is not a file")
  endif()
  # Arguments of `halvo-dev-bundle info` and the file a rebuild follows.
  set(HALVO_DIAGNOSTICS_KEY_ARGUMENTS --public-key ${HALVO_DIAGNOSTICS_RECIPIENT_KEY})
  set(HALVO_DIAGNOSTICS_KEY_DEPENDS ${HALVO_DIAGNOSTICS_RECIPIENT_KEY})
  message(STATUS "Diagnostics recipient key: ${HALVO_DIAGNOSTICS_RECIPIENT_KEY}")
else()
  set(HALVO_DIAGNOSTICS_KEY_ARGUMENTS --key ${HALVO_DEV_DIAGNOSTICS_KEY})
  set(HALVO_DIAGNOSTICS_KEY_DEPENDS)
endif()

function(halvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HALVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(halvo_test name)
  if(NOT HALVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HALVO_WARNINGS} ${HALVO_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(HALVO_TEST_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  endif()
  # An empty LABELS value would swallow the next property name, so labels are
  # only passed when there are some.
  # One variable only: a second, joined by ";", would be split into a stray
  # property argument on its way through gtest_discover_tests.
  set(properties ENVIRONMENT "HALVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

function(halvo_benchmark name)
  if(NOT HALVO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# The interface's script bundles, built by ui/CMakeLists.txt (target
# HalvoUiBundles). Set here so that folders configured before ui/ can use them.
set(HALVO_UI_BUNDLE_DIR ${PROJECT_BINARY_DIR}/ui)
set(HALVO_UI_MAIN_BUNDLE ${HALVO_UI_BUNDLE_DIR}/main.jsbundle)
set(HALVO_UI_FIXTURE_DIR ${HALVO_UI_BUNDLE_DIR}/fixtures)

# A test program that loads the fixture bundles: it finds them in the folder
# named by its compile definition HALVO_UI_FIXTURE_DIR and is built after them.
function(halvo_use_ui_fixtures target)
  target_compile_definitions(${target} PRIVATE HALVO_UI_FIXTURE_DIR="${HALVO_UI_FIXTURE_DIR}")
  add_dependencies(${target} HalvoUiBundles)
endfunction()

# Where the application's bundle is installed, relative to the prefix.
include(GNUInstallDirs)
set(HALVO_INSTALL_BUNDLE_DIR "${CMAKE_INSTALL_LIBDIR}/HalvoVPN" CACHE STRING
    "Where the application's bundle is installed, relative to the prefix")

# polkit reads actions from its own folder only, whatever our prefix; the
# installer's action goes there (Platform/SystemExtensions/installer).
find_package(PkgConfig QUIET)
set(halvo_policy_dir "")
if(PKG_CONFIG_FOUND)
  pkg_get_variable(halvo_policy_dir polkit-gobject-1 policydir)
endif()
if(NOT halvo_policy_dir)
  set(halvo_policy_dir /usr/share/polkit-1/actions)
endif()
set(HALVO_POLKIT_ACTION_DIR ${halvo_policy_dir} CACHE PATH "Where polkit reads actions (absolute, outside the prefix)")
