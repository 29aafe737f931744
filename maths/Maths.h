// Vector arithmetic of the normal-map filter.
//
// Every real is `long double`: on x86-64 Linux that is the x87 extended type with a 64-bit
// mantissa. The filter's results depend on that precision and on the order of the operations
// written here, so nothing in this layer may be built with -ffast-math or anything else that
// reorders or contracts floating point.
#pragma once

namespace orvane {

struct TVector3 {
    long double x = 0;
    long double y = 0;
    long double z = 0;
};

// Returns v / |v|, the length taken as sqrt(x*x + y*y + z*z) with the squares added in the
// order x, y, z. A vector whose length is zero or not a number is returned unchanged.
TVector3 Normalize(TVector3 v);

}  // namespace orvane
