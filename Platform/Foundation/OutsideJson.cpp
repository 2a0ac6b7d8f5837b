#include "Platform/Foundation/OutsideJson.h"

#include <exception>
#include <new>

namespace halvo {

namespace {

template <typename Json>
Expected<Json, OutsideJsonError> parseBounded(std::string_view text, int maxDepth) {
    // nlohmann takes a NUL byte for the end of the input and would accept
    // whatever follows it; JSON has no place for one, not even in a string.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return Unexpected(OutsideJsonError{OutsideJsonError::Kind::malformed,
                                           "a NUL byte at offset " + std::to_string(nul)});
    }
    bool tooDeep = false;
    // The callback sees each container before it is entered; `depth` counts
    // the containers around it. A refused container is skipped, not built, and
    // the parser goes on scanning so that a syntax error later in the text is
    // still reported as such.
    const typename Json::parser_callback_t limit = [&tooDeep, maxDepth](int depth, typename Json::parse_event_t event,
                                                                          Json&) {
        if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) return true;
        if (depth < maxDepth) return true;
        tooDeep = true;
        return false;
    };
    try {
        Json value = Json::parse(text, limit, /*allow_exceptions=*/true);
        if (tooDeep) {
            return Unexpected(OutsideJsonError{OutsideJsonError::Kind::tooDeep,
                                               "nests deeper than " + std::to_string(maxDepth) + " levels"});
        }
        if (value.is_discarded()) return Unexpected(OutsideJsonError{OutsideJsonError::Kind::malformed, "no value"});
        return value;
    } catch (const typename Json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
        std::string what = e.what();
        const auto start = what.find("] ");
        return Unexpected(OutsideJsonError{OutsideJsonError::Kind::malformed,
                                           start == std::string::npos ? what : what.substr(start + 2)});
    } catch (const std::bad_alloc&) {
        return Unexpected(OutsideJsonError{OutsideJsonError::Kind::malformed, "too large to read"});
    } catch (const std::exception& e) {
        return Unexpected(OutsideJsonError{OutsideJsonError::Kind::malformed, e.what()});
    }
}

}  // namespace

Expected<nlohmann::json, OutsideJsonError> parseOutsideJson(std::string_view text, int maxDepth) {
    return parseBounded<nlohmann::json>(text, maxDepth);
}

Expected<nlohmann::ordered_json, OutsideJsonError> parseOutsideOrderedJson(std::string_view text, int maxDepth) {
    return parseBounded<nlohmann::ordered_json>(text, maxDepth);
}

}  // namespace halvo
