#include "Platform/Foundation/TextMetrics.h"

#include <cstdint>
#include <limits>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace halvo {

namespace {

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};
struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// Counts clusters up to `stopAfter` + 1, or returns SIZE_MAX when ICU cannot
// run (no break data); callers then fall back to a byte count, which is never
// lower than the cluster count.
std::size_t countClusters(std::string_view utf8, std::size_t stopAfter) {
    if (utf8.empty()) return 0;
    if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::size_t>::max();

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status));
    if (U_FAILURE(status)) return std::numeric_limits<std::size_t>::max();

    std::unique_ptr<UBreakIterator, BreakIteratorCloser> it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) return std::numeric_limits<std::size_t>::max();
    ubrk_setUText(it.get(), text.get(), &status);
    if (U_FAILURE(status)) return std::numeric_limits<std::size_t>::max();

    std::size_t count = 0;
    ubrk_first(it.get());
    while (ubrk_next(it.get()) != UBRK_DONE) {
        if (++count > stopAfter) break;
    }
    return count;
}

}  // namespace

std::size_t graphemeClusterCount(std::string_view utf8) {
    const std::size_t count = countClusters(utf8, std::numeric_limits<std::size_t>::max());
    return count == std::numeric_limits<std::size_t>::max() ? utf8.size() : count;
}

bool hasAtMostGraphemeClusters(std::string_view utf8, std::size_t limit) {
    // Every cluster takes at least one byte.
    if (utf8.size() <= limit) return true;
    const std::size_t count = countClusters(utf8, limit);
    if (count == std::numeric_limits<std::size_t>::max()) return false;
    return count <= limit;
}

}  // namespace halvo
