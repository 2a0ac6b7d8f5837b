// HalvoVPNMac: the desktop application (see App/ApplicationMain.h).

#include "App/ApplicationMain.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. GTK's libraries are built without frame pointers:
// full unwinding lets a leak report reach the frames that tell whose
// allocation it was.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// The same false report of JavaScriptCore's teardown the test preset
// suppresses (cmake/ubsan-suppressions.txt), for a run started by hand.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:suppressions=" HALVO_UBSAN_SUPPRESSIONS; }
#endif

int main(int argc, char** argv) { return halvo::runHalvoVpnMac(argc, argv); }
