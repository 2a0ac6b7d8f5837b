// HalvoVPNMac: the desktop application (see App/ApplicationMain.h).

#include "App/ApplicationMain.h"

int main(int argc, char** argv) { return halvo::runHalvoVpnMac(argc, argv); }
