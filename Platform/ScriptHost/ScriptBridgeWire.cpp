/*
 * Turns the text of one page message into a typed PageMessage or a Refusal, and builds the JSON
 * objects and delivery script that carry answers back to the page. parsePageMessage checks the
 * size before parsing, then branches on the "t" field. The helpers below each read one field of
 * the parsed object; when a field is absent or out of range they return nothing, a cut text or a
 * clamped number. Only size and syntax failures consult leadingCallId, because no parsed id exists
 * then; later refusals of a call reuse the id already checked by pageNumber.
 */
#include "Platform/ScriptHost/ScriptBridgeWire.h"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/OutsideJson.h"

namespace halvo::bridge {

namespace {

// Bounds for source fields and for log or error texts; longer texts are cut by optionalText rather
// than refused.
constexpr std::size_t kMaxTextField = 4096;
constexpr std::size_t kMaxLogText = 64 * 1024;

// The id of a call whose text cannot be parsed, read only when the text
// begins exactly as the page's bridge writes a call, {"t":"call","id":N,
// with N written in full (digits only, no leading zero, within the page's
// numbering). Any other text leaves the id in doubt; answering a doubtful id
// could settle another call's promise, so it is not read at all.
std::optional<std::int64_t> leadingCallId(std::string_view text) {
    constexpr std::string_view prefix = R"({"t":"call","id":)";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::size_t i = prefix.size();
    // The first digit must be 1 to 9, which rejects id 0, a leading zero such as 042, a sign and
    // an empty number.
    if (i >= text.size() || text[i] < '1' || text[i] > '9') return std::nullopt;
    std::int64_t id = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Checked before multiplying, so id never passes kMaxPageNumber and cannot overflow; text
        // continuing "id":42, yields 42, while sixteen nines yield nothing.
        if (id > (kMaxPageNumber - digit) / 10) return std::nullopt;
        id = id * 10 + digit;
    }
    // The digits must be followed directly by a comma, so 42.0, 42e1 or a text cut off after its
    // digits leave the id in doubt.
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    return id;
}

// Reads an id or tag as an integer from 1 to kMaxPageNumber. Unsigned values are clamped to one
// past the limit, so the cast cannot wrap and the range check still fails; a float counts only
// when integral, so 7.0 gives 7 while 7.5 or NaN give nothing.
std::optional<std::int64_t> pageNumber(const ScriptValue& value) {
    if (value.is_number_integer()) {
        const auto n = value.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                        value.get<std::uint64_t>(), kMaxPageNumber + 1))
                                                  : value.get<std::int64_t>();
        if (n > 0 && n <= kMaxPageNumber) return n;
        return std::nullopt;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d > 0 && d <= static_cast<double>(kMaxPageNumber) && std::floor(d) == d)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// A required text field: a missing, non-string or over-long value gives nothing, and the caller
// refuses the message.
std::optional<std::string> text(const ScriptValue& object, const char* key, std::size_t limit) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string value = it->get<std::string>();
    if (value.size() > limit) return std::nullopt;
    return value;
}

// A text that may be missing or too long: missing gives "", too long is cut.
std::string optionalText(const ScriptValue& object, const char* key, std::size_t limit) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    std::string value = it->get<std::string>();
    // With limit 4 and "abc" followed by the two-byte é, the cut keeps é's lead byte, which is
    // popped below, giving "abc…"; the ellipsis leaves the result three bytes over the limit.
    if (value.size() > limit) {
        value.resize(limit);
        // Never end inside a UTF-8 sequence.
        while (!value.empty() && (static_cast<unsigned char>(value.back()) & 0xC0) == 0x80) value.pop_back();
        if (!value.empty() && (static_cast<unsigned char>(value.back()) & 0x80)) value.pop_back();
        value += "\u2026";
    }
    return value;
}

std::optional<std::int64_t> optionalCount(const ScriptValue& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    if (it->is_number_float() && std::isfinite(it->get<double>()) && std::fabs(it->get<double>()) < 1e15)
        return static_cast<std::int64_t>(it->get<double>());
    return std::nullopt;
}

// A coordinate or size taken from any JSON number, accepted only when finite and at most 1e7 in
// magnitude.
std::optional<double> finite(const ScriptValue& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 1e7) return std::nullopt;
    return d;
}

Unexpected<Refusal> refuse(std::string reason, std::optional<std::int64_t> id = std::nullopt) {
    return Unexpected(Refusal{id, std::move(reason)});
}

}  // namespace

Expected<PageMessage, Refusal> parsePageMessage(std::string_view textIn) {
    // The size is checked first, so an oversized text is never parsed; its id can only come from
    // leadingCallId.
    if (textIn.size() > kMaxPageMessageBytes) {
        return refuse("the message is " + std::to_string(textIn.size()) + " bytes, more than the " +
                          std::to_string(kMaxPageMessageBytes) + " a bridge message may have",
                      leadingCallId(textIn));
    }
    auto parsed = parseOutsideJson(textIn, kMaxPageMessageDepth);
    if (!parsed) {
        const bool deep = parsed.error().kind == OutsideJsonError::Kind::tooDeep;
        return refuse(deep ? "the message is nested more than " + std::to_string(kMaxPageMessageDepth) + " levels deep"
                           : "the message is not JSON: " + parsed.error().message,
                      leadingCallId(textIn));
    }
    const ScriptValue& m = *parsed;
    // The text parsed, so from here on only a call with a valid id keeps an id in its refusal.
    if (!m.is_object()) return refuse("the message is not a JSON object");
    const auto kind = text(m, "t", 32);
    if (!kind) return refuse("the message names no kind");

    if (*kind == "call") {
        const auto idValue = m.find("id");
        const auto id = idValue == m.end() ? std::nullopt : pageNumber(*idValue);
        // A call whose id is missing or not a valid page number is refused without an id even
        // though it parsed.
        if (!id) return refuse("a call without a valid id");
        auto module = text(m, "module", 256);
        auto method = text(m, "method", 256);
        if (!module || !method) return refuse("a call must name its module and method", id);
        auto args = m.find("args");
        // A missing or null args becomes an empty array; any other non-array value is refused with
        // the call's id.
        if (args != m.end() && !args->is_array() && !args->is_null()) return refuse("a call's arguments must be an array", id);
        return PageMessage{Call{*id, std::move(*module), std::move(*method),
                                args == m.end() || args->is_null() ? ScriptValue::array() : *args}};
    }
    if (*kind == "mounted") return PageMessage{Mounted{}};
    if (*kind == "error" || *kind == "console") {
        if (*kind == "console") {
            Console c;
            c.level = optionalText(m, "level", 16);
            // An unknown or missing level falls back to log, so a console message is never
            // refused.
            if (c.level != "log" && c.level != "info" && c.level != "warn" && c.level != "error" && c.level != "debug")
                c.level = "log";
            c.message = optionalText(m, "message", kMaxLogText);
            c.source = optionalText(m, "source", kMaxTextField);
            c.line = optionalCount(m, "line");
            return PageMessage{std::move(c)};
        }
        PageError e;
        // An unknown or missing kind is taken as an exception, so an error message is never
        // refused.
        const std::string errorKind = optionalText(m, "kind", 32);
        if (errorKind == "rejection") e.kind = PageError::Kind::rejection;
        else if (errorKind == "notRegistered") e.kind = PageError::Kind::notRegistered;
        else if (errorKind == "noBridge") e.kind = PageError::Kind::noBridge;
        else if (errorKind == "runFailed") e.kind = PageError::Kind::runFailed;
        else e.kind = PageError::Kind::exception;
        e.message = optionalText(m, "message", kMaxLogText);
        e.source = optionalText(m, "source", kMaxTextField);
        e.line = optionalCount(m, "line");
        e.column = optionalCount(m, "column");
        return PageMessage{std::move(e)};
    }

    // Every remaining kind needs a tag, and the tag is checked before the kind, so an unknown kind
    // without a valid tag is refused for its tag.
    const auto tagValue = m.find("tag");
    const auto tag = tagValue == m.end() ? std::nullopt : pageNumber(*tagValue);
    if (!tag) return refuse("a view message without a valid tag");
    if (*kind == "createView") {
        auto manager = text(m, "manager", 256);
        if (!manager) return refuse("createView must name its view manager");
        return PageMessage{CreateView{*tag, std::move(*manager)}};
    }
    if (*kind == "updateView") {
        auto props = m.find("props");
        if (props == m.end() || !props->is_object()) return refuse("updateView's props must be an object");
        return PageMessage{UpdateView{*tag, *props}};
    }
    if (*kind == "removeView") return PageMessage{RemoveView{*tag}};
    if (*kind == "layout") {
        auto rect = m.find("rect");
        // A missing or null rect means the view is not displayed.
        if (rect == m.end() || rect->is_null()) return PageMessage{Layout{*tag, std::nullopt}};
        if (!rect->is_object()) return refuse("a layout's rect must be an object or null");
        const auto x = finite(*rect, "x");
        const auto y = finite(*rect, "y");
        const auto w = finite(*rect, "width");
        const auto h = finite(*rect, "height");
        // x and y may be negative; a negative width or height is refused.
        if (!x || !y || !w || !h || *w < 0 || *h < 0) return refuse("a layout's rect needs finite x, y, width, height");
        return PageMessage{Layout{*tag, Rect{*x, *y, *w, *h}}};
    }
    return refuse("unknown message kind " + *kind);
}

ScriptValue resolveMessage(std::int64_t id, const ScriptValue& value) {
    return {{"t", "resolve"}, {"id", id}, {"value", value}};
}

// An absent error is sent as JSON null, so the error field is always present.
ScriptValue rejectMessage(std::int64_t id, const std::string& code, const std::string& message,
                          const std::optional<ScriptError>& error) {
    return {{"t", "reject"},
            {"id", id},
            {"code", code},
            {"message", message},
            {"error", error ? error->toScriptValue() : ScriptValue(nullptr)}};
}

ScriptValue eventMessage(const std::string& name, const ScriptValue& body) {
    return {{"t", "event"}, {"name", name}, {"body", body}};
}

ScriptValue viewEventMessage(std::int64_t tag, const std::string& property, const ScriptValue& body) {
    return {{"t", "viewEvent"}, {"tag", tag}, {"prop", property}, {"body", body}};
}

ScriptValue viewRefusedMessage(std::int64_t tag, const std::string& message) {
    return {{"t", "viewRefused"}, {"tag", tag}, {"message", message}};
}

// All messages go out in one call. The dump is compact, keeps non-ASCII text as it is and replaces
// invalid UTF-8 instead of failing; the && guard makes the script do nothing when the page has no
// receiver defined, and those messages are lost.
std::string pageDeliveryScript(const std::vector<ScriptValue>& messages) {
    const ScriptValue array(messages);
    // JSON is a JavaScript expression; "</script>" cannot matter here, since
    // this is evaluated, never placed in markup.
    return "window.__halvoBridgeReceive && window.__halvoBridgeReceive(" +
           array.dump(-1, ' ', false, ScriptValue::error_handler_t::replace) + ");";
}

}  // namespace halvo::bridge
