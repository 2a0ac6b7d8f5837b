#pragma once

// The one place that knows the wire format between the interface page and
// the native host.
//
// Page -> native: each window.webkit.messageHandlers.halvoBridge.postMessage
// carries one JSON object as text, {"t": <kind>, ...}:
//   call        {"id", "module", "method", "args": [...]}
//   createView  {"tag", "manager"}
//   updateView  {"tag", "props": {...}}    event props as true/false
//   layout      {"tag", "rect": {"x","y","width","height"} | null}
//   removeView  {"tag"}
//   mounted     {}                          the root component drew its first view
//   error       {"kind", "message", "source"?, "line"?, "column"?}
//   console     {"level", "message", "source"?, "line"?}
// Every text crosses parsePageMessage: at most kMaxPageMessageBytes, nested
// at most kMaxPageMessageDepth, one JSON value with nothing after it, every
// field checked. A refused call keeps its id only where that id is beyond
// doubt: the message parsed, or its text begins exactly {"t":"call","id":N,
// (how the page's bridge writes calls), so the page's promise can be rejected.
//
// Native -> page: window.__halvoBridgeReceive([...]) with an array of
//   {"t":"resolve","id","value"}  {"t":"reject","id","code","message","error"}
//   {"t":"event","name","body"}   {"t":"viewEvent","tag","prop","body"}
//   {"t":"viewRefused","tag","message"}   the host made no view for that tag
// written by pageDeliveryScript().

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Foundation/Expected.h"
#include "Platform/ScriptHost/ScriptError.h"
#include "Platform/ScriptHost/ScriptValue.h"

namespace halvo::bridge {

// A connect call carries a profile of up to 1 MiB, which JSON escaping can
// grow a few times over; nothing legitimate comes near this.
inline constexpr std::size_t kMaxPageMessageBytes = 8u << 20;
inline constexpr int kMaxPageMessageDepth = 32;
// Ids and tags the page numbers its calls and views with.
inline constexpr std::int64_t kMaxPageNumber = (std::int64_t{1} << 53) - 1;

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Call {
    std::int64_t id = 0;
    std::string module;
    std::string method;
    ScriptValue args;  // an array
};
struct CreateView {
    std::int64_t tag = 0;
    std::string manager;
};
struct UpdateView {
    std::int64_t tag = 0;
    ScriptValue props;  // an object
};
struct Layout {
    std::int64_t tag = 0;
    std::optional<Rect> rect;  // none: not displayed
};
struct RemoveView {
    std::int64_t tag = 0;
};
struct Mounted {};
struct PageError {
    enum class Kind { exception, rejection, notRegistered, noBridge, runFailed };
    Kind kind = Kind::exception;
    std::string message;
    std::string source;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> column;
};
struct Console {
    std::string level;  // log, info, warn, error, debug
    std::string message;
    std::string source;
    std::optional<std::int64_t> line;
};

using PageMessage = std::variant<Call, CreateView, UpdateView, Layout, RemoveView, Mounted, PageError, Console>;

struct Refusal {
    // The call's id when the message was a call whose id could still be read.
    std::optional<std::int64_t> callId;
    std::string reason;
};

[[nodiscard]] Expected<PageMessage, Refusal> parsePageMessage(std::string_view text);

// Messages to the page.
[[nodiscard]] ScriptValue resolveMessage(std::int64_t id, const ScriptValue& value);
[[nodiscard]] ScriptValue rejectMessage(std::int64_t id, const std::string& code, const std::string& message,
                                        const std::optional<ScriptError>& error);
[[nodiscard]] ScriptValue eventMessage(const std::string& name, const ScriptValue& body);
[[nodiscard]] ScriptValue viewEventMessage(std::int64_t tag, const std::string& property, const ScriptValue& body);
[[nodiscard]] ScriptValue viewRefusedMessage(std::int64_t tag, const std::string& message);

// The script that hands `messages` (an array) to the page. Texts that are not
// valid UTF-8 are repaired rather than refused.
[[nodiscard]] std::string pageDeliveryScript(const std::vector<ScriptValue>& messages);

}  // namespace halvo::bridge
