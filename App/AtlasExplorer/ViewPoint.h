#pragma once

namespace halvo {

// A point in some view's or window's coordinates, in points.
struct ViewPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const ViewPoint&, const ViewPoint&) = default;
};

}  // namespace halvo
