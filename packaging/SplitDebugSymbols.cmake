# The package's programs go in stripped; their debug information goes to the
# debug-symbol package halvovpn-dbgsym_<version>_<arch>.ddeb beside it, under
# /usr/lib/debug/.build-id/ where debuggers look it up.
#
# One script, two steps:
# - HALVO_SPLIT_STEP=install, at the end of the install cpack stages: each
#   program is stripped and its debug information kept in the build tree
#   (HALVO_DEBUG_KEEP, a folder per staging folder; cpack clears what lies
#   beside its own). It happens during the install because cpack states the
#   package's Installed-Size from the files as installed;
# - after cpack has built the package (CPACK_POST_BUILD_SCRIPTS): the
#   package's Installed-Size is put right and the kept debug information
#   packed.
cmake_minimum_required(VERSION 3.25)

if(HALVO_SPLIT_STEP STREQUAL "install")
  set(staging "$ENV{DESTDIR}")
  # Only cpack's own staging install: a person's install keeps its programs
  # as built.
  if(NOT staging MATCHES "/_CPack_Packages/")
    return()
  endif()
  string(SHA1 key "${staging}")
  set(dbgsym "${HALVO_DEBUG_KEEP}/${key}")
  file(REMOVE_RECURSE "${dbgsym}")
  find_program(objcopy objcopy REQUIRED)
  find_program(readelf readelf REQUIRED)

  file(GLOB_RECURSE files LIST_DIRECTORIES false "${staging}/*")
  set(build_ids)
  foreach(path IN LISTS files)
    if(IS_SYMLINK "${path}")
      continue()
    endif()
    file(READ "${path}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
      continue()
    endif()
    execute_process(COMMAND env LC_ALL=C "${readelf}" -n -S -W "${path}" OUTPUT_VARIABLE elf RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "readelf cannot read ${path}")
    endif()
    if(NOT elf MATCHES " \\.(debug_[a-z]+|symtab) ")
      continue()
    endif()
    if(NOT elf MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
      message(FATAL_ERROR "${path} has no build id: its debug information could not be found again")
    endif()
    set(id "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    set(debug "${dbgsym}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
    # The same program installed twice (the installer and the tunnel program
    # also travel inside the bundle) has one debug file.
    if(NOT id IN_LIST build_ids)
      list(APPEND build_ids "${id}")
      get_filename_component(folder "${debug}" DIRECTORY)
      file(MAKE_DIRECTORY "${folder}")
      execute_process(COMMAND "${objcopy}" --only-keep-debug --compress-debug-sections "${path}" "${debug}"
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "objcopy could not take the debug information out of ${path}")
      endif()
      file(CHMOD "${debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    execute_process(COMMAND "${objcopy}" --strip-unneeded --remove-section=.comment "${path}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "objcopy could not strip ${path}")
    endif()
  endforeach()
  return()
endif()

# After the package. cpack states an Installed-Size far above what the files
# take; dpkg's own reckoning replaces it: each file's size in KiB, rounded
# up, and one for each folder and link, as dpkg-gencontrol counts.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "[.]deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${dpkg_deb}" -R "${package}" "${tree}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot open ${package}")
  endif()
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(IS_SYMLINK "${tree}/${entry}" OR IS_DIRECTORY "${tree}/${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${tree}/${entry}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND "${dpkg_deb}" --root-owner-group --build "${tree}" "${package}"
                  RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not build ${package} again")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()

# Then pack the debug information the install step kept.
string(SHA1 key "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(dbgsym "${CPACK_HALVO_DEBUG_KEEP}/${key}")
if(NOT IS_DIRECTORY "${dbgsym}/usr/lib/debug/.build-id")
  return()
endif()
find_program(dpkg dpkg REQUIRED)
file(GLOB_RECURSE debug_files RELATIVE "${dbgsym}/usr/lib/debug/.build-id" "${dbgsym}/usr/lib/debug/.build-id/*.debug")
set(build_ids)
foreach(file IN LISTS debug_files)
  string(REGEX REPLACE "/|\\.debug$" "" id "${file}")
  list(APPEND build_ids "${id}")
endforeach()
list(SORT build_ids)
list(JOIN build_ids " " ids)
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
execute_process(COMMAND "${dpkg}" --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND du -sk --apparent-size "${dbgsym}/usr" OUTPUT_VARIABLE size)
string(REGEX MATCH "^[0-9]+" size "${size}")
file(MAKE_DIRECTORY "${dbgsym}/DEBIAN")
file(WRITE "${dbgsym}/DEBIAN/control"
"Package: halvovpn-dbgsym
Source: halvovpn
Version: ${version}
Architecture: ${arch}
Maintainer: ${CPACK_PACKAGE_CONTACT}
Installed-Size: ${size}
Depends: halvovpn (= ${version})
Section: debug
Priority: optional
Auto-Built-Package: debug-symbols
Build-Ids: ${ids}
Description: debug symbols for halvovpn
")
execute_process(COMMAND "${dpkg_deb}" --root-owner-group --build "${dbgsym}"
                        "${CPACK_PACKAGE_DIRECTORY}/halvovpn-dbgsym_${version}_${arch}.ddeb"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb could not build the debug-symbol package")
endif()
file(REMOVE_RECURSE "${dbgsym}")
