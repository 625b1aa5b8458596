// The fusion maths on their own: triangulation against closed forms and a Monte Carlo of its covariance, the
// bearing history's interpolation, and the constant-velocity filter.
#include "tools/fusion/angles.h"
#include "tools/fusion/bearing_history.h"
#include "tools/fusion/track_filter.h"
#include "tools/fusion/triangulate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using fusion::BearingDeg;
using fusion::ETriangulation;
using fusion::kDegPerRad;
using fusion::kRadPerDeg;
using fusion::TBearingHistory;
using fusion::TBearingSample;
using fusion::TMat3;
using fusion::TRay;
using fusion::Triangulate;
using fusion::TTrackFilter;
using fusion::TVec3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The ray from `place` to `target`, exact, with or without its elevation.
TRay RayTo(const TVec3 &place, const TVec3 &target, double spreadDeg = 1.0, bool elevation = false) {
  TRay r;
  r.place = place;
  r.bearingDeg = BearingDeg(place, target);
  r.spreadDeg = spreadDeg;
  if (elevation) {
    r.elevationDeg = std::atan2(target[2] - place[2], fusion::HorizontalDistance(place, target)) * kDegPerRad;
  }
  return r;
}

// ---- Triangulation ----

TEST(Triangulate, CrossesTwoRaysAtTheirIntersection) {
  const std::vector<std::pair<TVec3, TVec3>> pairs = {{{0.0, 0.0, 0.0}, {300.0, 0.0, 0.0}},
                                                      {{-50.0, 20.0, 3.0}, {10.0, 400.0, -2.0}},
                                                      {{0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}}};
  const std::vector<TVec3> targets = {{150.0, 100.0, 0.0}, {-400.0, 700.0, 0.0}, {30.0, -1.0, 0.0}, {5.0, 0.5, 0.0}};
  std::size_t crossed = 0;
  for (const auto &[a, b] : pairs) {
    for (const TVec3 &target : targets) {
      const std::vector<TRay> rays = {RayTo(a, target), RayTo(b, target)};
      if (std::fabs(std::sin((rays[0].bearingDeg - rays[1].bearingDeg) * kRadPerDeg)) < std::sin(5.0 * kRadPerDeg)) {
        continue; // target on the line through the stations: refused, as checked below
      }
      ++crossed;
      const auto fix = Triangulate(rays);
      ASSERT_TRUE(fix.Ok()) << fusion::Describe(fix.status) << " target " << target[0] << "," << target[1];
      EXPECT_NEAR(fix.pos[0], target[0], 1e-6 * (1.0 + std::fabs(target[0])));
      EXPECT_NEAR(fix.pos[1], target[1], 1e-6 * (1.0 + std::fabs(target[1])));
      EXPECT_FALSE(fix.hasUp);
      EXPECT_NEAR(fix.pos[2], 0.5 * (a[2] + b[2]), 1e-12); // the stations' mean height stands in
      EXPECT_EQ(fix.dof, 0);
      EXPECT_NEAR(fix.chi2, 0.0, 1e-9);
      EXPECT_EQ(fix.used, (std::vector<std::size_t>{0, 1}));
      EXPECT_EQ(fix.cov(2, 2), 0.0);
    }
  }
  EXPECT_GE(crossed, 8u);
}

TEST(Triangulate, SolvesHeightWhenOneStationReportsElevation) {
  const std::vector<TVec3> places = {{0.0, 0.0, 2.0}, {300.0, 0.0, 0.0}, {150.0, 260.0, 10.0}};
  for (const TVec3 &target : std::vector<TVec3>{{150.0, 90.0, 55.0}, {20.0, 300.0, 120.0}, {400.0, -50.0, 5.0}}) {
    for (std::size_t withElevation = 1; withElevation <= 3; ++withElevation) {
      std::vector<TRay> rays;
      for (std::size_t i = 0; i < 3; ++i) {
        rays.push_back(RayTo(places[i], target, 0.5, i < withElevation));
      }
      const auto fix = Triangulate(rays);
      ASSERT_TRUE(fix.Ok()) << fusion::Describe(fix.status);
      EXPECT_TRUE(fix.hasUp);
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(fix.pos[k], target[k], 1e-6) << "axis " << k << ", " << withElevation << " elevations";
      }
      EXPECT_EQ(fix.dof, static_cast<int>(3 + withElevation) - 3);
      EXPECT_GT(fix.cov(2, 2), 0.0);
    }
  }
}

TEST(Triangulate, CovarianceOfPerpendicularRaysIsTheirSigmasSquared) {
  // Station A looks due east along the target's northing from 300 m: it fixes north to spread x 300 m.
  // Station B looks due north from 100 m: it fixes east to spread x 100 m.
  const TVec3 target{100.0, 100.0, 0.0};
  for (const double spread : {0.2, 1.0, 3.0}) {
    const std::vector<TRay> rays = {RayTo({-200.0, 100.0, 0.0}, target, spread),
                                    RayTo({100.0, 0.0, 0.0}, target, spread)};
    const auto fix = Triangulate(rays);
    ASSERT_TRUE(fix.Ok());
    const double s = spread * kRadPerDeg;
    EXPECT_NEAR(fix.cov(1, 1), std::pow(s * 300.0, 2), 1e-9);
    EXPECT_NEAR(fix.cov(0, 0), std::pow(s * 100.0, 2), 1e-9);
    EXPECT_NEAR(fix.cov(0, 1), 0.0, 1e-9);
  }
}

// The reported covariance against the scatter of many noisy solutions, and a wrong weighting against the right.
TEST(Triangulate, CovarianceMatchesTheScatterAndWeightsMatter) {
  const std::vector<TVec3> places = {{0.0, 0.0, 0.0}, {300.0, 0.0, 0.0}, {150.0, 260.0, 0.0}};
  const TVec3 target{120.0, 110.0, 40.0};
  const std::vector<double> spreads = {0.3, 1.0, 4.0};
  for (const bool height : {false, true}) {
    std::mt19937 rng(7);
    const int n = 4000;
    TVec3 mean{};
    double m2[3][3] = {};
    double chi2 = 0.0;
    double spreadRight = 0.0;
    double spreadEqual = 0.0;
    TMat3 reported;
    std::vector<TVec3> right(n);
    for (int k = 0; k < n; ++k) {
      std::vector<TRay> rays;
      for (std::size_t i = 0; i < 3; ++i) {
        TRay r = RayTo(places[i], target, spreads[i], height);
        std::normal_distribution<double> noise(0.0, spreads[i]);
        r.bearingDeg += noise(rng);
        if (height) {
          r.elevationDeg += noise(rng);
        }
        rays.push_back(r);
      }
      const auto fix = Triangulate(rays);
      ASSERT_TRUE(fix.Ok());
      right[k] = fix.pos;
      reported = fix.cov; // nearly the same for every trial
      chi2 += fix.chi2;
      for (auto &r : rays) {
        r.spreadDeg = 1.0;
      }
      const auto equal = Triangulate(rays);
      ASSERT_TRUE(equal.Ok());
      spreadRight += std::pow(fusion::HorizontalDistance(fix.pos, target), 2);
      spreadEqual += std::pow(fusion::HorizontalDistance(equal.pos, target), 2);
    }
    for (const TVec3 &p : right) {
      for (std::size_t i = 0; i < 3; ++i) {
        mean[i] += p[i] / n;
      }
    }
    for (const TVec3 &p : right) {
      for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
          m2[i][j] += (p[i] - mean[i]) * (p[j] - mean[j]) / (n - 1);
        }
      }
    }
    const std::size_t dims = height ? 3 : 2;
    for (std::size_t i = 0; i < dims; ++i) {
      EXPECT_NEAR(m2[i][i], reported(i, i), 0.1 * reported(i, i)) << "axis " << i << (height ? " 3-D" : " 2-D");
      EXPECT_NEAR(mean[i], target[i], 4.0 * std::sqrt(reported(i, i) / n));
    }
    EXPECT_NEAR(m2[0][1], reported(0, 1), 0.1 * std::sqrt(reported(0, 0) * reported(1, 1)));
    EXPECT_NEAR(chi2 / n, height ? 3.0 : 1.0, 0.1 * (height ? 3.0 : 1.0));
    // Treating the 4-degree station like the 0.3-degree one scatters the solutions far more.
    EXPECT_GT(spreadEqual, 2.0 * spreadRight) << (height ? "3-D" : "2-D");
  }
}

TEST(Triangulate, RefusesGeometryThatGivesNoPosition) {
  const TVec3 origin{0.0, 0.0, 0.0};
  // Side by side, same bearing.
  {
    const std::vector<TRay> rays = {RayTo(origin, {100.0, 100.0, 0.0}), RayTo({10.0, 0.0, 0.0}, {110.0, 100.0, 0.0})};
    EXPECT_EQ(Triangulate(rays).status, ETriangulation::Parallel);
  }
  // Two stations looking at each other: the lines coincide.
  {
    std::vector<TRay> rays = {RayTo(origin, {300.0, 0.0, 0.0}), RayTo({300.0, 0.0, 0.0}, origin)};
    EXPECT_EQ(Triangulate(rays).status, ETriangulation::Parallel);
  }
  // 2 degrees apart is refused, 4 degrees crosses.
  for (const double apart : {2.0, 4.0}) {
    std::vector<TRay> rays(2);
    rays[0].place = origin;
    rays[0].bearingDeg = 0.0;
    rays[1].place = {30.0, 0.0, 0.0};
    rays[1].bearingDeg = 360.0 - apart;
    const auto fix = Triangulate(rays);
    EXPECT_EQ(fix.status, apart < 3.0 ? ETriangulation::Parallel : ETriangulation::Ok) << apart;
  }
  // Lines crossing behind station 1.
  {
    std::vector<TRay> rays(2);
    rays[0].place = origin;
    rays[0].bearingDeg = 45.0;
    rays[1].place = {100.0, 0.0, 0.0};
    rays[1].bearingDeg = 135.0;
    const auto fix = Triangulate(rays);
    EXPECT_EQ(fix.status, ETriangulation::Behind);
    EXPECT_EQ(fix.culprit, 1u);
  }
  // Crossing 2.9 km out: beyond the default 2 km, inside 5 km.
  {
    std::vector<TRay> rays(2);
    rays[0].place = origin;
    rays[0].bearingDeg = 0.0;
    rays[1].place = {200.0, 0.0, 0.0};
    rays[1].bearingDeg = 356.0;
    const auto fix = Triangulate(rays);
    EXPECT_EQ(fix.status, ETriangulation::TooFar);
    fusion::TTriangulateOptions wide;
    wide.maxRangeM = 5000.0;
    const auto far = Triangulate(rays, wide);
    ASSERT_TRUE(far.Ok());
    EXPECT_NEAR(far.pos[1], 200.0 / std::tan(4.0 * kRadPerDeg), 1e-6);
  }
  // Too few usable rays; unusable rays are left out of the rest.
  {
    const TVec3 target{100.0, 50.0, 0.0};
    std::vector<TRay> rays = {RayTo(origin, target), RayTo({200.0, 0.0, 0.0}, target),
                              RayTo({0.0, 300.0, 0.0}, target)};
    rays[1].bearingDeg = kNaN;
    rays[2].spreadDeg = -1.0;
    EXPECT_EQ(Triangulate(rays).status, ETriangulation::TooFewRays);
    rays[2].spreadDeg = 1.0;
    const auto fix = Triangulate(rays);
    ASSERT_TRUE(fix.Ok());
    EXPECT_EQ(fix.used, (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(std::isnan(fix.residuals[1]));
    EXPECT_NEAR(fix.pos[0], target[0], 1e-6);
  }
}

TEST(Triangulate, BearingsEitherSideOfNorthAgree) {
  const TVec3 target{-0.5, 300.0, 0.0};
  std::vector<TRay> rays = {RayTo({0.0, 0.0, 0.0}, target), RayTo({200.0, 300.0, 0.0}, target)};
  ASSERT_GT(rays[0].bearingDeg, 359.0);
  const auto a = Triangulate(rays);
  rays[0].bearingDeg -= 360.0;
  const auto b = Triangulate(rays);
  ASSERT_TRUE(a.Ok());
  ASSERT_TRUE(b.Ok());
  EXPECT_NEAR(a.pos[0], target[0], 1e-6);
  EXPECT_NEAR(b.pos[0], target[0], 1e-6);
}

// ---- Bearing history ----

TBearingSample Sample(double t, double bearing, double elevation = kNaN, double spread = 1.0) {
  return {t, bearing, elevation, spread};
}

TEST(BearingHistory, InterpolatesTheShortWayAcrossNorth) {
  TBearingHistory h;
  ASSERT_TRUE(h.Push(Sample(0.0, 359.9, 10.0, 1.0)));
  ASSERT_TRUE(h.Push(Sample(0.1, 0.1, 12.0, 2.0)));
  ASSERT_TRUE(h.Push(Sample(0.2, 359.7, 14.0, 1.0)));
  const auto mid = h.At(0.05);
  ASSERT_TRUE(mid);
  EXPECT_NEAR(fusion::WrapDeg180(mid->bearingDeg), 0.0, 1e-9);
  EXPECT_NEAR(mid->elevationDeg, 11.0, 1e-9);
  EXPECT_NEAR(mid->spreadDeg, 1.5, 1e-9);
  EXPECT_NEAR(h.At(0.025)->bearingDeg, 359.95, 1e-9);
  EXPECT_NEAR(h.At(0.175)->bearingDeg, 359.8, 1e-9);
  EXPECT_NEAR(h.At(0.1)->bearingDeg, 0.1, 1e-12);
}

TEST(BearingHistory, HoldsBrieflyAtTheEdgesAndNotAcrossGaps) {
  TBearingHistory h(1024, 30.0, 0.3, 0.6);
  ASSERT_TRUE(h.Push(Sample(10.0, 20.0)));
  ASSERT_TRUE(h.Push(Sample(10.5, 30.0, 5.0)));
  ASSERT_TRUE(h.Push(Sample(11.5, 90.0))); // 1 s gap before
  EXPECT_FALSE(h.At(9.6));
  EXPECT_NEAR(h.At(9.8)->bearingDeg, 20.0, 1e-12);
  EXPECT_NEAR(h.At(10.25)->bearingDeg, 25.0, 1e-12);
  EXPECT_TRUE(std::isnan(h.At(10.25)->elevationDeg)); // one side has none
  EXPECT_NEAR(h.At(10.7)->bearingDeg, 30.0, 1e-12);   // held after the gap's start
  EXPECT_FALSE(h.At(11.0));                           // inside the gap
  EXPECT_NEAR(h.At(11.3)->bearingDeg, 90.0, 1e-12);   // held before its end
  EXPECT_NEAR(h.At(11.75)->bearingDeg, 90.0, 1e-12);
  EXPECT_FALSE(h.At(11.9));
  EXPECT_FALSE(h.At(kNaN));
  EXPECT_EQ(h.FirstTimeAtOrAfter(10.5), 10.5);
  EXPECT_EQ(h.FirstTimeAtOrAfter(10.6), 11.5);
  EXPECT_TRUE(std::isnan(h.FirstTimeAtOrAfter(12.0)));
}

TEST(BearingHistory, PassesOverStraysAndTakesTheNearerSideOfATurn) {
  TBearingHistory h; // strays: more than 10 degrees off both neighbours
  for (const auto &[t, b] : std::vector<std::pair<double, double>>{{0.0, 100.0}, {0.1, 101.0}, {0.2, 250.0}}) {
    ASSERT_TRUE(h.Push(Sample(t, b, kNaN, 0.5)));
  }
  // The newest is off from the one before: not taken until confirmed.
  EXPECT_NEAR(h.At(0.2)->bearingDeg, 101.0, 1e-12);
  ASSERT_TRUE(h.Push(Sample(0.3, 103.0, kNaN, 0.5)));
  // Now a stray between two that agree: read across it, at its own time too.
  EXPECT_NEAR(h.At(0.15)->bearingDeg, 101.5, 1e-12);
  EXPECT_NEAR(h.At(0.2)->bearingDeg, 102.0, 1e-12);
  EXPECT_NEAR(h.At(0.3)->bearingDeg, 103.0, 1e-12); // the newest, compared with the sample before the stray
  ASSERT_TRUE(h.Push(Sample(0.4, 104.0, kNaN, 0.5)));
  ASSERT_TRUE(h.Push(Sample(0.5, 300.0, kNaN, 0.5)));
  EXPECT_NEAR(h.At(0.48)->bearingDeg, 104.0, 1e-12); // unconfirmed turn: held before it
  ASSERT_TRUE(h.Push(Sample(0.6, 301.0, kNaN, 0.5)));
  // Confirmed: the station turned to another sound. No direction between the two; the nearer side.
  EXPECT_NEAR(h.At(0.44)->bearingDeg, 104.0, 1e-12);
  EXPECT_NEAR(h.At(0.48)->bearingDeg, 300.0, 1e-12);
  EXPECT_NEAR(h.At(0.55)->bearingDeg, 300.5, 1e-12);
  // Wide spreads widen what counts as one direction: 4 x hypot(5, 5) = 28 degrees.
  TBearingHistory wide;
  ASSERT_TRUE(wide.Push(Sample(0.0, 10.0, kNaN, 5.0)));
  ASSERT_TRUE(wide.Push(Sample(0.1, 35.0, kNaN, 5.0)));
  EXPECT_NEAR(wide.At(0.05)->bearingDeg, 22.5, 1e-12);
}

TEST(BearingHistory, RefusesOldTimesAndStaysBounded) {
  TBearingHistory h(100, 5.0);
  EXPECT_TRUE(std::isnan(h.NewestTime()));
  ASSERT_TRUE(h.Push(Sample(1.0, 0.0)));
  EXPECT_FALSE(h.Push(Sample(1.0, 0.0)));
  EXPECT_FALSE(h.Push(Sample(0.5, 0.0)));
  EXPECT_EQ(h.Size(), 1u);
  // 50 per second: the 5 s age limit keeps about 250, the capacity 100.
  for (int i = 1; i < 2000; ++i) {
    ASSERT_TRUE(h.Push(Sample(1.0 + i * 0.02, i % 360)));
    ASSERT_LE(h.Size(), 100u);
  }
  EXPECT_EQ(h.Size(), 100u);
  EXPECT_NEAR(h.NewestTime(), 1.0 + 1999 * 0.02, 1e-9);
  EXPECT_FALSE(h.At(1.0 + 1899 * 0.02 - 0.5)); // dropped
  ASSERT_TRUE(h.At(1.0 + 1950 * 0.02 + 0.01));
  // 2 per second: the age limit keeps 11.
  TBearingHistory slow(100, 5.0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(slow.Push(Sample(i * 0.5, 0.0)));
  }
  EXPECT_EQ(slow.Size(), 11u);
  slow.Clear();
  EXPECT_TRUE(slow.Empty());
}

// ---- Track filter ----

TMat3 Diagonal(double e, double n, double u) {
  TMat3 m;
  m(0, 0) = e;
  m(1, 1) = n;
  m(2, 2) = u;
  return m;
}

TEST(TrackFilter, PredictionAddsVelocityAndWhiteAccelerationNoise) {
  TTrackFilter f(2.0);
  f.Start(5.0, {1.0, 2.0, 3.0}, Diagonal(4.0, 9.0, 16.0), true, 3.0);
  TTrackFilter::TState x;
  TTrackFilter::TCov p;
  const double dt = 0.5;
  f.PredictTo(5.0 + dt, x, p);
  EXPECT_EQ(f.Time(), 5.0); // unchanged
  const double q = 4.0;
  EXPECT_NEAR(p(0, 0), 4.0 + dt * dt * 9.0 + q * std::pow(dt, 4) / 4.0, 1e-12);
  EXPECT_NEAR(p(2, 2), 16.0 + dt * dt * 9.0 + q * std::pow(dt, 4) / 4.0, 1e-12);
  EXPECT_NEAR(p(0, 3), dt * 9.0 + q * std::pow(dt, 3) / 2.0, 1e-12);
  EXPECT_NEAR(p(3, 3), 9.0 + q * dt * dt, 1e-12);
  EXPECT_NEAR(p(0, 1), 0.0, 1e-12);
  f.Predict(5.0 + dt);
  EXPECT_EQ(f.Time(), 5.0 + dt);
  EXPECT_EQ(f.Covariance()(0, 0), p(0, 0));
}

TEST(TrackFilter, LearnsAConstantVelocityFromPositions) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  const TVec3 v{8.0, -5.0, 1.0};
  TTrackFilter f(0.5);
  f.Start(0.0, {0.0, 0.0, 50.0}, Diagonal(1.0, 1.0, 1.0), true, 15.0);
  for (int k = 1; k <= 240; ++k) {
    const double t = 0.25 * k;
    f.Predict(t);
    ASSERT_TRUE(f.UpdatePosition({v[0] * t + noise(rng), v[1] * t + noise(rng), 50.0 + v[2] * t + noise(rng)},
                                 Diagonal(1.0, 1.0, 1.0), true));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // Within 3.5 of its own sigmas, which have shrunk well below the measurements'.
    EXPECT_NEAR(f.Velocity()[i], v[i], 3.5 * std::sqrt(f.Covariance()(i + 3, i + 3))) << i;
    EXPECT_LT(f.Covariance()(i + 3, i + 3), 0.15);
    EXPECT_LT(f.Covariance()(i, i), 1.0);
  }
  EXPECT_NEAR(f.Position()[0], v[0] * 60.0, 1.5);
}

TEST(TrackFilter, HeightStaysUnknownUntilMeasured) {
  TTrackFilter f;
  f.Start(0.0, {10.0, 10.0, 0.0}, Diagonal(4.0, 4.0, 0.0), false, 10.0);
  EXPECT_FALSE(f.HasUp());
  EXPECT_EQ(f.Covariance()(2, 2), TTrackFilter::kNoUpSigmaM * TTrackFilter::kNoUpSigmaM);
  f.Predict(1.0);
  ASSERT_TRUE(f.UpdatePosition({12.0, 10.0, 999.0}, Diagonal(4.0, 4.0, 0.0), false));
  EXPECT_FALSE(f.HasUp());
  EXPECT_NEAR(f.Position()[2], 0.0, 1e-9); // the 2-D fix's height is not taken
  f.Predict(1.5);
  ASSERT_TRUE(f.UpdatePosition({13.0, 10.0, 60.0}, Diagonal(4.0, 4.0, 9.0), true));
  EXPECT_TRUE(f.HasUp());
  EXPECT_NEAR(f.Position()[2], 60.0, 0.01);
  EXPECT_FALSE(f.UpdatePosition({kNaN, 0.0, 0.0}, Diagonal(1.0, 1.0, 1.0), true));
}

TEST(TrackFilter, BearingUpdateNarrowsAcrossTheRayOnly) {
  TTrackFilter f;
  f.Start(0.0, {0.0, 100.0, 0.0}, Diagonal(100.0, 100.0, 100.0), true, 5.0);
  // The station at the origin hears it 1 degree east of where the track has it.
  ASSERT_TRUE(f.UpdateBearing({0.0, 0.0, 0.0}, 1.0, 0.5));
  const double sAcross = std::pow(0.5 * kRadPerDeg * 100.0, 2); // the bearing's sigma at 100 m, m^2
  EXPECT_NEAR(f.Covariance()(0, 0), 100.0 * sAcross / (100.0 + sAcross), 1e-3);
  EXPECT_NEAR(f.Covariance()(1, 1), 100.0, 1e-9);
  EXPECT_NEAR(f.Position()[0], 100.0 * std::tan(kRadPerDeg) * 100.0 / (100.0 + sAcross), 0.01);
  // Innovations wrap: 359 against a predicted 1 is 2 degrees west, not 358 east.
  TTrackFilter::TState x;
  x.v = {std::sin(kRadPerDeg) * 100.0, std::cos(kRadPerDeg) * 100.0, 0, 0, 0, 0};
  double nu = 0.0;
  double var = 0.0;
  ASSERT_TRUE(TTrackFilter::BearingInnovation(x, f.Covariance(), {0.0, 0.0, 0.0}, 359.0, 0.5, nu, var));
  EXPECT_NEAR(nu * kDegPerRad, -2.0, 1e-9);
  EXPECT_FALSE(TTrackFilter::BearingInnovation(x, f.Covariance(), {x.v[0], x.v[1], 0.0}, 0.0, 0.5, nu, var));
}

TEST(TrackFilter, EllipseAxesAndBearing) {
  TTrackFilter::TCov p;
  p(0, 0) = 4.0; // east
  p(1, 1) = 1.0;
  auto e = fusion::HorizontalEllipse95(p);
  EXPECT_NEAR(e.majorM, std::sqrt(5.991464547 * 4.0), 1e-6);
  EXPECT_NEAR(e.minorM, std::sqrt(5.991464547), 1e-6);
  EXPECT_NEAR(e.azimuthDeg, 90.0, 1e-9);
  std::swap(p(0, 0), p(1, 1)); // north
  EXPECT_NEAR(fusion::HorizontalEllipse95(p).azimuthDeg, 0.0, 1e-9);
  // Long axis north-east: variance 4 along (1, 1) / sqrt 2 and 1 across.
  p(0, 0) = 2.5;
  p(1, 1) = 2.5;
  p(0, 1) = p(1, 0) = 1.5;
  e = fusion::HorizontalEllipse95(p);
  EXPECT_NEAR(e.azimuthDeg, 45.0, 1e-9);
  EXPECT_NEAR(e.majorM, std::sqrt(5.991464547 * 4.0), 1e-6);
  p(0, 1) = p(1, 0) = -1.5; // north-west, folded to 135
  EXPECT_NEAR(fusion::HorizontalEllipse95(p).azimuthDeg, 135.0, 1e-9);
}

} // namespace
