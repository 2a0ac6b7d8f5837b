/*
 * Declares the parsed form of the program's command line, the parser that fills it, and the usage
 * text that lists the same options. parseLaunchOptions returns either a LaunchOptions or an error
 * message, so a caller must check which alternative the variant holds before reading any flag.
 * kLaunchUsage is only text for printing and the parser does not consult it, so a new option has
 * to be added to both.
 */
#pragma once

// The command line of HalvoVPNMac.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace halvo {

// The option names here must match the words parseLaunchOptions compares against, because nothing
// ties the two together.
inline constexpr const char* kLaunchUsage =
    "Usage: HalvoVPNMac [--console] [--login-start] [--tray-icons <folder>]\n"
    "  or:  HalvoVPNMac --help | --version\n"
    "HalvoVPN connects this machine to a VPN server with an OpenVPN profile, sits in\n"
    "the panel's tray and draws a live map of where the traffic goes.\n"
    "Options:\n"
    "  --console              (developers) stand in for the interface script: drive the\n"
    "                         script host with JSON lines on standard input and print the\n"
    "                         answers, events and what a person sees as JSON lines; runs\n"
    "                         without a display too. Without it HalvoVPN runs the bundle's\n"
    "                         interface script (main.jsbundle) in its window\n"
    "  --login-start          started by the session at login (the autostart entry): when\n"
    "                         HalvoVPN already runs, nothing happens; otherwise it starts as\n"
    "                         usual, the window shown or not as \"startMinimized\" says\n"
    "  --tray-icons <folder>  write the menu-bar item's icons there as PNG files\n"
    "                         (StatusItem.png and @2x each time it changes, every look once),\n"
    "                         and the connection atlas as Atlas.png each time it is drawn\n"
    "  -h, --help             print this text and exit\n"
    "  --version              print the version and exit\n"
    "One HalvoVPN runs per desktop session: a second launch shows the running one's\n"
    "window and ends (console runs are not counted).\n"
    "The bundle is the folder named by HALVO_BUNDLE, else the executable's own folder;\n"
    "XDG_CONFIG_HOME and XDG_DATA_HOME place the defaults, autostart entry and diagnostics;\n"
    "HALVO_WEB_INSPECTOR=1 turns on the web inspector of the interface (developers).\n";

// Every member starts unset and changes only when its option appears, and a repeated flag just
// sets it again. help and version are only recorded; the caller decides what to print and whether
// to go on.
struct LaunchOptions {
    // Set by --console.
    bool console = false;
    // Started by the session's autostart entry rather than by a person.
    bool loginStart = false;
    // Empty unless --tray-icons was given; the parser never stores an empty path here, because an
    // empty folder is returned as an error instead.
    std::optional<std::filesystem::path> trayIconFolder;
    // Set by either -h or --help.
    bool help = false;
    bool version = false;
};

// The options of `arguments` (the program name left out), or what is wrong
// with them.
[[nodiscard]] std::variant<LaunchOptions, std::string> parseLaunchOptions(std::span<const std::string_view> arguments);

}  // namespace halvo
