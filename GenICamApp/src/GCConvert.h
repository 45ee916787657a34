// Saturating conversions from double to the integer types of parameters and
// nodes. A plain cast is undefined for values outside the target range, and a
// record can send any double (1e30, -inf, NaN).
#pragma once
#include <cmath>
#include <limits>

template <typename T>
inline T GCTruncateSaturate(double value)
{
    if (std::isnan(value))
        return 0;
    // The limits as doubles: max() of a 64-bit type rounds up to 2^63, so the
    // upper comparison must be >= to stay out of undefined territory.
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (value <= lo)
        return std::numeric_limits<T>::min();
    if (value >= hi)
        return std::numeric_limits<T>::max();
    return static_cast<T>(value); // truncates toward zero
}
