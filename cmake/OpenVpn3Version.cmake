# The pinned release of the OpenVPN 3 core: what the build unpacks
# (OpenVpn3Core.cmake) and what the package's copyright names.
set(HALVO_OPENVPN3_VERSION 3.11.7)
set(HALVO_OPENVPN3_SHA256 9708a12dfd02c7ff5b52af6a1bba45a7765e48ce99a895f4badf4a52f6f4a804)
