#pragma once

// The application's process: parses the command line (LaunchOptions.h),
// sets up the process-wide pieces (diagnostics as the application, the
// tunnel service that runs the extension shipped in the bundle, termination
// signals), launches the application scene, runs the main loop until the
// application terminates and answers the exit status: 0 after a termination
// the quit flow allowed, 2 for a bad command line.
//
// One application runs per desktop session (GtkApplicationHost.h): a second
// launch hands over to the running one (which shows its window as a reopen
// does) and ends with 0; with --login-start it changes nothing; --console
// runs are not counted. The host also puts the menus, shortcuts and icon on
// the GTK window and shows the About panel as a GTK dialog.
//
// Where a display can be had, the main window is a GTK window on it (with
// or without --console), the atlas view's page is drawn inside it and its
// scrolls, pinches and pointer events reach the local event monitors
// (AtlasWindowPlacement.h); without one the window is only the in-memory
// model, as the console has always shown it.
//
// With --console a ConsoleSession reads standard input and writes standard
// output (ConsoleSession.h); its {"ui": "screenshot"} writes the window as
// it is on screen to <tray-icon folder>/Window.png.

namespace halvo {

[[nodiscard]] int runHalvoVpnMac(int argc, char** argv);

}  // namespace halvo
