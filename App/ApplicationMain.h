#pragma once

// The application's process: parses the command line (LaunchOptions.h),
// sets up the process-wide pieces (diagnostics as the application, the
// tunnel service that runs the extension shipped in the bundle, termination
// signals), launches the application scene, runs the main loop until the
// application terminates and answers the exit status: 0 after a termination
// the quit flow allowed, 2 for a bad command line.
//
// With --console a ConsoleSession reads standard input and writes standard
// output (ConsoleSession.h).

namespace halvo {

[[nodiscard]] int runHalvoVpnMac(int argc, char** argv);

}  // namespace halvo
