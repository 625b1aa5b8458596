#pragma once
// Angle and distance helpers of the local frame shared by triangulation, the filter and the engine. Bearings are
// geographic: degrees from north, clockwise; a direction (east, north) has the bearing atan2(east, north).

#include "tools/fusion/small_matrix.h"

#include <cmath>
#include <numbers>

namespace fusion {

inline constexpr double kRadPerDeg = std::numbers::pi / 180.0;
inline constexpr double kDegPerRad = 180.0 / std::numbers::pi;

// Degrees into [0, 360).
inline double WrapDeg360(double deg) {
  double x = std::fmod(deg, 360.0);
  if (x < 0.0) {
    x += 360.0;
  }
  // -1e-20 + 360 rounds to 360.
  return x >= 360.0 ? 0.0 : x;
}

// Degrees into [-180, 180): the signed difference of two bearings, the short way round.
inline double WrapDeg180(double deg) { return WrapDeg360(deg + 180.0) - 180.0; }

// Radians into [-pi, pi).
inline double WrapRad(double rad) { return WrapDeg180(rad * kDegPerRad) * kRadPerDeg; }

// Bearing of `to` seen from `from`, degrees in [0, 360); 0 when the two share their horizontal place.
inline double BearingDeg(const TVec3 &from, const TVec3 &to) {
  return WrapDeg360(std::atan2(to[0] - from[0], to[1] - from[1]) * kDegPerRad);
}

inline double HorizontalDistance(const TVec3 &a, const TVec3 &b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

inline double Distance(const TVec3 &a, const TVec3 &b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

} // namespace fusion
