#pragma once
// Weighted least-squares position of a sound source from the bearings of several stations at known places.
// Each station's ray gives a horizontal line constraint (the point's distance from the vertical plane of the
// ray, sigma = spread x horizontal range) and, when the station reports an elevation, a vertical one (the
// distance from the tilted plane through the ray, sigma = spread x range). With at least one elevation the
// problem is solved in 3-D, else in 2-D. Pure function of its inputs; callable from any thread.

#include "tools/fusion/small_matrix.h"

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace fusion {

// One station's observation.
struct TRay {
  TVec3 place{};                                                  // station, m in the local frame
  double bearingDeg = 0.0;                                        // geographic, any finite value (wrapped)
  double elevationDeg = std::numeric_limits<double>::quiet_NaN(); // above horizontal; NaN: none
  double spreadDeg = 1.0;                                         // 1-sigma scatter of both angles, degrees
};

struct TTriangulateOptions {
  double maxRangeM = 2000.0;   // a point farther than this from a station is refused
  double minSpreadDeg = 0.2;   // floor of every ray's spread
  double minCrossingDeg = 3.0; // rays (as lines) closer than this to parallel give no position
  int reweightPasses = 3;      // solves with the ranges of the previous solution in the sigmas
};

enum class ETriangulation {
  Ok,
  TooFewRays, // fewer than two rays with finite values
  Parallel,   // no two rays cross at minCrossingDeg or more
  Singular,   // normal equations not invertible (e.g. all elevations straight up)
  Behind,     // the point lies behind station `culprit` (its ray points away from it)
  TooFar      // the point lies beyond maxRangeM of station `culprit`
};

const char *Describe(ETriangulation status);

struct TTriangulation {
  ETriangulation status = ETriangulation::TooFewRays;
  std::size_t culprit = 0;       // index of the ray that made Behind / TooFar
  TVec3 pos{};                   // m; without height pos[2] is the height guess (or the stations' mean height)
  bool hasUp = false;            // height solved (at least one elevation)
  TMat3 cov{};                   // m^2; without height the up row and column are zero
  double chi2 = 0.0;             // sum of squared normalised residuals
  int dof = 0;                   // constraints minus unknowns
  std::vector<std::size_t> used; // indices of the rays taken (finite place, bearing and spread)
  // Per input ray: the square root of its share of chi2 (its miss in sigmas); NaN for a ray not used.
  std::vector<double> residuals;

  bool Ok() const { return status == ETriangulation::Ok; }
};

// `guess`, when given, sets the ranges of the first weighting and, in 2-D, the height written to pos[2].
// Rays with a non-finite place or bearing, or a spread that is not finite or outside [0, 180), are left out;
// elevations outside (-90, 90) count as none.
TTriangulation Triangulate(std::span<const TRay> rays, const TTriangulateOptions &options = {},
                           const TVec3 *guess = nullptr);

} // namespace fusion
