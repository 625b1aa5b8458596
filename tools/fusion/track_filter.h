#pragma once
// Constant-velocity Kalman filter of one track: state east, north, up (m) and their rates (m/s), process noise
// a white acceleration of accelSigma per axis, constant over each prediction step. Measurements are triangulated
// positions with their covariance (with or without height) or, when only one station hears the track, a single
// bearing (extended Kalman update). Times are emission times in seconds. Pure value; owned by the fusion engine
// and called from its thread.

#include "tools/fusion/small_matrix.h"

namespace fusion {

class TTrackFilter {
public:
  using TState = TMat<6, 1>; // e, n, u, ve, vn, vu
  using TCov = TMat<6, 6>;

  // Sigma (m) of the height of a track that has had no height measurement: wide enough that the first one wins.
  static constexpr double kNoUpSigmaM = 1000.0;

  explicit TTrackFilter(double accelSigma = 3.0);

  // Starts at time t at `pos` with its covariance and unknown velocity (speedSigma m/s per axis). Without
  // height, pos[2] is kept as a placeholder with kNoUpSigmaM.
  void Start(double t, const TVec3 &pos, const TMat3 &posCov, bool hasUp, double speedSigma);

  // State and covariance carried to t (not before Time()) without changing the filter.
  void PredictTo(double t, TState &x, TCov &p) const;
  void Predict(double t);

  // False (filter unchanged) when the innovation covariance is not positive definite or values are not finite.
  bool UpdatePosition(const TVec3 &pos, const TMat3 &cov, bool withUp);
  bool UpdateBearing(const TVec3 &station, double bearingDeg, double sigmaDeg);

  // Innovation (rad, wrapped) of a bearing from `station` against state x, and its variance (rad^2) with the
  // state's uncertainty. False when the state sits on the station (bearing undefined).
  static bool BearingInnovation(const TState &x, const TCov &p, const TVec3 &station, double bearingDeg,
                                double sigmaDeg, double &innovationRad, double &varianceRad2);

  double Time() const { return t_; }
  TVec3 Position() const { return {x_.v[0], x_.v[1], x_.v[2]}; }
  TVec3 Velocity() const { return {x_.v[3], x_.v[4], x_.v[5]}; }
  const TState &State() const { return x_; }
  const TCov &Covariance() const { return p_; }
  // Whether a height measurement has come since Start (or Start had one).
  bool HasUp() const { return hasUp_; }

private:
  template <std::size_t M> bool Update(const TMat<M, 6> &h, const TMat<M, 1> &innovation, const TMat<M, M> &r);

  double accelSigma_;
  double t_ = 0.0;
  TState x_;
  TCov p_;
  bool hasUp_ = false;
};

// 95 % ellipse of the horizontal position: semi-axes (m) and the bearing of the major axis in [0, 180).
struct TEllipse {
  double majorM = 0.0;
  double minorM = 0.0;
  double azimuthDeg = 0.0;
};
TEllipse HorizontalEllipse95(const TTrackFilter::TCov &p);

} // namespace fusion
