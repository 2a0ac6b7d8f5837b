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

# The development diagnostics key pair of this build, made by halvo-dev-bundle
# on first use; the application's and the extension's Info.json carry its
# public half, the private half never leaves the build tree.
set(HALVO_DEV_DIAGNOSTICS_KEY ${PROJECT_BINARY_DIR}/dev-diagnostics/recipient-private-key.b64)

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
  target_compile_options(${name} PRIVATE ${HALVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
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
