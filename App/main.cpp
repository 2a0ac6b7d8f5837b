// HalvoVPNMac: the desktop application (see App/ApplicationMain.h).

#include "App/ApplicationMain.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. GTK's libraries are built without frame pointers:
// full unwinding lets a leak report reach the frames that tell whose
// allocation it was.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

int main(int argc, char** argv) { return halvo::runHalvoVpnMac(argc, argv); }
