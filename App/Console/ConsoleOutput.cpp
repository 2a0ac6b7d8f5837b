/*
 * Serializes each JSON value compactly, appends LF, and writes it in a loop that retries
 * interrupted and partial writes. Any other failure, or a write of zero bytes, sets broken_, after
 * which print does nothing.
 */
#include "App/Console/ConsoleOutput.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace halvo {

void ConsoleOutput::print(const nlohmann::ordered_json& line) {
    if (broken_) return;
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken_ = true;
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace halvo
