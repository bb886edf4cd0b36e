// Rounding to whole numbers without a library call, so that loops over
// many values vectorise.
#pragma once

namespace corvel {

// From 2^52 on every finite double is a whole number.
inline constexpr double two_pow_52 = 4503599627370496.0;

// The whole number nearest to `a`, ties to even (round() of the interpreter
// and of numpy), for 0 <= a < 2^52: adding 2^52 leaves no bits for a
// fraction, so the default rounding mode rounds, and taking 2^52 away again
// is exact.  The compiler keeps both steps (no fast-math in this build).
inline double round_below_2p52(double a) { return (a + two_pow_52) - two_pow_52; }

}  // namespace corvel
