#include "tools/fusion/triangulate.h"

#include "tools/fusion/angles.h"

#include <algorithm>
#include <cmath>

namespace fusion {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Ranges below this (m) do not shrink a sigma further: a point on top of a station is not infinitely sure.
constexpr double kMinRangeM = 1.0;

struct TPrepared {
  std::size_t index = 0;
  TVec3 place{};
  double sinB = 0.0, cosB = 1.0; // of the bearing
  double sinE = 0.0, cosE = 1.0; // of the elevation
  bool hasElevation = false;
  double spreadRad = 0.0;
};

bool Finite(const TVec3 &v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The two constraint rows of one ray at the current estimate (known == false: unit ranges, weights from the
// spread alone). Row a and right-hand side b are already divided by their sigma.
struct TRow {
  TVec3 a{};
  double b = 0.0;
};

TRow HorizontalRow(const TPrepared &r, const TVec3 &x, bool known) {
  const double range = known ? std::max(kMinRangeM, HorizontalDistance(x, r.place)) : 1.0;
  const double sigma = r.spreadRad * range;
  // Normal of the ray's vertical plane: the bearing direction (sin, cos) turned by -90 degrees.
  TRow row;
  row.a = {r.cosB / sigma, -r.sinB / sigma, 0.0};
  row.b = (r.cosB * r.place[0] - r.sinB * r.place[1]) / sigma;
  return row;
}

TRow VerticalRow(const TPrepared &r, const TVec3 &x, bool known) {
  const double range = known ? std::max(kMinRangeM, Distance(x, r.place)) : 1.0;
  const double sigma = r.spreadRad * range;
  // Normal of the plane through the ray that contains the horizontal normal: the ray tilted up by 90 degrees.
  const TVec3 m = {-r.sinE * r.sinB, -r.sinE * r.cosB, r.cosE};
  TRow row;
  row.a = {m[0] / sigma, m[1] / sigma, m[2] / sigma};
  row.b = (m[0] * r.place[0] + m[1] * r.place[1] + m[2] * r.place[2]) / sigma;
  return row;
}

double Apply(const TRow &row, const TVec3 &x) { return row.a[0] * x[0] + row.a[1] * x[1] + row.a[2] * x[2] - row.b; }

void Accumulate(const TRow &row, std::size_t n, TMat3 &normal, TMat<3, 1> &rhs) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      normal(i, j) += row.a[i] * row.a[j];
    }
    rhs.v[i] += row.a[i] * row.b;
  }
}

} // namespace

const char *Describe(ETriangulation status) {
  switch (status) {
  case ETriangulation::Ok:
    return "ok";
  case ETriangulation::TooFewRays:
    return "fewer than two usable bearings";
  case ETriangulation::Parallel:
    return "bearings too close to parallel to cross";
  case ETriangulation::Singular:
    return "geometry does not fix the position";
  case ETriangulation::Behind:
    return "crossing lies behind a station";
  case ETriangulation::TooFar:
    return "crossing lies beyond the range a station hears";
  }
  return "unknown";
}

TTriangulation Triangulate(std::span<const TRay> rays, const TTriangulateOptions &options, const TVec3 *guess) {
  TTriangulation out;
  out.residuals.assign(rays.size(), kNaN);

  std::vector<TPrepared> prepared;
  prepared.reserve(rays.size());
  double upSum = 0.0;
  for (std::size_t i = 0; i < rays.size(); ++i) {
    const TRay &ray = rays[i];
    if (!Finite(ray.place) || !std::isfinite(ray.bearingDeg) || !std::isfinite(ray.spreadDeg) || ray.spreadDeg < 0.0 ||
        ray.spreadDeg >= 180.0) {
      continue;
    }
    TPrepared p;
    p.index = i;
    p.place = ray.place;
    const double b = WrapDeg360(ray.bearingDeg) * kRadPerDeg;
    p.sinB = std::sin(b);
    p.cosB = std::cos(b);
    p.hasElevation = std::isfinite(ray.elevationDeg) && std::fabs(ray.elevationDeg) < 90.0;
    if (p.hasElevation) {
      p.sinE = std::sin(ray.elevationDeg * kRadPerDeg);
      p.cosE = std::cos(ray.elevationDeg * kRadPerDeg);
    }
    p.spreadRad = std::max(ray.spreadDeg, options.minSpreadDeg) * kRadPerDeg;
    prepared.push_back(p);
    out.used.push_back(i);
    upSum += ray.place[2];
  }
  if (prepared.size() < 2) {
    out.status = ETriangulation::TooFewRays;
    return out;
  }

  // Lines crossing at angle a have |sin a| between them; opposite rays are as parallel as equal ones.
  double bestCrossing = 0.0;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    for (std::size_t j = i + 1; j < prepared.size(); ++j) {
      const double s = prepared[i].sinB * prepared[j].cosB - prepared[i].cosB * prepared[j].sinB;
      bestCrossing = std::max(bestCrossing, std::fabs(s));
    }
  }
  if (bestCrossing < std::sin(options.minCrossingDeg * kRadPerDeg)) {
    out.status = ETriangulation::Parallel;
    return out;
  }

  out.hasUp = std::any_of(prepared.begin(), prepared.end(), [](const TPrepared &p) { return p.hasElevation; });
  const std::size_t n = out.hasUp ? 3 : 2;
  const double upGuess =
      guess != nullptr && std::isfinite((*guess)[2]) ? (*guess)[2] : upSum / static_cast<double>(prepared.size());

  TVec3 x{0.0, 0.0, upGuess};
  bool known = guess != nullptr && Finite(*guess);
  if (known) {
    x = *guess;
  }
  TMat3 normal;
  TMat3 chol;
  const int passes = std::max(1, options.reweightPasses) + (known ? 0 : 1);
  for (int pass = 0; pass < passes; ++pass) {
    normal = TMat3{};
    TMat<3, 1> rhs;
    for (const TPrepared &p : prepared) {
      Accumulate(HorizontalRow(p, x, known), n, normal, rhs);
      if (out.hasUp && p.hasElevation) {
        Accumulate(VerticalRow(p, x, known), n, normal, rhs);
      }
    }
    if (!Cholesky(normal, chol, n)) {
      out.status = ETriangulation::Singular;
      return out;
    }
    const TMat<3, 1> sol = CholeskySolve(chol, rhs, n);
    x = {sol.v[0], sol.v[1], out.hasUp ? sol.v[2] : upGuess};
    known = true;
  }

  out.pos = x;
  out.cov = CholeskyInverse(chol, n);
  // Residuals with the sigmas at the final point (the solve used those of the previous pass: the same once the
  // passes have converged).
  int rows = 0;
  for (const TPrepared &p : prepared) {
    double share = std::pow(Apply(HorizontalRow(p, x, true), x), 2);
    ++rows;
    if (out.hasUp && p.hasElevation) {
      share += std::pow(Apply(VerticalRow(p, x, true), x), 2);
      ++rows;
    }
    out.chi2 += share;
    out.residuals[p.index] = std::sqrt(share);
  }
  out.dof = rows - static_cast<int>(n);

  for (const TPrepared &p : prepared) {
    const double along = p.sinB * (x[0] - p.place[0]) + p.cosB * (x[1] - p.place[1]);
    if (!(along > 0.0)) {
      out.status = ETriangulation::Behind;
      out.culprit = p.index;
      return out;
    }
    const double range = out.hasUp ? Distance(x, p.place) : HorizontalDistance(x, p.place);
    if (range > options.maxRangeM) {
      out.status = ETriangulation::TooFar;
      out.culprit = p.index;
      return out;
    }
  }
  out.status = ETriangulation::Ok;
  return out;
}

} // namespace fusion
