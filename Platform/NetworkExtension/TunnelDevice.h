#pragma once

#include <string>

namespace halvo {

// A tunnel device as the host that applies network settings names it.
struct TunnelDevice {
    std::string name;
    int index = 0;  // interface index in the device's network namespace
    friend bool operator==(const TunnelDevice&, const TunnelDevice&) = default;
};

}  // namespace halvo
