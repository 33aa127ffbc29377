// The small plain records inside property values and versions (points, areas, rectangles, colours,
// ranges), shared by the public and the C-level values. Plain data: no locking.
#pragma once

#include "Ambrel/Export.h"

#include <cstdint>
#include <iosfwd>

namespace Ovrel {
namespace Ambrel {

struct ValuePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct ValueArea {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct ValueRect {
    ValuePoint point;
    ValueArea area;
};

struct ValueAreaFloat {
    double width = 0.0;
    double height = 0.0;
};

struct ValueColorFloat {
    double a = 0.0;
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
};

struct ValueRange {
    std::int64_t min = 0;
    std::int64_t max = 0;
};

struct ValueRangeFloat {
    double min = 0.0;
    double max = 0.0;
};

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
};

// "( x , y )"
AMBREL_API std::ostream& operator<<(std::ostream& stream, const ValuePoint& point);
// "( width , height )"
AMBREL_API std::ostream& operator<<(std::ostream& stream, const ValueArea& area);
// "{ ( x , y ) , ( width , height ) }"
AMBREL_API std::ostream& operator<<(std::ostream& stream, const ValueRect& rect);
// "major.minor.patch"
AMBREL_API std::ostream& operator<<(std::ostream& stream, const Version& version);

} // namespace Ambrel
} // namespace Ovrel
