/*
 * Checks an OpenVPN-style client profile line by line against a fixed allow-list and rebuilds it
 * in one canonical form. evaluateProfile splits the text into lines and refuses zero bytes,
 * over-long lines and control characters. Allowed inline blocks are copied as they are; every
 * other line is tokenised the way the daemon reads it, looked up in kRules, and checked for
 * argument count, plain characters, listed first values and a per-rule check. Each accepted
 * directive is written out again as its name followed by double-quoted arguments, while facts the
 * caller needs are gathered into AcceptedProfile. The first refusal ends evaluation, and a profile
 * without any remote is refused as a whole.
 */
#include "Platform/OpenVpnAdapter/ProfilePolicy.h"

#include <algorithm>
#include <array>
#include <optional>

namespace halvo {
namespace {

using Arguments = std::vector<std::string>;

// ---- argument checks ------------------------------------------------------

// No control characters, and nothing the canonical writer would have to
// escape inside double quotes.
bool isPlain(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
    }
    return true;
}

bool isNumber(std::string_view text) {
    // One to ten ASCII digits with no sign, so "+5", "-1" and "" are all refused.
    if (text.empty() || text.size() > 10) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isPort(std::string_view text) {
    if (!isNumber(text)) return false;
    // Leading zeros are allowed: "00080" gives 80 and passes, while "0" and "65536" are refused.
    const long value = std::stol(std::string(text));
    return value >= 1 && value <= 65535;
}

// A host name or an IPv4/IPv6 address text.
bool isHost(std::string_view text) {
    // Only the characters are checked, not the structure: letters, digits, dot, hyphen, colon (for
    // IPv6) and underscore (for keywords such as net_gateway). A slash is not allowed, which is
    // why checkRouteIpv6 splits off the prefix length first.
    if (text.empty() || text.size() > 253) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == ':' || c == '_';
    });
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> values) {
    return std::find(values.begin(), values.end(), text) != values.end();
}

// `list` holds blank-separated words.
bool isListed(std::string_view text, std::string_view list) {
    // Matches whole words only. With list "no asym" and text "asym", the first word "no" fails,
    // "no " is dropped, and the remaining "asym" matches. The text "as" never matches.
    while (!list.empty()) {
        const auto end = list.find(' ');
        if (list.substr(0, end) == text) return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

bool isTransport(std::string_view text) {
    return isOneOf(text, {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client",
                          "tcp6-client"});
}

bool allNumbers(const Arguments& args) {
    return std::all_of(args.begin(), args.end(), [](const std::string& a) { return isNumber(a); });
}

bool checkRemote(const Arguments& args) {
    if (!isHost(args[0])) return false;
    if (args.size() > 1 && !isPort(args[1])) return false;
    if (args.size() > 2 && !isTransport(args[2])) return false;
    return true;
}

bool checkDev(const Arguments& args) {
    // "tun" or "tunN": the daemon must make a tun device (never a tap, never
    // an existing interface of another kind).
    const std::string& name = args[0];
    // rfind(..., 0) tests for a prefix. Together with the six-character cap this allows "tun"
    // followed by at most three digits: "tun", "tun0" and "tun123" pass, while "tun1234", "tunx"
    // and "tap0" are refused.
    if (name.rfind("tun", 0) != 0 || name.size() > 6) return false;
    // Starting three characters in is safe because the prefix test has already passed.
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool checkResolvRetry(const Arguments& args) { return args[0] == "infinite" || isNumber(args[0]); }

bool checkTlsVersionMin(const Arguments& args) {
    if (!isOneOf(args[0], {"1.0", "1.1", "1.2", "1.3"})) return false;
    // The optional second argument may only be "or-highest".
    return args.size() == 1 || args[1] == "or-highest";
}

bool checkVerifyX509Name(const Arguments& args) {
    // The name itself is only checked by isPlain; a second argument must be one of the three match
    // kinds.
    return args.size() == 1 || isOneOf(args[1], {"name", "name-prefix", "subject"});
}

bool checkRedirectFlags(const Arguments& args) {
    return std::all_of(args.begin(), args.end(), [](const std::string& a) {
        return isOneOf(a, {"local", "autolocal", "def1", "bypass-dhcp", "bypass-dns", "block-local", "ipv6",
                           "!ipv4"});
    });
}

bool checkMssfix(const Arguments& args) {
    // The mssfix rule allows zero arguments, so a bare "mssfix" is accepted.
    if (args.empty()) return true;
    if (!isNumber(args[0])) return false;
    return args.size() == 1 || isOneOf(args[1], {"mtu", "fixed"});
}

bool checkFragment(const Arguments& args) { return isNumber(args[0]) && (args.size() == 1 || args[1] == "mtu"); }

bool checkTunMtu(const Arguments& args) { return allNumbers(args); }

bool checkRoute(const Arguments& args) {
    // network [netmask] [gateway] [metric]; the keywords stand for addresses
    // the daemon knows.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Position 3 is the metric and must be numeric. Positions 0 to 2 only need host
        // characters, so keywords such as vpn_gateway pass alongside addresses.
        if (i == 3) {
            if (!isNumber(a)) return false;
            continue;
        }
        if (!isHost(a)) return false;
    }
    return true;
}

bool checkRouteIpv6(const Arguments& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Position 2 is the metric. Positions 0 and 1 may carry "/prefix": "fd00::/64" splits into
        // host "fd00::" and number "64". "fd00::/" gives an empty prefix, which isNumber refuses.
        if (i == 2) {
            if (!isNumber(a)) return false;
            continue;
        }
        const auto slash = a.find('/');
        // With no slash, substr(0, npos) is the whole argument.
        if (!isHost(a.substr(0, slash))) return false;
        if (slash != std::string::npos && !isNumber(a.substr(slash + 1))) return false;
    }
    return true;
}

bool checkDhcpOption(const Arguments& args) {
    // The first argument names the option kind. The rule allows at most two arguments, so at most
    // one value follows, and it is checked with the host character class.
    return isOneOf(args[0], {"DNS", "DNS6", "DOMAIN", "DOMAIN-SEARCH", "ADAPTER_DOMAIN_SUFFIX", "WINS", "NBDD",
                             "NTP", "NBT", "NBS", "DISABLE-NBT"}) &&
           std::all_of(args.begin() + 1, args.end(), [](const std::string& a) { return isHost(a); });
}

bool checkPullFilter(const Arguments& args) { return isOneOf(args[0], {"accept", "ignore", "reject"}); }

bool checkHexList(const Arguments& args) {
    return std::all_of(args.begin(), args.end(), [](const std::string& a) {
        return std::all_of(a.begin(), a.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
                   c == ':' || c == ',';
        });
    });
}

using Check = bool (*)(const Arguments&);

struct Rule {
    std::string_view name;
    // minArgs and maxArgs are inclusive bounds on the number of arguments after the name.
    std::size_t minArgs;
    std::size_t maxArgs;
    Check check;  // null: plain arguments
    std::string_view values = {};  // when set: the only values of the first argument, blank-separated
};

// Upper bound for directives with open-ended argument lists, such as remote-cert-ku.
constexpr std::size_t kMany = 16;

// The directives a client profile may carry. Everything else is refused:
// anything that runs a command (up, down, route-up, tls-verify, iproute ...),
// loads code (plugin, engine, providers, pkcs11-providers), names a file or
// folder (log, status, writepid, cd, chroot, config, ca/cert/key paths,
// auth-user-pass with a file, askpass, crl-verify, tls-export-cert ...),
// opens management, changes the environment (setenv, setenv-safe), daemonises
// or drops into another user, or serves as a server.
const std::array kRules = {
    Rule{"client", 0, 0, nullptr},
    Rule{"tls-client", 0, 0, nullptr},
    Rule{"pull", 0, 0, nullptr},
    Rule{"nobind", 0, 0, nullptr},
    Rule{"float", 0, 0, nullptr},
    Rule{"persist-key", 0, 0, nullptr},
    Rule{"persist-tun", 0, 0, nullptr},
    Rule{"persist-remote-ip", 0, 0, nullptr},
    Rule{"persist-local-ip", 0, 0, nullptr},
    Rule{"auth-nocache", 0, 0, nullptr},
    Rule{"auth-user-pass", 0, 0, nullptr},
    Rule{"remote-random", 0, 0, nullptr},
    Rule{"remote-random-hostname", 0, 0, nullptr},
    Rule{"mute-replay-warnings", 0, 0, nullptr},
    Rule{"fast-io", 0, 0, nullptr},
    Rule{"ping-timer-rem", 0, 0, nullptr},
    Rule{"tun-ipv6", 0, 0, nullptr},
    Rule{"allow-pull-fqdn", 0, 0, nullptr},
    Rule{"route-nopull", 0, 0, nullptr},
    Rule{"tls-exit", 0, 0, nullptr},
    Rule{"dev", 1, 1, checkDev},
    Rule{"dev-type", 1, 1, nullptr, "tun"},
    Rule{"topology", 1, 1, nullptr, "subnet net30 p2p"},
    Rule{"proto", 1, 1, [](const Arguments& a) { return isTransport(a[0]); }},
    Rule{"remote", 1, 3, checkRemote},
    Rule{"port", 1, 1, [](const Arguments& a) { return isPort(a[0]); }},
    Rule{"rport", 1, 1, [](const Arguments& a) { return isPort(a[0]); }},
    Rule{"connect-retry", 1, 2, allNumbers},
    Rule{"connect-retry-max", 1, 1, allNumbers},
    Rule{"connect-timeout", 1, 1, allNumbers},
    Rule{"server-poll-timeout", 1, 1, allNumbers},
    Rule{"resolv-retry", 1, 1, checkResolvRetry},
    Rule{"keepalive", 2, 2, allNumbers},
    Rule{"ping", 1, 1, allNumbers},
    Rule{"ping-restart", 1, 1, allNumbers},
    Rule{"ping-exit", 1, 1, allNumbers},
    Rule{"hand-window", 1, 1, allNumbers},
    Rule{"tran-window", 1, 1, allNumbers},
    Rule{"tls-timeout", 1, 1, allNumbers},
    Rule{"reneg-sec", 1, 2, allNumbers},
    Rule{"reneg-bytes", 1, 1, allNumbers},
    Rule{"reneg-pkts", 1, 1, allNumbers},
    Rule{"replay-window", 1, 2, allNumbers},
    Rule{"explicit-exit-notify", 0, 1, allNumbers},
    Rule{"cipher", 1, 1, nullptr},
    Rule{"data-ciphers", 1, 1, nullptr},
    Rule{"data-ciphers-fallback", 1, 1, nullptr},
    Rule{"ncp-ciphers", 1, 1, nullptr},
    Rule{"auth", 1, 1, nullptr},
    Rule{"tls-cipher", 1, 1, nullptr},
    Rule{"tls-ciphersuites", 1, 1, nullptr},
    Rule{"tls-groups", 1, 1, nullptr},
    Rule{"ecdh-curve", 1, 1, nullptr},
    Rule{"tls-version-min", 1, 2, checkTlsVersionMin},
    Rule{"tls-version-max", 1, 1, nullptr, "1.0 1.1 1.2 1.3"},
    Rule{"tls-cert-profile", 1, 1, nullptr, "insecure legacy preferred suiteb"},
    Rule{"key-direction", 1, 1, nullptr, "0 1"},
    Rule{"verify-x509-name", 1, 2, checkVerifyX509Name},
    Rule{"remote-cert-tls", 1, 1, nullptr, "server client"},
    Rule{"remote-cert-ku", 1, kMany, checkHexList},
    Rule{"remote-cert-eku", 1, 1, nullptr},
    Rule{"verify-hash", 1, 2, nullptr},
    Rule{"peer-fingerprint", 1, 1, checkHexList},
    Rule{"tun-mtu", 1, 2, checkTunMtu},
    Rule{"link-mtu", 1, 1, allNumbers},
    Rule{"mssfix", 0, 2, checkMssfix},
    Rule{"fragment", 1, 2, checkFragment},
    Rule{"mtu-disc", 1, 1, nullptr, "no maybe yes"},
    Rule{"sndbuf", 1, 1, allNumbers},
    Rule{"rcvbuf", 1, 1, allNumbers},
    Rule{"txqueuelen", 1, 1, allNumbers},
    Rule{"verb", 1, 1, allNumbers},
    Rule{"mute", 1, 1, allNumbers},
    // Compression only as stubs: framing without compressing.
    Rule{"compress", 0, 1, nullptr, "stub stub-v2"},
    Rule{"comp-lzo", 1, 1, nullptr, "no"},
    Rule{"allow-compression", 1, 1, nullptr, "no asym"},
    Rule{"route", 1, 4, checkRoute},
    Rule{"route-ipv6", 1, 3, checkRouteIpv6},
    Rule{"route-metric", 1, 1, allNumbers},
    Rule{"redirect-gateway", 0, 8, checkRedirectFlags},
    Rule{"redirect-private", 0, 8, checkRedirectFlags},
    Rule{"dhcp-option", 1, 2, checkDhcpOption},
    Rule{"pull-filter", 2, 2, checkPullFilter},
};

// Inline blocks that carry keys and certificates instead of file paths.
constexpr std::array<std::string_view, 8> kInlineTags = {
    "ca", "cert", "key", "tls-auth", "tls-crypt", "tls-crypt-v2", "extra-certs", "peer-fingerprint",
};

// Linear search; the first rule with the name wins, and null means the directive is refused.
const Rule* findRule(std::string_view name) {
    for (const Rule& rule : kRules) {
        if (rule.name == name) return &rule;
    }
    return nullptr;
}

bool isInlineTag(std::string_view tag) {
    return std::find(kInlineTags.begin(), kInlineTags.end(), tag) != kInlineTags.end();
}

bool hasControlCharacters(std::string_view line) {
    // Tab is allowed because the tokeniser treats it as a blank. A trailing CR has already been
    // removed by splitLines, so only a CR inside a line reaches this test and is refused.
    return std::any_of(line.begin(), line.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// ---- tokenising -----------------------------------------------------------

struct Tokens {
    std::vector<std::string> words;
    // Set when a quote is still open at the end of the line; evaluateProfile refuses the line.
    bool unterminatedQuote = false;
};

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Splits one line the way the daemon's option reader does: words separated
// by blanks, double quotes (with backslash escapes) and single quotes
// (literal) group, a backslash outside single quotes takes the next
// character literally, and an unquoted '#' or ';' that starts a word begins
// a comment.
Tokens tokenise(std::string_view line) {
    Tokens out;
    std::string word;
    bool inWord = false;
    enum class Quote { none, dbl, sgl } quote = Quote::none;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Inside single quotes every character is literal, backslash included, up to the closing
        // quote.
        if (quote == Quote::sgl) {
            if (c == '\'') quote = Quote::none; else word += c;
            continue;
        }
        if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            inWord = true;
            continue;
        }
        if (quote == Quote::dbl) {
            if (c == '"') quote = Quote::none; else word += c;
            continue;
        }
        if (isSpace(c)) {
            if (inWord) out.words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        // '#' or ';' only starts a comment at the start of a word: "a#b" stays one word, while "a
        // #b" yields just "a".
        if (!inWord && (c == '#' || c == ';')) break;
        inWord = true;
        // A quote can open in the middle of a word: ab"c d" becomes "abc d". Opening a quote sets
        // inWord, so "" yields an empty word, which isPlain later refuses.
        if (c == '"') quote = Quote::dbl;
        else if (c == '\'') quote = Quote::sgl;
        else word += c;
    }
    if (quote != Quote::none) out.unterminatedQuote = true;
    if (inWord) out.words.push_back(std::move(word));
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Splits into lines; a trailing "\r" belongs to the line end.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

Failure<ProfileRefusal> refuse(std::size_t line, std::string directive, std::string reason) {
    return failure(ProfileRefusal{line, std::move(directive), std::move(reason)});
}

}  // namespace

// ipv4 starts as true because the redirect itself covers IPv4 unless "!ipv4" appears. Other flags
// are ignored: {"def1","ipv6"} gives ipv4 and ipv6 true and local false.
RedirectGatewayFlags redirectGatewayFlags(const std::vector<std::string>& arguments) {
    RedirectGatewayFlags flags;
    flags.ipv4 = true;
    for (const std::string& a : arguments) {
        if (a == "ipv6") flags.ipv6 = true;
        else if (a == "!ipv4") flags.ipv4 = false;
        else if (a == "local") flags.local = true;
    }
    return flags;
}

Result<AcceptedProfile, ProfileRefusal> evaluateProfile(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return refuse(0, {}, "the profile holds a zero byte");

    AcceptedProfile accepted;
    std::size_t remotes = 0;
    const std::vector<std::string_view> lines = splitLines(text);

    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::size_t lineNumber = index + 1;
        const std::string_view line = lines[index];
        // Measured on the raw line before trimming, so leading blanks count towards the limit.
        if (line.size() > kMaximumProfileLineLength) return refuse(lineNumber, {}, "line too long");
        if (hasControlCharacters(line)) return refuse(lineNumber, {}, "control character");

        const std::string_view body = trimmed(line);
        // Blank lines and comment lines are dropped and never reach the output.
        if (body.empty() || body.front() == '#' || body.front() == ';') continue;

        // Inline block: "<tag>" alone on its line, up to the line that
        // starts with "</tag>".
        if (body.front() == '<') {
            // The line must be at least "<x>". A closing tag with no open block, or text after the
            // tag such as "<ca> x", is refused. For "<ca>" the tag becomes "ca".
            if (body.size() < 3 || body.back() != '>' || body[1] == '/') {
                return refuse(lineNumber, std::string(body), "not an inline block");
            }
            const std::string tag(body.substr(1, body.size() - 2));
            if (!isInlineTag(tag)) return refuse(lineNumber, tag, "inline block not allowed");
            const std::string closing = "</" + tag + ">";
            std::string content;
            std::size_t end = index + 1;
            // Lines inside a block get the same length and control-character checks but are not
            // tokenised, so quotes and comment characters pass through unchanged.
            for (; end < lines.size(); ++end) {
                const std::string_view inner = lines[end];
                if (inner.size() > kMaximumProfileLineLength) return refuse(end + 1, tag, "line too long");
                if (hasControlCharacters(inner)) return refuse(end + 1, tag, "control character");
                // The closing tag is found after trimming, so leading blanks before it are
                // accepted.
                if (trimmed(inner).rfind(closing, 0) == 0) {
                    // The daemon ends the block at the tag; anything after it
                    // on the line would go unchecked.
                    if (trimmed(inner) != closing) return refuse(end + 1, tag, "text after the end of a block");
                    break;
                }
                // Inner lines are kept untrimmed, each ending in "\n"; any CR was already dropped
                // by splitLines.
                content.append(inner).push_back('\n');
            }
            // Running out of lines means there was no closing tag; the refusal names the opening
            // line.
            if (end == lines.size()) return refuse(lineNumber, tag, "inline block not closed");
            // The block is written out with bare tags, whatever blanks surrounded them in the
            // input.
            accepted.text += "<" + tag + ">\n" + content + closing + "\n";
            // The loop's ++index then moves past the closing line.
            index = end;
            continue;
        }

        Tokens tokens = tokenise(body);
        if (tokens.unterminatedQuote) return refuse(lineNumber, {}, "unterminated quote");
        if (tokens.words.empty()) continue;
        std::string name = std::move(tokens.words.front());
        // The daemon accepts "--name" in files too.
        if (name.rfind("--", 0) == 0) name.erase(0, 2);
        Arguments args(std::make_move_iterator(tokens.words.begin() + 1), std::make_move_iterator(tokens.words.end()));

        const Rule* rule = findRule(name);
        if (rule == nullptr) return refuse(lineNumber, name, "directive not allowed");
        if (args.size() < rule->minArgs || args.size() > rule->maxArgs) {
            return refuse(lineNumber, name, "wrong number of arguments");
        }
        for (const std::string& a : args) {
            if (!isPlain(a)) return refuse(lineNumber, name, "argument not allowed");
        }
        // The listed values apply only to the first argument. The non-empty test lets "compress"
        // with no arguments through, while "compress lz4" is refused.
        if (!rule->values.empty() && !args.empty() && !isListed(args[0], rule->values)) {
            return refuse(lineNumber, name, "argument not allowed");
        }
        if (rule->check != nullptr && !rule->check(args)) return refuse(lineNumber, name, "argument not allowed");

        if (name == "remote") ++remotes;
        // The rule allows auth-user-pass only without arguments, so the credentials must come from
        // the user rather than a file.
        if (name == "auth-user-pass") accepted.autologin = false;
        // A later redirect-gateway line replaces an earlier one; redirect-private does not set
        // this field.
        if (name == "redirect-gateway") accepted.redirectGateway = redirectGatewayFlags(args);
        if (name == "route-nopull") accepted.routeNoPull = true;
        if (name == "pull-filter") {
            // checkPullFilter has already limited args[0] to the three words, so the final branch
            // means "reject".
            const PullFilter::Action action = args[0] == "accept"   ? PullFilter::Action::accept
                                              : args[0] == "ignore" ? PullFilter::Action::ignore
                                                                    : PullFilter::Action::reject;
            // The filter text is only checked by isPlain.
            accepted.pullFilters.push_back(PullFilter{action, args[1]});
        }

        // Canonical form: remote host.example 1194 udp becomes remote "host.example" "1194" "udp".
        std::string out = name;
        for (const std::string& a : args) out += " \"" + a + "\"";
        // Quoting adds three characters per argument, so a line within the limit on input can
        // exceed it once rewritten; such a line is refused.
        if (out.size() > kMaximumProfileLineLength) return refuse(lineNumber, name, "line too long");
        accepted.text += out + "\n";
    }

    if (remotes == 0) return refuse(0, "remote", "no server to connect to");
    return accepted;
}

}  // namespace halvo
