#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the bundle's data need.
# Idempotent: installs only what is missing. Run as root (or with sudo).
set -euo pipefail

PACKAGES=(
  cmake
  ninja-build
  g++
  pkg-config
  libssl-dev
  nlohmann-json3-dev
  libicu-dev
  libpng-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  python3
  geoip-database
  iso-codes
  tzdata
  libgeoip-dev
  iproute2
  openvpn
  openssl
  python3-geopandas
  libwebkit2gtk-4.1-dev
  # The main window (GTK 3); its tests ask the X server about it with Xlib.
  libgtk-3-dev
  libx11-dev
  # The interface tests click through the X server (XTest).
  libxtst-dev
  xvfb
  # A real window manager for the desktop tests (minimise, restore, focus),
  # driven as a person would with xdotool and wmctrl.
  openbox
  xdotool
  wmctrl
  # The accessibility bus: the person's end-to-end test reads the window
  # as a screen reader does.
  at-spi2-core
  # desktop-file-validate checks the launcher and autostart entries.
  desktop-file-utils
  # The tray item: StatusNotifierItem and dbusmenu over GDBus (gio-2.0);
  # the tests run a private session bus of their own.
  libglib2.0-dev
  dbus-daemon
  # The OpenVPN 3 core (built from its pinned release source) and its
  # back ends: mbed TLS, standalone asio, LZ4 and the libraries its other
  # parts use.
  libmbedtls-dev
  libasio-dev
  liblz4-dev
  libfmt-dev
  libjsoncpp-dev
  libxxhash-dev
  libcap-dev
  # bench/tunnel/throughput.sh measures TCP through the tunnel with it.
  iperf3
  # The tunnel as a socket-activated system service: sd-daemon for the
  # service, systemd for systemd-analyze and systemd-socket-activate, and the
  # administrator's approval of its installation through polkit.
  libsystemd-dev
  systemd
  pkexec
  polkitd
  # The Debian package: cpack's DEB generator reads dependencies with
  # dpkg-shlibdeps and splits debug information with binutils; help2man
  # writes the man page from --help; lintian checks the package.
  dpkg-dev
  binutils
  file
  help2man
  lintian
)

# The interface's script bundles are built with Node.js and npm; a machine
# that already has both (from any source) keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
