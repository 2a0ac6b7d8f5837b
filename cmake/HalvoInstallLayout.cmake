# Whether an install prefix can carry the tunnel service, a root systemd
# service started through polkit. Included by the build (to bake the
# installer's path into the application and the polkit action) and by the
# install step (to decide whether the installer and the action go in).
#
#   halvo_service_prefix_problem(<prefix> <configured prefix> <out>)
#     <out> is empty when the tunnel service can be installed under <prefix>,
#     otherwise one sentence that says why not.

function(halvo_service_prefix_problem prefix configured out)
  file(TO_CMAKE_PATH "${prefix}" prefix)
  file(TO_CMAKE_PATH "${configured}" configured)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  string(REGEX REPLACE "(.)/+$" "\\1" configured "${configured}")
  # A person's own folders: nothing root runs may live where a user can
  # change it, and polkit and systemd never look there.
  set(own_folders /home /root /tmp /var/tmp /run/user)
  if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "" AND NOT "$ENV{HOME}" STREQUAL "/")
    list(APPEND own_folders "$ENV{HOME}")
  endif()
  foreach(folder IN LISTS own_folders)
    file(TO_CMAKE_PATH "${folder}" folder)
    string(REGEX REPLACE "(.)/+$" "\\1" folder "${folder}")
    string(FIND "${prefix}/" "${folder}/" at)
    if(at EQUAL 0)
      set(${out} "${prefix} is a folder of one user's, and the tunnel service needs a system install (as root, into /usr/local or /usr, or the Debian package)" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(NOT prefix STREQUAL configured)
    set(${out} "this build was configured for the prefix ${configured}, and the application looks for the tunnel service's installer there; configure again with -DCMAKE_INSTALL_PREFIX=${prefix} to install into ${prefix}" PARENT_SCOPE)
    return()
  endif()
  set(${out} "" PARENT_SCOPE)
endfunction()
