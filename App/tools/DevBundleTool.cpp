// halvo-dev-bundle: makes the generated files of a development bundle and
// reads its diagnostics.
//
//   halvo-dev-bundle info --identifier <id> --version <x.y.z> --build-version <v>
//                         (--key <private key file> | --public-key <public key file>)
//                         --output <Info.json> [--direct-mode 1] [--executable <name>]
//       Writes the bundle's information dictionary (the program name
//       defaults to HalvoVPNMac; the tunnel extension's bundle can take the
//       same key with --executable HalvoVpnSystemTunnel). With --key its
//       diagnostics public key belongs to the X25519 private key kept
//       (base64, mode 0600) in <private key file>, which is made on the first
//       run and reused after, so a rebuild keeps old logs readable; the
//       private key stays in the build tree, never in the bundle. With
//       --public-key it is the recipient's public key as given (base64 of
//       the 32-byte key), whose private half the build never sees.
//   halvo-dev-bundle make-key --output <private key file>
//       Makes a new recipient key pair: the private key (base64, mode 0600)
//       goes to the file, which must not exist yet; the public key is printed.
//   halvo-dev-bundle public-key --key <private key file>
//       Prints the public key of a private key file.
//   halvo-dev-bundle images --output <Resources folder>
//       Draws TrayTemplate.png (22 × 22), TrayTemplate@2x.png (44 × 44) and
//       the application icon HalvoVPN.icns (PNG members of 128 and 256).
//   halvo-dev-bundle icon-theme --identifier <id> --output <hicolor folder>
//       Draws the application icon for the desktop's icon theme:
//       <N>x<N>/apps/<id>.png for the usual sizes and scalable/apps/<id>.svg,
//       the same shield on the same plate.
//   halvo-dev-bundle read-log --key <private key file> <log file>...
//       Prints the records of each log file as JSON lines.

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/AppKit/Bitmap.h"
#include "Platform/AppKit/Png.h"
#include "Platform/Crypto/X25519.h"
#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/ProjectVersion.h"
#include "VpnCore/Diagnostics/DiagnosticReader.h"

namespace fs = std::filesystem;
using namespace halvo;

namespace {

constexpr const char* kUsage =
    "Usage: halvo-dev-bundle info --identifier <id> --version <x.y.z> --build-version <v>\n"
    "                             (--key <private key file> | --public-key <public key file>)\n"
    "                             --output <Info.json> [--direct-mode 1] [--executable <name>]\n"
    "       halvo-dev-bundle make-key --output <private key file>\n"
    "       halvo-dev-bundle public-key --key <private key file>\n"
    "       halvo-dev-bundle images --output <Resources folder>\n"
    "       halvo-dev-bundle icon-theme --identifier <id> --output <hicolor folder>\n"
    "       halvo-dev-bundle read-log --key <private key file> <log file>...\n"
    "       halvo-dev-bundle --help | --version\n";

int fail(const std::string& message) {
    std::cerr << "halvo-dev-bundle: " << message << "\n";
    return 1;
}

// "--name value" pairs, and the plain arguments in order.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> plain;
};

std::optional<Arguments> parseArguments(int argc, char** argv, int first) {
    Arguments out;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) return std::nullopt;
            out.options[arg.substr(2)] = argv[++i];
        } else {
            out.plain.push_back(std::move(arg));
        }
    }
    return out;
}

// ---- the recipient key ------------------------------------------------------------

std::optional<X25519PrivateKey> readPrivateKey(const fs::path& file) {
    auto read = readSmallFile(file, 4096);
    if (!read.bytes) return std::nullopt;
    std::string text = *read.bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto raw = base64Decode(text);
    if (!raw) return std::nullopt;
    auto key = X25519PrivateKey::fromRaw(*raw);
    if (!key) return std::nullopt;
    return std::move(*key);
}

// The key in `file`, or a new one written there when the file is missing.
// Two builds steps may ask at once: the new key is linked into place, so
// only one of them makes it and the other reads it.
std::optional<X25519PrivateKey> privateKeyFor(const fs::path& file) {
    std::error_code error;
    if (fs::exists(file, error)) return readPrivateKey(file);
    auto key = X25519PrivateKey::generate();
    if (!key) return std::nullopt;
    if (createDirectories(file.parent_path(), 0700)) return std::nullopt;
    const fs::path scratch = file.string() + ".new-" + std::to_string(::getpid());
    if (writeFileAtomically(scratch, base64Encode(key->rawRepresentation()) + "\n", 0600)) return std::nullopt;
    const bool linked = ::link(scratch.c_str(), file.c_str()) == 0;
    const int linkError = errno;
    fs::remove(scratch, error);
    if (linked) return std::move(*key);
    if (linkError == EEXIST) return readPrivateKey(file);
    return std::nullopt;
}

// A recipient's public key file: the base64 of the 32-byte key, surrounding
// white space allowed.
std::optional<X25519PublicKey> readPublicKey(const fs::path& file) {
    auto read = readSmallFile(file, 4096);
    if (!read.bytes) return std::nullopt;
    const std::string& text = *read.bytes;
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    auto raw = base64Decode(text.substr(first, last - first + 1));
    if (!raw) return std::nullopt;
    auto key = X25519PublicKey::fromRaw(*raw);
    if (!key) return std::nullopt;
    return *key;
}

int makeKey(const Arguments& args) {
    const auto output = args.options.find("output");
    if (output == args.options.end()) return fail("make-key needs --output");
    std::error_code error;
    if (fs::exists(output->second, error) || fs::is_symlink(output->second, error))
        return fail(output->second + " exists already: a recipient key is never overwritten");
    auto key = privateKeyFor(output->second);
    if (!key) return fail("cannot make the private key " + output->second);
    std::cout << base64Encode(key->publicKey().rawRepresentation()) << "\n";
    return 0;
}

int printPublicKey(const Arguments& args) {
    const auto keyFile = args.options.find("key");
    if (keyFile == args.options.end()) return fail("public-key needs --key");
    auto key = readPrivateKey(keyFile->second);
    if (!key) return fail("cannot read the private key " + keyFile->second);
    std::cout << base64Encode(key->publicKey().rawRepresentation()) << "\n";
    return 0;
}

int writeInfo(const Arguments& args) {
    const auto identifier = args.options.find("identifier");
    const auto keyFile = args.options.find("key");
    const auto publicKeyFile = args.options.find("public-key");
    const auto output = args.options.find("output");
    // From the build's project version: an installed copy is replaced only
    // when these differ.
    const auto version = args.options.find("version");
    const auto buildVersion = args.options.find("build-version");
    const bool oneKey = (keyFile == args.options.end()) != (publicKeyFile == args.options.end());
    if (identifier == args.options.end() || !oneKey || output == args.options.end() ||
        version == args.options.end() || buildVersion == args.options.end() || version->second.empty() ||
        buildVersion->second.empty())
        return fail("info needs --identifier, --version, --build-version, one of --key and --public-key, and --output");
    std::optional<X25519PublicKey> publicKey;
    if (publicKeyFile != args.options.end()) {
        publicKey = readPublicKey(publicKeyFile->second);
        if (!publicKey)
            return fail("cannot read the recipient's public key " + publicKeyFile->second +
                        " (it must hold the base64 of a 32-byte X25519 public key)");
    } else {
        auto key = privateKeyFor(keyFile->second);
        if (!key) return fail("cannot read or make the private key " + keyFile->second);
        publicKey = key->publicKey();
    }

    const auto executable = args.options.find("executable");
    nlohmann::json info = {
        {"CFBundleIdentifier", identifier->second},
        {"CFBundleName", "HalvoVPN"},
        {"CFBundleExecutable", executable == args.options.end() ? std::string("HalvoVPNMac") : executable->second},
        {"CFBundleShortVersionString", version->second},
        {"CFBundleVersion", buildVersion->second},
        {"HalvoVpnDiagnosticPublicKey", base64Encode(publicKey->rawRepresentation())},
    };
    // The system-extension build: only the key's presence counts.
    if (const auto direct = args.options.find("direct-mode"); direct != args.options.end() && direct->second == "1")
        info["HalvoVPNDirectMode"] = true;
    const fs::path file = output->second;
    if (createDirectories(file.parent_path(), 0755)) return fail("cannot make the folder of " + file.string());
    if (writeFileAtomically(file, info.dump(2) + "\n", 0644)) return fail("cannot write " + file.string());
    return 0;
}

// ---- images -------------------------------------------------------------------------

// Whether the unit-square point (u, v), v downwards, lies in the shield.
bool insideShield(double u, double v) {
    const double dx = std::abs(u - 0.5);
    // The keyhole-like opening in the middle.
    const double hx = u - 0.5, hy = v - 0.42;
    if (hx * hx + hy * hy < 0.11 * 0.11) return false;
    if (v < 0.10 || v > 0.94) return false;
    if (v <= 0.45) return dx <= 0.36;
    // The sides bow outwards down to the point at the bottom.
    const double t = (v - 0.45) / 0.49;
    return dx <= 0.36 * std::pow(1 - t, 0.6);
}

// The coverage of each pixel by `inside`, four by four samples per pixel.
Bitmap drawCoverage(int side, Rgba8 ink, const std::function<bool(double, double)>& inside) {
    Bitmap bitmap(side, side);
    constexpr int kSamples = 4;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            int hits = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx)
                    if (inside((x + (sx + 0.5) / kSamples) / side, (y + (sy + 0.5) / kSamples) / side)) ++hits;
            if (hits == 0) continue;
            Rgba8 pixel = ink;
            pixel.a = static_cast<std::uint8_t>(std::lround(ink.a * hits / double(kSamples * kSamples)));
            bitmap.setPixel(x, y, pixel);
        }
    }
    return bitmap;
}

// The application icon: the shield in the "protected" green on a dark
// rounded square.
Bitmap drawIcon(int side) {
    const Rgba8 background{13, 23, 28, 255};
    const Rgba8 shield{61, 219, 184, 255};
    Bitmap plate = drawCoverage(side, background, [](double u, double v) {
        const double r = 0.18, lo = r + 0.04, hi = 1 - r - 0.04;
        const double cx = std::clamp(u, lo, hi), cy = std::clamp(v, lo, hi);
        return (u - cx) * (u - cx) + (v - cy) * (v - cy) <= r * r && u > 0.04 && u < 0.96 && v > 0.04 && v < 0.96;
    });
    const Bitmap mark = drawCoverage(side, shield, [](double u, double v) {
        return insideShield((u - 0.5) / 0.7 + 0.5, (v - 0.5) / 0.7 + 0.5);
    });
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const Rgba8 top = mark.pixel(x, y);
            if (top.a == 0) continue;
            const Rgba8 under = plate.pixel(x, y);
            const double a = top.a / 255.0;
            auto mix = [a](std::uint8_t t, std::uint8_t b) {
                return static_cast<std::uint8_t>(std::lround(t * a + b * (1 - a)));
            };
            plate.setPixel(x, y, {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b),
                                  std::max(under.a, top.a)});
        }
    }
    return plate;
}

void appendBigEndian32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

int writeImages(const Arguments& args) {
    const auto output = args.options.find("output");
    if (output == args.options.end()) return fail("images needs --output");
    const fs::path folder = output->second;
    if (createDirectories(folder, 0755)) return fail("cannot make " + folder.string());

    // The tray template: only its alpha counts, so it is drawn in black.
    const Rgba8 black{0, 0, 0, 255};
    for (const auto& [name, side] : {std::pair{"TrayTemplate.png", 22}, std::pair{"TrayTemplate@2x.png", 44}}) {
        if (writePng(folder / name, drawCoverage(side, black, insideShield)))
            return fail(std::string("cannot write ") + name);
    }

    // icns: "icns", the total length, then members of type, length (with
    // its 8-byte header) and PNG data; ic07 is 128 × 128, ic08 256 × 256.
    std::string members;
    for (const auto& [type, side] : {std::pair{"ic07", 128}, std::pair{"ic08", 256}}) {
        auto png = encodePng(drawIcon(side));
        if (!png) return fail("cannot encode the icon");
        members += type;
        appendBigEndian32(members, static_cast<std::uint32_t>(png->size() + 8));
        members += *png;
    }
    std::string icns = "icns";
    appendBigEndian32(icns, static_cast<std::uint32_t>(members.size() + 8));
    icns += members;
    if (writeFileAtomically(folder / "HalvoVPN.icns", icns, 0644)) return fail("cannot write HalvoVPN.icns");
    return 0;
}

// The icon as SVG: the plate as a rounded square and the shield as a
// polygon traced from insideShield's outline, in a 256-unit square.
std::string iconSvg() {
    constexpr double kSide = 256;
    auto fmt = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v);
        return std::string(text);
    };
    // The shield's outline in its unit square (v downwards), then scaled
    // by 0.7 about the centre as drawIcon does.
    std::vector<std::pair<double, double>> outline;
    constexpr int kSteps = 48;
    outline.emplace_back(0.5 - 0.36, 0.10);
    outline.emplace_back(0.5 + 0.36, 0.10);
    for (int i = 0; i <= kSteps; ++i) {
        const double v = 0.45 + 0.49 * i / kSteps;
        const double t = (v - 0.45) / 0.49;
        outline.emplace_back(0.5 + 0.36 * std::pow(1 - t, 0.6), v);
    }
    for (int i = kSteps; i >= 0; --i) {
        const double v = 0.45 + 0.49 * i / kSteps;
        const double t = (v - 0.45) / 0.49;
        outline.emplace_back(0.5 - 0.36 * std::pow(1 - t, 0.6), v);
    }
    std::string points;
    for (const auto& [u, v] : outline) {
        const double x = ((u - 0.5) * 0.7 + 0.5) * kSide, y = ((v - 0.5) * 0.7 + 0.5) * kSide;
        points += fmt(x) + "," + fmt(y) + " ";
    }
    const double inset = 0.04 * kSide;
    const double radius = 0.18 * kSide;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n";
    svg += "  <rect x=\"" + fmt(inset) + "\" y=\"" + fmt(inset) + "\" width=\"" + fmt(kSide - 2 * inset) + "\" height=\"" +
           fmt(kSide - 2 * inset) + "\" rx=\"" + fmt(radius) + "\" fill=\"#0d171c\"/>\n";
    // The keyhole: a circle cut out with the even-odd rule.
    const double cx = 0.5 * kSide, cy = ((0.42 - 0.5) * 0.7 + 0.5) * kSide, r = 0.11 * 0.7 * kSide;
    svg += "  <path fill=\"#3ddbb8\" fill-rule=\"evenodd\" d=\"M " + points + "Z M " + fmt(cx - r) + "," + fmt(cy) +
           " a " + fmt(r) + "," + fmt(r) + " 0 1,0 " + fmt(2 * r) + ",0 a " + fmt(r) + "," + fmt(r) + " 0 1,0 " +
           fmt(-2 * r) + ",0 Z\"/>\n";
    svg += "</svg>\n";
    return svg;
}

int writeIconTheme(const Arguments& args) {
    const auto output = args.options.find("output");
    const auto identifier = args.options.find("identifier");
    if (output == args.options.end() || identifier == args.options.end())
        return fail("icon-theme needs --identifier and --output");
    const std::string& id = identifier->second;
    if (id.empty() || id.find('/') != std::string::npos) return fail("icon-theme needs an identifier without /");
    const fs::path theme = output->second;
    for (int side : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const fs::path folder = theme / (std::to_string(side) + "x" + std::to_string(side)) / "apps";
        if (createDirectories(folder, 0755)) return fail("cannot make " + folder.string());
        if (writePng(folder / (id + ".png"), drawIcon(side))) return fail("cannot write the " + std::to_string(side) + " icon");
    }
    const fs::path scalable = theme / "scalable" / "apps";
    if (createDirectories(scalable, 0755)) return fail("cannot make " + scalable.string());
    if (writeFileAtomically(scalable / (id + ".svg"), iconSvg(), 0644)) return fail("cannot write the scalable icon");
    return 0;
}

// ---- reading logs -----------------------------------------------------------------------

int readLogs(const Arguments& args) {
    const auto keyFile = args.options.find("key");
    if (keyFile == args.options.end() || args.plain.empty()) return fail("read-log needs --key and log files");
    auto key = readPrivateKey(keyFile->second);
    if (!key) return fail("cannot read the private key " + keyFile->second);
    int status = 0;
    for (const auto& name : args.plain) {
        auto read = readSmallFile(name, 64u << 20);
        if (!read.bytes) {
            status = fail("cannot read " + name);
            continue;
        }
        const auto& bytes = *read.bytes;
        auto plain = DiagnosticReader::decrypt(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), *key);
        if (!plain) {
            status = fail(name + " does not decrypt with this key");
            continue;
        }
        std::cout.write(reinterpret_cast<const char*>(plain->data()), static_cast<std::streamsize>(plain->size()));
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "--version") {
        std::cout << "halvo-dev-bundle (HalvoVPN) " << projectVersion() << "\n";
        return 0;
    }
    auto args = parseArguments(argc, argv, 2);
    if (!args) {
        std::cerr << kUsage;
        return 2;
    }
    if (command == "info") return writeInfo(*args);
    if (command == "images") return writeImages(*args);
    if (command == "icon-theme") return writeIconTheme(*args);
    if (command == "read-log") return readLogs(*args);
    if (command == "make-key") return makeKey(*args);
    if (command == "public-key") return printPublicKey(*args);
    std::cerr << kUsage;
    return 2;
}
