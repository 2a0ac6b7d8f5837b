// The OpenVPN 3 core's client API, compiled once. The core is a header
// library whose client class is implemented in client/ovpncli.cpp; this unit
// is the one place that implementation is built, with the configuration
// HalvoOpenVpn3Core's compile definitions give every user of the API.
//
// Among them OPENVPN_EXTERNAL_TUN_FACTORY: the client is then an
// ExternalTun::Factory, and the tun client it makes for each session comes
// from the embedding (CoreTunClient), which takes the core's packets
// directly instead of through a descriptor.

#define OPENVPN_USE_SITNL
#include <client/ovpncli.cpp>
#include <openvpn/crypto/data_epoch.cpp>
