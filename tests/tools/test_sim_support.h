#pragma once
// Array geometries and constants shared by the virtual array's scene tests.

#include "app/dir_def_params.h"

#include <numbers>

namespace sim_test {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kFs = 37500.0;
inline constexpr double kSound = 343.0;

// Three microphones in the x-y plane 120 degrees apart and one on top, 10 cm from the origin: delays in all three
// axes.
inline TDirDefParams TestGeometry() {
  TDirDefParams g;
  g.FSampling = kFs;
  g.VSound = kSound;
  g.Mics = {{10.0, 0.0, 90.0}, {10.0, 120.0, 90.0}, {10.0, 240.0, 90.0}, {10.0, 0.0, 0.0}};
  return g;
}

// Square in the x-y plane: microphones on +x, +y, -x, -y.
inline TDirDefParams SquareGeometry() {
  TDirDefParams g = TestGeometry();
  g.Mics = {{10.0, 0.0, 90.0}, {10.0, 90.0, 90.0}, {10.0, 180.0, 90.0}, {10.0, 270.0, 90.0}};
  return g;
}

} // namespace sim_test
