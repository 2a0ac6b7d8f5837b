# Writes the application's launcher entry at install time, when the final
# prefix is known. Set before including:
#   HALVO_LAUNCHER_FILE     where the entry goes (DESTDIR included)
#   HALVO_LAUNCHER_PROGRAM  the installed program's absolute path (no DESTDIR)
#   HALVO_LAUNCHER_ICON     the icon name in the icon theme
#
# Exec is quoted by the desktop entry rules: an argument with a reserved
# character goes in double quotes with ", `, $ and \ escaped, % is doubled,
# and the value's own escaping then doubles every backslash.

if(HALVO_LAUNCHER_PROGRAM MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix holds a control character; no launcher entry can start it.")
endif()
set(exec "${HALVO_LAUNCHER_PROGRAM}")
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[ \"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# The string value's escaping, then a leading space kept as \s.
string(REPLACE "\\" "\\\\" exec "${exec}")

file(WRITE "${HALVO_LAUNCHER_FILE}" "[Desktop Entry]
Type=Application
Version=1.0
Name=HalvoVPN
GenericName=VPN Client
Comment=Connect through a VPN and see where your traffic goes
Exec=${exec}
Icon=${HALVO_LAUNCHER_ICON}
Terminal=false
StartupNotify=true
StartupWMClass=HalvoVPNMac
Categories=Network;
Keywords=VPN;OpenVPN;
")
message(STATUS "Installing: ${HALVO_LAUNCHER_FILE}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${HALVO_LAUNCHER_FILE}")
