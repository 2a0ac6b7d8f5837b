# The Debian package, made from the same install rules as `cmake --install`,
# in a build configured for the prefix /usr (the preset "package"):
#   cpack -G DEB --config build/package/CPackConfig.cmake
# gives halvovpn_<version>-1_<arch>.deb and its debug symbols in
# halvovpn-dbgsym_<version>-1_<arch>.ddeb (packaging/SplitDebugSymbols.cmake). The package installs under /usr.
# Its documents (copyright, changelog, the man page) are installed by every
# install, the package's or a prefix's.
include(GNUInstallDirs)
include(${PROJECT_SOURCE_DIR}/cmake/OpenVpn3Version.cmake)

set(HALVO_PACKAGE_CONTACT "HalvoVPN <support@halvovpn.invalid>")
set(HALVO_DEBIAN_REVISION 1)
set(HALVO_DEBIAN_VERSION "${PROJECT_VERSION}-${HALVO_DEBIAN_REVISION}")
set(HALVO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/halvovpn)

# ---- documents ---------------------------------------------------------------------
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(halvo_docs ${PROJECT_BINARY_DIR}/package-docs)
add_custom_command(
  OUTPUT ${halvo_docs}/copyright ${halvo_docs}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${halvo_docs}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/debian_package_docs.py
          --copyright-template ${PROJECT_SOURCE_DIR}/packaging/copyright.in
          --changelog-template ${PROJECT_SOURCE_DIR}/packaging/changelog.in
          --lock ${PROJECT_SOURCE_DIR}/ui/package-lock.json
          --copyright ${halvo_docs}/copyright --changelog ${halvo_docs}/changelog.Debian.gz
          --set "HALVO_PACKAGE_CONTACT=${HALVO_PACKAGE_CONTACT}"
          --set "HALVO_DEBIAN_VERSION=${HALVO_DEBIAN_VERSION}"
          --set "PROJECT_VERSION=${PROJECT_VERSION}"
          --set "HALVO_OPENVPN3_VERSION=${HALVO_OPENVPN3_VERSION}"
          --set "HALVO_OPENVPN3_SHA256=${HALVO_OPENVPN3_SHA256}"
          # The bundle's folder as the package installs it (under /usr).
          --set "HALVO_PACKAGE_BUNDLE=usr/${HALVO_INSTALL_BUNDLE_DIR}"
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/debian_package_docs.py ${PROJECT_SOURCE_DIR}/packaging/copyright.in
          ${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_SOURCE_DIR}/ui/package-lock.json
  COMMENT "Writing the package's copyright and changelog"
  VERBATIM)
set(halvo_doc_outputs ${halvo_docs}/copyright ${halvo_docs}/changelog.Debian.gz)

# The man page of `halvovpn`, made from the program's own --help and
# --version so that the two cannot disagree.
find_program(HALVO_HELP2MAN help2man)
if(HALVO_HELP2MAN)
  add_custom_command(
    OUTPUT ${halvo_docs}/halvovpn.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${halvo_docs}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=1797411600
            ${HALVO_HELP2MAN} --no-info --section=1 --no-discard-stderr
            # The page is for the command a person types, the link to it.
            "--version-string=halvovpn (HalvoVPN) ${PROJECT_VERSION}"
            "--name=VPN client with a live map of where the traffic goes"
            --output=${halvo_docs}/halvovpn.1 $<TARGET_FILE:HalvoVPNMac>
    COMMAND gzip -9nf ${halvo_docs}/halvovpn.1
    DEPENDS HalvoVPNMac
    COMMENT "Writing the man page of halvovpn"
    VERBATIM)
  list(APPEND halvo_doc_outputs ${halvo_docs}/halvovpn.1.gz)
  install(FILES ${halvo_docs}/halvovpn.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man is missing (scripts/setup.sh installs it): no man page for halvovpn")
endif()
add_custom_target(HalvoPackageDocs ALL DEPENDS ${halvo_doc_outputs})
install(FILES ${halvo_docs}/copyright ${halvo_docs}/changelog.Debian.gz DESTINATION ${HALVO_DOC_DIR})

# ---- the package ---------------------------------------------------------------------
set(CPACK_PACKAGE_NAME "halvovpn")
set(CPACK_PACKAGE_VENDOR "HalvoVPN")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HALVO_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT "${HALVO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client with a live map of where the traffic goes")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "HalvoVPN connects this machine to a VPN server with the OpenVPN profile a\n"
    "provider gives. It sits in the panel's tray, shows whether the connection\n"
    "is protected, and draws a live map of the countries the traffic goes to and\n"
    "the path it takes out of the tunnel.\n"
    "\n"
    "The tunnel runs in a small system service (halvovpn-tunnel) that an\n"
    "administrator approves once through polkit; the desktop application talks\n"
    "to it as the logged-in user. OpenVPN sessions are run by the OpenVPN 3\n"
    "core built into the service.")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_PREFIX "/usr")
# The programs carry the installer's path of the prefix the build was
# configured for: a package for /usr comes only from a build configured for
# /usr (the preset "package"); any other would lack its tunnel service.
set(CPACK_HALVO_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/CPackProjectConfig.cmake)
# The launcher entry and the polkit action name installed paths: install
# with DESTDIR so the prefix they see is the one on the target machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Libraries from dpkg-shlibdeps; the programs the tunnel service needs at
# run time besides: systemd runs it, polkit and pkexec approve its install.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, polkitd, pkexec")
# An authentication agent shows the administrator's prompt on the desktop;
# desktops bring their own, so any one of them does.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "policykit-1-gnome | polkit-kde-agent-1 | lxpolkit | mate-polkit | gnome-shell")
# Binaries go in stripped; their debug information goes to the -dbgsym
# package (build ids under /usr/lib/debug).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/SplitDebugSymbols.cmake)
set(CPACK_HALVO_DEBUG_KEEP ${PROJECT_BINARY_DIR}/package-debug)
# The tunnel service an administrator approved lives outside the package's
# files: removing the package removes it first.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/package-scripts/prerm ${PROJECT_BINARY_DIR}/package-scripts/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(HALVO_PACKAGE_INSTALLER_PATH "${HALVO_TUNNEL_HELPER_PATH}")
foreach(script prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${PROJECT_BINARY_DIR}/package-scripts/${script} @ONLY)
endforeach()
include(CPack)
