#pragma once

// Writes JSON values as lines to a descriptor, each in one piece as soon as
// it is made, so a reader on a pipe sees every line at once. Text that is
// not valid UTF-8 is written with replacement characters. A reader that has
// gone away (EPIPE, with SIGPIPE ignored) loses the rest quietly.

#include <nlohmann/json.hpp>

namespace halvo {

class ConsoleOutput {
public:
    explicit ConsoleOutput(int fd) : fd_(fd) {}
    // Keys keep the order they were given in, so the kind of a line comes first.
    void print(const nlohmann::ordered_json& line);

private:
    int fd_;
    bool broken_ = false;
};

}  // namespace halvo
