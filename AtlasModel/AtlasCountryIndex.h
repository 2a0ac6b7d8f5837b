#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo {

class Bundle;

// The offline IP-to-country index. It reads three bundle resources:
//   "AtlasCountries" (json)  country ID -> location
//   "AtlasIPv4"      (dat)   IPv4 range table, Sypex Geo 2.2 country layout
//   "AtlasIPv6"      (dat)   IPv6 range table, our own layout (optional)
// and never changes afterwards. Copies share the underlying buffers, so an
// index is cheap to copy and safe to read from any number of threads.
class AtlasCountryIndex {
public:
    // One remote IP address: IPv4 as one 32-bit value (first octet most
    // significant) or IPv6 as two 64-bit halves (high half first, each
    // read big-endian from the wire bytes).
    class Address {
    public:
        enum class Kind : std::uint8_t { ipv4 = 0, ipv6 = 1 };

        [[nodiscard]] static constexpr Address ipv4(std::uint32_t value) noexcept {
            return Address(Kind::ipv4, 0, value);
        }
        [[nodiscard]] static constexpr Address ipv6(std::uint64_t high, std::uint64_t low) noexcept {
            return Address(Kind::ipv6, high, low);
        }

        // Parses IPv4 dotted text or IPv6 text. An IPv4-mapped IPv6 address
        // (::ffff:a.b.c.d) folds to IPv4. Text the system's converters refuse
        // (blanks, zone suffixes, host names) and text holding a NUL byte
        // give no value.
        [[nodiscard]] static std::optional<Address> fromNumeric(std::string_view text);

        [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
        [[nodiscard]] constexpr bool isIPv4() const noexcept { return kind_ == Kind::ipv4; }
        [[nodiscard]] constexpr bool isIPv6() const noexcept { return kind_ == Kind::ipv6; }
        // The IPv4 value; 0 for an IPv6 address.
        [[nodiscard]] constexpr std::uint32_t ipv4Value() const noexcept {
            return isIPv4() ? static_cast<std::uint32_t>(low_) : 0;
        }
        // The IPv6 halves; both 0 for an IPv4 address.
        [[nodiscard]] constexpr std::uint64_t high() const noexcept { return isIPv6() ? high_ : 0; }
        [[nodiscard]] constexpr std::uint64_t low() const noexcept { return isIPv6() ? low_ : 0; }

        // Text form: dotted decimal for IPv4, the system's IPv6 presentation
        // form otherwise ("" if that conversion fails).
        [[nodiscard]] std::string numeric() const;

        [[nodiscard]] std::size_t hashValue() const noexcept;

        friend constexpr bool operator==(const Address&, const Address&) noexcept = default;

    private:
        constexpr Address(Kind kind, std::uint64_t high, std::uint64_t low) noexcept
            : high_(high), low_(low), kind_(kind) {}

        std::uint64_t high_;
        std::uint64_t low_;  // the IPv4 value lives here, high_ stays 0
        Kind kind_;
    };

    // One country as the atlas draws it.
    struct Location {
        std::string countryCode;
        std::string country;
        double latitude = 0;
        double longitude = 0;

        // All four keys required with their JSON types (strings, numbers);
        // other keys are ignored.
        [[nodiscard]] static std::optional<Location> fromJSON(const nlohmann::json& value);
        // {"countryCode","country","latitude","longitude"} in that order.
        [[nodiscard]] nlohmann::ordered_json toJSON() const;

        friend bool operator==(const Location&, const Location&) = default;
    };

    // Loads from the running program's main bundle.
    [[nodiscard]] static std::optional<AtlasCountryIndex> load();
    [[nodiscard]] static std::optional<AtlasCountryIndex> load(const Bundle& bundle);
    // Loads from a directory that holds AtlasCountries.json, AtlasIPv4.dat
    // and optionally AtlasIPv6.dat (tests, tools).
    [[nodiscard]] static std::optional<AtlasCountryIndex> loadFromDirectory(const std::filesystem::path& directory);

    // Country of a public IPv4 address, or of an IPv6 address in 2000::/3
    // outside 2001:db8::/32.
    [[nodiscard]] std::optional<Location> location(const Address& address) const;
    [[nodiscard]] std::optional<Location> lookupIPv4(std::uint32_t address) const;
    [[nodiscard]] std::optional<Location> lookupIPv6(std::uint64_t high, std::uint64_t low) const;

    // The same lookups without copying: a pointer to the location held by
    // the index (valid while any copy of this index lives), or nullptr.
    // They never allocate; the per-packet path uses these.
    [[nodiscard]] const Location* find(const Address& address) const noexcept;
    [[nodiscard]] const Location* findIPv4(std::uint32_t address) const noexcept;
    [[nodiscard]] const Location* findIPv6(std::uint64_t high, std::uint64_t low) const noexcept;

    // Every location of the country list, each held once; `find` returns
    // pointers into this span, so `pointer - locations().data()` is a dense
    // index for per-country arrays.
    [[nodiscard]] std::span<const Location> locations() const noexcept;

    // False for 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12,
    // 192.168/16, 198.18/15 and 224.0.0.0 upwards.
    [[nodiscard]] static constexpr bool isPublic(std::uint32_t address) noexcept {
        const std::uint32_t octet = address >> 24;
        if (octet == 0 || octet == 10 || octet == 127 || octet >= 224) return false;
        if ((address & 0xFFC00000u) == 0x64400000u) return false;  // 100.64.0.0/10
        if ((address & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254.0.0/16
        if ((address & 0xFFF00000u) == 0xAC100000u) return false;  // 172.16.0.0/12
        if ((address & 0xFFFF0000u) == 0xC0A80000u) return false;  // 192.168.0.0/16
        if ((address & 0xFFFE0000u) == 0xC6120000u) return false;  // 198.18.0.0/15
        return true;
    }

    // Reads an unsigned big-endian integer of `count` bytes (1 to 8) at
    // `offset`; 0 when the bytes do not lie inside `bytes`.
    [[nodiscard]] static std::uint64_t readInt(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                                               unsigned count) noexcept;

    // Header values of the IPv4 table, and whether an IPv6 table was taken.
    [[nodiscard]] std::uint32_t entries() const noexcept;
    [[nodiscard]] std::uint32_t prefixCount() const noexcept;
    [[nodiscard]] std::uint64_t start() const noexcept;
    [[nodiscard]] bool hasIPv6Table() const noexcept;

    struct Storage;  // defined in the implementation

private:
    explicit AtlasCountryIndex(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}
    static std::optional<AtlasCountryIndex> loadFiles(const std::optional<std::filesystem::path>& countries,
                                                      const std::optional<std::filesystem::path>& ipv4,
                                                      const std::optional<std::filesystem::path>& ipv6);

    std::shared_ptr<const Storage> storage_;
};

}  // namespace halvo

template <>
struct std::hash<halvo::AtlasCountryIndex::Address> {
    std::size_t operator()(const halvo::AtlasCountryIndex::Address& address) const noexcept {
        return address.hashValue();
    }
};
