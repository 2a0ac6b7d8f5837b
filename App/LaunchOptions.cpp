/*
 * Turns the words after the program name into LaunchOptions in one left-to-right pass, where each
 * recognised word sets one flag or the icon folder. The first unknown word, or a --tray-icons
 * without a non-empty folder, stops the pass. The function then returns an error text instead of
 * options.
 */
#include "App/LaunchOptions.h"

#include "Platform/ServiceManagement/AppService.h"

namespace halvo {

std::variant<LaunchOptions, std::string> parseLaunchOptions(std::span<const std::string_view> arguments) {
    LaunchOptions options;
    // Two forms are accepted: "--tray-icons DIR" and "--tray-icons=DIR". The joined form is found
    // by comparing the first 13 characters (the name plus '=') with "--tray-icons=", so
    // "--tray-iconsX" falls through to unknown argument.
    constexpr std::string_view kTrayIcons = "--tray-icons";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--console") {
            options.console = true;
        } else if (argument == kLoginStartArgument) {
            options.loginStart = true;
        } else if (argument == "-h" || argument == "--help") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == kTrayIcons || argument.substr(0, kTrayIcons.size() + 1) == "--tray-icons=") {
            std::string_view folder;
            if (argument == kTrayIcons) {
                if (i + 1 >= arguments.size()) return std::string("--tray-icons needs a folder");
                // The next word is taken as the folder even when it starts with dashes. For
                // example, "--tray-icons --console" sets the folder to "--console" and leaves
                // console off.
                folder = arguments[++i];
            } else {
                folder = argument.substr(kTrayIcons.size() + 1);
            }
            if (folder.empty()) return std::string("--tray-icons needs a folder");
            // A later --tray-icons replaces the folder of an earlier one.
            options.trayIconFolder = std::filesystem::path(folder);
        } else {
            return "unknown argument \"" + std::string(argument) + "\"";
        }
    }
    return options;
}

}  // namespace halvo
