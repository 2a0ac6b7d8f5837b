#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvo {

// One value of the start options: a text, a number or a Boolean.
//
// A text holds the bytes the application sent, unchecked: it may not be
// valid UTF-8, and whoever reads it decides what to do about that. Values
// are made only through the named factories, so a string literal never
// turns into a Boolean by accident.
class StartOptionValue {
public:
    enum class Kind { text, number, boolean };

    [[nodiscard]] static StartOptionValue text(std::string bytes) { return StartOptionValue(std::move(bytes)); }
    [[nodiscard]] static StartOptionValue number(double value) { return StartOptionValue(value); }
    [[nodiscard]] static StartOptionValue boolean(bool value) { return StartOptionValue(Flag{value}); }

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    // The text's bytes; null for a number or a Boolean.
    [[nodiscard]] const std::string* textValue() const noexcept { return std::get_if<std::string>(&value_); }
    [[nodiscard]] std::optional<double> numberValue() const noexcept {
        if (const double* v = std::get_if<double>(&value_)) return *v;
        return std::nullopt;
    }
    [[nodiscard]] std::optional<bool> booleanValue() const noexcept {
        if (const Flag* v = std::get_if<Flag>(&value_)) return v->value;
        return std::nullopt;
    }

    friend bool operator==(const StartOptionValue&, const StartOptionValue&) = default;

private:
    struct Flag {
        bool value;
        friend bool operator==(const Flag&, const Flag&) = default;
    };
    explicit StartOptionValue(std::string bytes) : value_(std::move(bytes)) {}
    explicit StartOptionValue(double value) : value_(value) {}
    explicit StartOptionValue(Flag value) : value_(value) {}

    std::variant<std::string, double, Flag> value_;
};

// The options of a start request: text keys to values. A start without
// options at all is an absent dictionary (std::nullopt where it is passed).
using ProviderStartOptions = std::map<std::string, StartOptionValue, std::less<>>;

}  // namespace halvo
