# Removes what one `cmake --install` put under a prefix, from the record it
# left there (cmake/InstallRecord.cmake), and nothing else:
#   cmake -D PREFIX=<prefix> [-D BUNDLE_DIR=<bundle folder under the prefix>] -P cmake/Uninstall.cmake
# (the build's target `uninstall` runs it for the prefix it was configured
# with). DESTDIR, when set, is put before every path as the install did.
# Files are removed first (a file that changed type is left alone), then the
# folders the install made, deepest first, each only when it is empty; a
# folder that holds what somebody else put there stays. Run as root for a
# system prefix: the tunnel service, when an administrator approved it, is
# removed first by the installer this install put there.

cmake_minimum_required(VERSION 3.25)
if(NOT PREFIX)
  message(FATAL_ERROR "usage: cmake -D PREFIX=<install prefix> -P Uninstall.cmake")
endif()
set(destdir "$ENV{DESTDIR}")
if(NOT BUNDLE_DIR)
  # lib/HalvoVPN, or lib/<multiarch triplet>/HalvoVPN where the install's
  # library folder had one (a /usr prefix on Debian).
  set(BUNDLE_DIR lib/HalvoVPN)
  file(GLOB found RELATIVE "${destdir}${PREFIX}" "${destdir}${PREFIX}/lib/*/HalvoVPN/install-manifest.txt")
  if(NOT EXISTS "${destdir}${PREFIX}/${BUNDLE_DIR}/install-manifest.txt" AND found)
    list(GET found 0 first)
    get_filename_component(BUNDLE_DIR "${first}" DIRECTORY)
  endif()
endif()
set(record "${destdir}${PREFIX}/${BUNDLE_DIR}/install-manifest.txt")
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "${record} is missing: nothing installed by `cmake --install` under ${PREFIX} is known, so nothing is removed")
endif()
file(STRINGS "${record}" lines)

set(files)
set(folders)
foreach(line IN LISTS lines)
  if(line MATCHES "^file (/.+)$")
    list(APPEND files "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^folder (/.+)$")
    list(APPEND folders "${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "${record}: a line that is not \"file <path>\" or \"folder <path>\": ${line}")
  endif()
endforeach()

# The tunnel service first, while its installer is still there.
foreach(path IN LISTS files)
  if(path MATCHES "/halvo-tunnel-install$" AND destdir STREQUAL "" AND EXISTS "${path}")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid STREQUAL "0")
      execute_process(COMMAND "${path}" --root / --uninstall RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "the tunnel service could not be removed (${path} --root / --uninstall ended with ${status}); nothing else was removed")
      endif()
    endif()
    break()
  endif()
endforeach()

set(removed 0)
foreach(path IN LISTS files)
  set(staged "${destdir}${path}")
  if(IS_SYMLINK "${staged}" OR (EXISTS "${staged}" AND NOT IS_DIRECTORY "${staged}"))
    file(REMOVE "${staged}")
    if(EXISTS "${staged}" OR IS_SYMLINK "${staged}")
      message(FATAL_ERROR "cannot remove ${staged}")
    endif()
    math(EXPR removed "${removed} + 1")
  endif()
endforeach()

# Deepest first, so a folder's own folders are gone before it is looked at.
# What the desktop's cache tools wrote into a folder of ours goes with it.
list(SORT folders COMPARE STRING ORDER DESCENDING)
set(removed_folders 0)
foreach(folder IN LISTS folders)
  set(staged "${destdir}${folder}")
  if(NOT IS_DIRECTORY "${staged}" OR IS_SYMLINK "${staged}")
    continue()
  endif()
  file(GLOB inside LIST_DIRECTORIES true "${staged}/*" "${staged}/.*")
  foreach(cache icon-theme.cache mimeinfo.cache)
    if(inside STREQUAL "${staged}/${cache}")
      file(REMOVE "${staged}/${cache}")
      set(inside)
    endif()
  endforeach()
  if(inside STREQUAL "")
    file(REMOVE_RECURSE "${staged}")
    math(EXPR removed_folders "${removed_folders} + 1")
  endif()
endforeach()
message(STATUS "Removed ${removed} files and ${removed_folders} folders installed under ${destdir}${PREFIX}")
