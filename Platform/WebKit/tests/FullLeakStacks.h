#pragma once

// Included by exactly one file of each test program that runs the web
// engine. GTK's libraries are built without frame pointers, so the quick
// unwinder stops inside them: with full unwinding a leak report reaches the
// frames that tell whose allocation it was, and the library leaks that
// cmake/lsan-suppressions.txt names are matched as such.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
