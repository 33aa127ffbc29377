// What the public and the C-level values share: which tags hold the integer member, and the
// comparisons of the small records (exact, or within a fixed tolerance for floating areas and ranges).
#pragma once

#include "Ambrel/PropertyValue.h"
#include "Ambrel/ValueRecords.h"

#include <cmath>

namespace ValueRecordCompare {

// Bool, Int32, UInt32, Int64, UInt64, Enum and Time keep their value in the integer member.
inline bool HoldsInteger(Ovrel::Ambrel::PropertyValueType tag)
{
    using T = Ovrel::Ambrel::PropertyValueType;
    return tag == T::Bool || tag == T::Int32 || tag == T::UInt32 || tag == T::Int64 || tag == T::UInt64 ||
           tag == T::Enum || tag == T::Time;
}

// Floating areas and ranges are equal when each member differs by strictly less than this.
constexpr double kFloatTolerance = 0.001;

inline bool Near(double a, double b)
{
    return std::fabs(a - b) < kFloatTolerance;
}

inline bool Same(const Ovrel::Ambrel::ValuePoint& a, const Ovrel::Ambrel::ValuePoint& b)
{
    return a.x == b.x && a.y == b.y;
}

inline bool Same(const Ovrel::Ambrel::ValueArea& a, const Ovrel::Ambrel::ValueArea& b)
{
    return a.width == b.width && a.height == b.height;
}

inline bool Same(const Ovrel::Ambrel::ValueRect& a, const Ovrel::Ambrel::ValueRect& b)
{
    return Same(a.point, b.point) && Same(a.area, b.area);
}

inline bool Same(const Ovrel::Ambrel::ValueColorFloat& a, const Ovrel::Ambrel::ValueColorFloat& b)
{
    return a.a == b.a && a.r == b.r && a.g == b.g && a.b == b.b;
}

inline bool Same(const Ovrel::Ambrel::ValueRange& a, const Ovrel::Ambrel::ValueRange& b)
{
    return a.min == b.min && a.max == b.max;
}

inline bool Near(const Ovrel::Ambrel::ValueAreaFloat& a, const Ovrel::Ambrel::ValueAreaFloat& b)
{
    return Near(a.width, b.width) && Near(a.height, b.height);
}

inline bool Near(const Ovrel::Ambrel::ValueRangeFloat& a, const Ovrel::Ambrel::ValueRangeFloat& b)
{
    return Near(a.min, b.min) && Near(a.max, b.max);
}

} // namespace ValueRecordCompare
