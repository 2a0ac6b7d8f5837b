/*
 * Checks that the keys of a call's arguments can serve as parameter names, and turns the arguments
 * into one JSON text. isScriptIdentifier accepts only ASCII letters, digits, underscore and
 * dollar, with no leading digit, and then rejects the listed reserved words. pageArgumentsJson
 * applies that check to every key and serialises the dictionary in compact form.
 */
#include "Platform/WebKit/PageScriptCall.h"

#include <algorithm>
#include <array>

namespace halvo {

namespace {

// Words that cannot name a parameter of the function the call runs in.
constexpr std::array<std::string_view, 48> kReservedWords = {
    "arguments",  "await",     "break",     "case",    "catch",   "class",   "const",   "continue",
    "debugger",   "default",   "delete",    "do",      "else",    "enum",    "eval",    "export",
    "extends",    "false",     "finally",   "for",     "function", "if",     "implements", "import",
    "in",         "instanceof", "interface", "let",    "new",     "null",    "package", "private",
    "protected",  "public",    "return",    "static",  "super",   "switch",  "this",    "throw",
    "true",       "try",       "typeof",    "var",     "void",    "while",   "with",    "yield",
};

bool isIdentifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

bool isScriptIdentifier(std::string_view name) {
    // An empty name, or one that starts with a digit such as "2x", fails here before the scan of
    // each character.
    if (name.empty() || !isIdentifierStart(name.front())) return false;
    if (!std::all_of(name.begin(), name.end(), isIdentifierPart)) return false;
    return std::find(kReservedWords.begin(), kReservedWords.end(), name) == kReservedWords.end();
}

std::optional<std::string> pageArgumentsJson(const nlohmann::json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    for (const auto& [name, value] : arguments.items())
        if (!isScriptIdentifier(name)) return std::nullopt;
    // Indent -1 writes the text on one line. The replace handler keeps dump from throwing on
    // ill-formed UTF-8, and ASCII escaping stays off.
    return arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace halvo
