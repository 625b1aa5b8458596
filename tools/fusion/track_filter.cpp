/*
 * Tracks one target with a constant-velocity Kalman filter over six states: east/north/up
 * position, then velocity. Start must run first. Predict advances to a measurement's time before
 * UpdatePosition or UpdateBearing corrects the state, while PredictTo and BearingInnovation look
 * ahead without changing anything. Every update goes through one gain step that commits nothing
 * when the innovation covariance is not positive definite or the result is not finite.
 * HorizontalEllipse95 turns the east/north covariance into a 95 % ellipse.
 */
#include "tools/fusion/track_filter.h"

#include "tools/fusion/angles.h"

#include <algorithm>
#include <cmath>

namespace fusion {

namespace {

// 95 % quantile of chi-square with 2 degrees of freedom: -2 ln 0.05.
constexpr double kChi2Two95 = 5.991464547107979;

bool Finite(const TVec3 &v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

} // namespace

TTrackFilter::TTrackFilter(double accelSigma) : accelSigma_(accelSigma) {}

void TTrackFilter::Start(double t, const TVec3 &pos, const TMat3 &posCov, bool hasUp, double speedSigma) {
  t_ = t;
  x_ = TState{};
  p_ = TCov{};
  const std::size_t n = hasUp ? 3 : 2;
  for (std::size_t i = 0; i < 3; ++i) {
    x_.v[i] = pos[i];
  }
  // Without up, only the east/north block of posCov is used. The up variance comes from
  // kNoUpSigmaM, and the velocities start uncorrelated with speedSigma each.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      p_(i, j) = posCov(i, j);
    }
  }
  if (!hasUp) {
    p_(2, 2) = kNoUpSigmaM * kNoUpSigmaM;
  }
  for (std::size_t i = 3; i < 6; ++i) {
    p_(i, i) = speedSigma * speedSigma;
  }
  hasUp_ = hasUp;
}

void TTrackFilter::PredictTo(double t, TState &x, TCov &p) const {
  // A time before the filter's clamps to dt = 0, which returns the current state unchanged.
  const double dt = std::max(0.0, t - t_);
  x = x_;
  p = p_;
  if (dt == 0.0) {
    return;
  }
  TCov f = TCov::Identity();
  for (std::size_t i = 0; i < 3; ++i) {
    f(i, i + 3) = dt;
  }
  x = f * x_;
  p = f * p_ * Transpose(f);
  // Piecewise-constant white acceleration: per axis q * [dt^4/4, dt^3/2; dt^3/2, dt^2].
  const double q = accelSigma_ * accelSigma_;
  const double dt2 = dt * dt;
  for (std::size_t i = 0; i < 3; ++i) {
    p(i, i) += q * dt2 * dt2 / 4.0;
    p(i, i + 3) += q * dt2 * dt / 2.0;
    p(i + 3, i) += q * dt2 * dt / 2.0;
    p(i + 3, i + 3) += q * dt2;
  }
}

// Times not after the current one are ignored, so the filter's time never moves back.
void TTrackFilter::Predict(double t) {
  if (t <= t_) {
    return;
  }
  PredictTo(t, x_, p_);
  t_ = t;
}

template <std::size_t M>
bool TTrackFilter::Update(const TMat<M, 6> &h, const TMat<M, 1> &innovation, const TMat<M, M> &r) {
  const TMat<6, M> pht = p_ * Transpose(h);
  const TMat<M, M> s = h * pht + r;
  TMat<M, M> chol;
  if (!Cholesky(s, chol)) {
    return false;
  }
  // K = P H^T S^-1, with S inverted through its Cholesky factor.
  const TMat<6, M> k = pht * CholeskyInverse(chol);
  const TState x = x_ + k * innovation;
  // Joseph form: stays symmetric and positive definite with the rounding of many updates.
  const TCov ikh = TCov::Identity() - k * h;
  const TCov p = Symmetrised(ikh * p_ * Transpose(ikh) + k * r * Transpose(k));
  // Checked before assignment so that a failed update leaves state and covariance as they were.
  for (const double v : x.v) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  x_ = x;
  p_ = p;
  return true;
}

bool TTrackFilter::UpdatePosition(const TVec3 &pos, const TMat3 &cov, bool withUp) {
  if (!Finite(pos)) {
    return false;
  }
  bool ok = false;
  if (withUp) {
    TMat<3, 6> h;
    TMat<3, 1> z;
    for (std::size_t i = 0; i < 3; ++i) {
      h(i, i) = 1.0;
      z.v[i] = pos[i] - x_.v[i];
    }
    ok = Update(h, z, cov);
  } else {
    TMat<2, 6> h;
    TMat<2, 1> z;
    TMat<2, 2> r;
    for (std::size_t i = 0; i < 2; ++i) {
      h(i, i) = 1.0;
      z.v[i] = pos[i] - x_.v[i];
      for (std::size_t j = 0; j < 2; ++j) {
        r(i, j) = cov(i, j);
      }
    }
    ok = Update(h, z, r);
  }
  // hasUp_ is only ever raised here; a 2-D update leaves it as it was.
  if (ok && withUp) {
    hasUp_ = true;
  }
  return ok;
}

bool TTrackFilter::BearingInnovation(const TState &x, const TCov &p, const TVec3 &station, double bearingDeg,
                                     double sigmaDeg, double &innovationRad, double &varianceRad2) {
  const double de = x.v[0] - station[0];
  const double dn = x.v[1] - station[1];
  const double r2 = de * de + dn * dn;
  // The bearing from a station is undefined when the track stands over it, so a track within 1 mm
  // of the station horizontally is refused.
  if (!(r2 > 1e-6) || !std::isfinite(bearingDeg) || !std::isfinite(sigmaDeg)) {
    return false;
  }
  // d/de atan2(de, dn) = dn / r^2, d/dn = -de / r^2.
  const double he = dn / r2;
  const double hn = -de / r2;
  // Bearings run clockwise from north, hence atan2(east, north): a track 100 m east of the station
  // predicts 90 degrees.
  innovationRad = WrapRad(bearingDeg * kRadPerDeg - std::atan2(de, dn));
  const double sigma = sigmaDeg * kRadPerDeg;
  // H P H^T + R for the row H = [he, hn, 0, 0, 0, 0], so only the east/north block of P
  // contributes.
  varianceRad2 = he * he * p(0, 0) + 2.0 * he * hn * p(0, 1) + hn * hn * p(1, 1) + sigma * sigma;
  return true;
}

bool TTrackFilter::UpdateBearing(const TVec3 &station, double bearingDeg, double sigmaDeg) {
  double innovation = 0.0;
  double variance = 0.0;
  if (!BearingInnovation(x_, p_, station, bearingDeg, sigmaDeg, innovation, variance)) {
    return false;
  }
  const double de = x_.v[0] - station[0];
  const double dn = x_.v[1] - station[1];
  const double r2 = de * de + dn * dn;
  TMat<1, 6> h;
  h(0, 0) = dn / r2;
  h(0, 1) = -de / r2;
  TMat<1, 1> z;
  z.v[0] = innovation;
  TMat<1, 1> r;
  const double sigma = sigmaDeg * kRadPerDeg;
  r.v[0] = sigma * sigma;
  return Update(h, z, r);
}

TEllipse HorizontalEllipse95(const TTrackFilter::TCov &p) {
  const double a = p(0, 0);
  const double b = p(0, 1);
  const double d = p(1, 1);
  const double mean = 0.5 * (a + d);
  const double dev = std::hypot(0.5 * (a - d), b);
  TEllipse e;
  // The eigenvalues of the 2 x 2 block are mean ± dev, scaled by the chi-square 95 % value. With a
  // = d = 4 and b = 0, both axes are sqrt(5.99 * 4) ≈ 4.9 m.
  e.majorM = std::sqrt(std::max(0.0, kChi2Two95 * (mean + dev)));
  e.minorM = std::sqrt(std::max(0.0, kChi2Two95 * (mean - dev)));
  // Major axis at angle phi from east towards north; its bearing is 90 - phi, folded into [0, 180).
  const double phiDeg = 0.5 * std::atan2(2.0 * b, a - d) * kDegPerRad;
  // An axis and its reverse are the same line, so the bearing is folded into [0, 180). For example
  // a = 9, d = 1, b = 0 gives phi = 0: the major axis runs east-west, azimuth 90.
  e.azimuthDeg = std::fmod(WrapDeg360(90.0 - phiDeg), 180.0);
  return e;
}

} // namespace fusion
