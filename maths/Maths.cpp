/*
 * Scales a three-component vector to unit length.
 */
#include "Maths.h"

#include <cmath>

namespace orvane {

TVector3 Normalize(TVector3 v)
{
    const long double sum = v.x * v.x + v.y * v.y + v.z * v.z;
    const long double len = std::sqrt(sum);
    // Dividing by a zero length would turn zero components into NaN.
    if (len == 0 || std::isnan(len))
        return v;
    return {v.x / len, v.y / len, v.z / len};
}

}  // namespace orvane
