/*
 * Converts between argument vectors, Exec command lines and desktop entry text. Writing runs
 * formatExecCommandLine and then escapeDesktopEntryValue. Reading runs parseDesktopEntry, which
 * unescapes values, and then parseExecCommandLine, so each reading step undoes its writing step.
 * The parser keeps only the keys of the "[Desktop Entry]" group. The Exec parser rejects field
 * codes and bad quoting instead of guessing what was meant.
 */
#include "Platform/ServiceManagement/DesktopEntry.h"

#include <cstdint>

#include "Platform/Foundation/Utf8.h"

namespace halvo {

namespace {

// Characters that force an Exec argument into double quotes when it is written. The same
// characters make an unquoted argument invalid when it is read.
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
// Inside quotes, only these four characters take a backslash; any other escape makes
// parseExecCommandLine fail.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// Strips only spaces and tabs; a CR is left for the caller.
std::string_view trimFront(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trimFront(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Example: " a<tab>b" becomes "\sa\tb". Only a space at the very first position is escaped; later
// spaces stay literal.
std::string escapeDesktopEntryValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ':
                // Readers trim leading white space.
                out += i == 0 ? "\\s" : " ";
                break;
            default: out += c;
        }
    }
    return out;
}

std::string unescapeDesktopEntryValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash that ends the value is copied as it stands.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[i + 1]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            // An unknown escape keeps both characters, so "\x" stays "\x".
            default:
                out += '\\';
                out += value[i + 1];
        }
        ++i;
    }
    return out;
}

std::optional<std::string> formatExecCommandLine(const std::vector<std::string>& argv) {
    // An empty program, or a program containing '=', cannot be written. Every argument is then
    // checked in the loop.
    if (argv.empty() || argv.front().empty()) return std::nullopt;
    if (argv.front().find('=') != std::string::npos) return std::nullopt;
    std::string line;
    for (std::size_t n = 0; n < argv.size(); ++n) {
        const std::string& arg = argv[n];
        if (arg.find('\0') != std::string::npos || !isValidUtf8(arg)) return std::nullopt;
        if (n > 0) line += ' ';
        // Example: /a b/prog, --x and $HOME give "/a b/prog" --x "\$HOME".
        const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
        if (quote) line += '"';
        for (char c : arg) {
            if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) line += '\\';
            // '%' is doubled both inside and outside quotes, so per%cent becomes per%%cent.
            if (c == '%') line += '%';
            line += c;
        }
        if (quote) line += '"';
    }
    return line;
}

// Arguments are separated by one or more spaces. A tab or any other reserved character outside
// quotes rejects the whole line.
std::optional<std::vector<std::string>> parseExecCommandLine(std::string_view commandLine) {
    std::vector<std::string> argv;
    std::size_t i = 0;
    const std::size_t n = commandLine.size();
    while (i < n) {
        if (commandLine[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        bool inQuotes = false;
        bool quoted = false;
        for (; i < n; ++i) {
            const char c = commandLine[i];
            if (inQuotes) {
                if (c == '"') {
                    inQuotes = false;
                    continue;
                }
                if (c == '\\') {
                    if (i + 1 == n || kEscapedInQuotes.find(commandLine[i + 1]) == std::string_view::npos)
                        return std::nullopt;
                    arg += commandLine[++i];
                    continue;
                }
            } else {
                if (c == ' ') break;
                if (c == '"') {
                    // quoted records that quotes were seen, so "" yields an empty argument instead
                    // of none.
                    inQuotes = quoted = true;
                    continue;
                }
                if (kReserved.find(c) != std::string_view::npos) return std::nullopt;
            }
            if (c == '%') {
                // A lone '%' such as in %u is refused, while %% reads as a single '%'.
                if (i + 1 == n || commandLine[i + 1] != '%') return std::nullopt;  // a field code
                ++i;
            }
            arg += c;
        }
        // An unclosed quote rejects the line.
        if (inQuotes) return std::nullopt;
        if (!arg.empty() || quoted) argv.push_back(std::move(arg));
    }
    // A line of only spaces has no program, so it yields nullopt.
    if (argv.empty()) return std::nullopt;
    return argv;
}

std::optional<std::map<std::string, std::string>> parseDesktopEntry(std::string_view text) {
    std::map<std::string, std::string> keys;
    bool inGroup = false;
    bool sawGroup = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Trailing spaces belong to the value; only a CR of a CRLF ending goes.
        std::string_view line = trimFront(text.substr(0, end));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any group header ends the current group. Only "[Desktop Entry]" opens a group whose
            // keys are read, and a second such header reopens it.
            inGroup = trim(line) == "[Desktop Entry]";
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        // Localised keys such as Name[de] are skipped, so they cannot override the plain key.
        if (key.empty() || key.find('[') != std::string_view::npos) continue;
        // The value's leading blanks are removed before unescaping, so a "\s" written for a
        // leading space survives as a space.
        keys[std::string(key)] = unescapeDesktopEntryValue(trimFront(line.substr(eq + 1)));
    }
    // Text with no "[Desktop Entry]" header at all, such as "garbage\n", yields nullopt. A group
    // with no keys yields an empty map.
    if (!sawGroup) return std::nullopt;
    return keys;
}

// Any other spelling, such as "True" or "yes", is not a boolean.
std::optional<bool> desktopEntryBoolean(std::string_view value) {
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return std::nullopt;
}

}  // namespace halvo
