#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvo {

// A font by role and size; the system font is the only face the shell uses.
struct Font {
    // The point size of small system text (captions, credits).
    static constexpr double smallSystemFontSize = 11.0;
    static constexpr double systemFontSize = 13.0;

    std::string name = "system";
    double pointSize = systemFontSize;

    [[nodiscard]] static Font systemFont(double pointSize) { return {"system", pointSize}; }
    friend bool operator==(const Font&, const Font&) = default;
};

// A run of text with its attributes.
struct TextRun {
    std::string text;
    std::optional<Font> font;
    std::optional<std::string> link;  // a web address, given as text
    friend bool operator==(const TextRun&, const TextRun&) = default;
};

// Text built from runs that each carry their own attributes.
struct AttributedString {
    std::vector<TextRun> runs;

    AttributedString& append(TextRun run) {
        runs.push_back(std::move(run));
        return *this;
    }
    // The plain text of all runs.
    [[nodiscard]] std::string string() const {
        std::string out;
        for (const auto& run : runs) out += run.text;
        return out;
    }
    friend bool operator==(const AttributedString&, const AttributedString&) = default;
};

}  // namespace halvo
