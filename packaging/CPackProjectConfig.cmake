# Read by cpack before it packages anything.
if(CPACK_GENERATOR MATCHES "DEB" AND NOT CPACK_HALVO_CONFIGURED_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package installs under /usr, but this build was configured for "
                      "${CPACK_HALVO_CONFIGURED_PREFIX}: its programs would look for the tunnel service's "
                      "installer there. Make the package from a build configured with "
                      "-DCMAKE_INSTALL_PREFIX=/usr (cmake --preset package).")
endif()
