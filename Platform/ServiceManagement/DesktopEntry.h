#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// Reading and writing the parts of a freedesktop.org desktop entry file
// (the format of XDG autostart entries) that a login item needs.

// Escapes a value of type string for the file: backslash, newline, tab and
// carriage return become \\, \n, \t and \r; a leading space becomes \s.
[[nodiscard]] std::string escapeDesktopEntryValue(std::string_view value);
// Undoes escapeDesktopEntryValue; unknown escapes are kept as they stand.
[[nodiscard]] std::string unescapeDesktopEntryValue(std::string_view value);

// The command line of the Exec key for `argv` (program first), quoted by the
// Exec rules: an argument that is empty or holds a reserved character is put
// in double quotes with ", `, $ and \ escaped by a backslash, and every % is
// doubled so that no field code is read into it. The result is the value
// before escapeDesktopEntryValue. nullopt when `argv` cannot be expressed: it
// is empty, an argument holds a NUL byte or is not UTF-8, or the program
// holds "=" (which the rules forbid in the program name).
[[nodiscard]] std::optional<std::string> formatExecCommandLine(const std::vector<std::string>& argv);
// Splits an Exec command line (after unescapeDesktopEntryValue) back into its
// arguments; nullopt when it breaks the quoting rules or holds a field code.
[[nodiscard]] std::optional<std::vector<std::string>> parseExecCommandLine(std::string_view commandLine);

// The keys of the "Desktop Entry" group, values unescaped. Comments, blank
// lines, other groups and localised keys ("Name[de]") are skipped; for a key
// given twice the last value holds. nullopt when the text has no
// "Desktop Entry" group.
[[nodiscard]] std::optional<std::map<std::string, std::string>> parseDesktopEntry(std::string_view text);

// A boolean value: "true" or "1" is true, "false" or "0" is false.
[[nodiscard]] std::optional<bool> desktopEntryBoolean(std::string_view value);

}  // namespace halvo
